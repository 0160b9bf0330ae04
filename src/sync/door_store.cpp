#include "sync/door_store.hpp"

#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace radu::sync {

namespace asio = boost::asio;

namespace {

// What a put's answer must be for the chunk to count as stored, and a get's.
constexpr std::string_view kPutExpected = "expected 200 or 201 with {\"stored\":true}";
constexpr std::string_view kGetExpected = "expected 200 with the chunk's bytes";
// At most this many bytes of an answer's body are quoted in a note.
constexpr std::size_t kQuotedBody = 120;

// A request that got no usable answer: "timed out" when a time limit or the
// system said so, "unreachable" for everything else; the note says what
// failed.
StoreError no_answer(const net::HttpError& error) {
  return StoreError::unanswered(error.timed_out() ? "timed out" : "unreachable")
      .with_note(error.error.render());
}

// "put answered 200 OK", the start of every note about an answer.
std::string answered(std::string_view method, unsigned status) {
  return std::string(method) + " answered " + net::status_text(status);
}

// The body as it can stand in a note: its first bytes, as text.
std::string quoted(const std::string& body) {
  const std::string_view head = std::string_view(body).substr(0, kQuotedBody);
  std::string text = utf8::lossy(head);
  if (head.size() < body.size()) text += "...";
  return text;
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

// The failures both methods share: a refused token and a door that failed.
std::optional<StoreError> common_failure(std::string_view method, unsigned status) {
  if (is_denied(status))
    return StoreError::denied().with_note(answered(method, status) +
                                          "; the door takes the plan's token after \"Bearer \"");
  if (is_server_error(status))
    return StoreError::unanswered(std::string(method)).with_note(answered(method, status));
  return std::nullopt;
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
  const std::string said = answered("put", status);
  if (status == 200 || status == 201) {
    auto stored = says_stored(answer->body);
    if (!stored)
      return std::unexpected(
          StoreError::unanswered("unreachable")
              .with_note(said +
                         (answer->body.empty()
                              ? std::string(" with an empty body")
                              : " with a body that is not JSON: " + quoted(answer->body)) +
                         "; " + std::string(kPutExpected)));
    if (!*stored)
      return std::unexpected(StoreError::refused("the door did not store the chunk")
                                 .with_note(said + " with " + quoted(answer->body) + "; " +
                                            std::string(kPutExpected)));
    return {};
  }
  if (auto failure = common_failure("put", status)) return std::unexpected(std::move(*failure));
  if (status == 404)
    return std::unexpected(StoreError::missing().with_note(
        said + "; a door stores chunks at <door>/v1/chunks/<name>"));
  return std::unexpected(StoreError::refused(said).with_note(std::string(kPutExpected)));
}

StoreResult<std::string> get_outcome(net::HttpResult<net::Response>&& answer) {
  if (!answer) return std::unexpected(no_answer(answer.error()));
  const unsigned status = answer->status;
  if (status == 200) return std::move(answer->body);
  if (auto failure = common_failure("get", status)) return std::unexpected(std::move(*failure));
  if (status == 404) return std::unexpected(StoreError::missing());
  return std::unexpected(
      StoreError::refused(answered("get", status)).with_note(std::string(kGetExpected)));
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
