#include "sync/door_store.hpp"

#include "base/json_read.hpp"
#include "net/url.hpp"

namespace radu::sync {

namespace asio = boost::asio;

namespace {

// A request that got no usable answer: "timed out" when a time limit or the
// system said so, "unreachable" for everything else.
StoreError no_answer(const net::HttpError& error) {
  return StoreError::unanswered(error.timed_out() ? "timed out" : "unreachable");
}

bool is_denied(unsigned status) { return status == 401 || status == 403; }
bool is_server_error(unsigned status) { return status >= 500 && status <= 599; }

// Whether the whole body is a JSON object whose key "stored" holds true.
// nullopt: the body is not JSON at all.
std::optional<bool> says_stored(const std::string& body) {
  auto value = json::read(body);
  if (!value) return std::nullopt;
  if (!value->is_object()) return false;
  const json::Value* stored = value->find("stored");
  return stored && stored->is_bool() && stored->as_bool();
}

// The request for `name` at the door, or nullopt when the door origin does
// not make a URL.
std::optional<net::Request> chunk_request(std::string method, const TransferSettings& settings,
                                          const std::string& name) {
  auto url = net::parse_url(settings.door + "/v1/chunks/" + name);
  if (!url) return std::nullopt;
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(*url);
  request.headers.push_back({"Authorization", "Bearer " + settings.token});
  return request;
}

}  // namespace

StoreResult<void> put_outcome(const net::HttpResult<net::Response>& answer) {
  if (!answer) return std::unexpected(no_answer(answer.error()));
  const unsigned status = answer->status;
  if (status == 200 || status == 201) {
    auto stored = says_stored(answer->body);
    if (!stored) return std::unexpected(StoreError::unanswered("unreachable"));
    if (!*stored) return std::unexpected(StoreError::refused("the door did not store the chunk"));
    return {};
  }
  if (is_denied(status)) return std::unexpected(StoreError::denied());
  if (status == 404) return std::unexpected(StoreError::missing());
  if (is_server_error(status)) return std::unexpected(StoreError::unanswered("put"));
  return std::unexpected(StoreError::refused("put answered " + net::status_text(status)));
}

StoreResult<std::string> get_outcome(net::HttpResult<net::Response>&& answer) {
  if (!answer) return std::unexpected(no_answer(answer.error()));
  const unsigned status = answer->status;
  if (status == 200) return std::move(answer->body);
  if (is_denied(status)) return std::unexpected(StoreError::denied());
  if (status == 404) return std::unexpected(StoreError::missing());
  if (is_server_error(status)) return std::unexpected(StoreError::unanswered("get"));
  return std::unexpected(StoreError::refused("get answered " + net::status_text(status)));
}

asio::awaitable<StoreResult<void>> DoorStore::put(TransferSettings settings, std::string name,
                                                  std::string bytes) {
  auto request = chunk_request("PUT", settings, name);
  if (!request) co_return std::unexpected(StoreError::unanswered("unreachable"));
  request->body = std::move(bytes);
  net::RequestLimits limits;
  limits.total = request_limit_;
  auto answer = co_await client_->send(std::move(*request), limits);
  co_return put_outcome(answer);
}

asio::awaitable<StoreResult<std::string>> DoorStore::get(TransferSettings settings,
                                                         std::string name) {
  auto request = chunk_request("GET", settings, name);
  if (!request) co_return std::unexpected(StoreError::unanswered("unreachable"));
  net::RequestLimits limits;
  limits.total = request_limit_;
  // No chunk is larger than a plan's largest chunk size: a longer body fails
  // like a broken one instead of filling memory.
  limits.max_body = kMaxChunkBytes;
  auto answer = co_await client_->send(std::move(*request), limits);
  co_return get_outcome(std::move(answer));
}

}  // namespace radu::sync
