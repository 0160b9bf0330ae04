#include "agent/local_sessions.hpp"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/policy.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "rt/detached.hpp"

namespace radu::agent {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// "+" is a space, "%XX" the byte XX; a "%" too near the end stays itself,
// one followed by anything but two hexadecimal digits refuses the value, as
// does text that is not UTF-8.
std::optional<std::string> form_decode(std::string_view value) {
  std::optional<std::string> out = text::form_decode_strict(value);
  if (!out || !utf8::valid(*out)) return std::nullopt;
  return out;
}

// Stops the temporary adapter and its process group on every way out. The
// normal path awaits stop(); when the listing ends otherwise (an exception,
// or the request cancelled while it waits) the destructor asks the group to
// end at once and leaves the rest of the stop to a task of its own.
class TemporaryAdapter {
 public:
  TemporaryAdapter(asio::any_io_executor executor, AdapterChild child)
      : executor_(std::move(executor)), pgid_(child.pid()), child_(std::move(child)) {}
  TemporaryAdapter(const TemporaryAdapter&) = delete;
  TemporaryAdapter& operator=(const TemporaryAdapter&) = delete;

  ~TemporaryAdapter() {
    if (stopped_) return;
    if (pgid_) ::kill(-*pgid_, SIGTERM);
    rt::start_detached(executor_, stop_in_background(pgid_, std::move(child_)),
                       "stopping a temporary adapter failed");
  }

  // SIGTERM to the group, up to 1 s for the adapter, SIGKILL to the group;
  // counts as done only once all of it ran.
  asio::awaitable<void> stop() {
    co_await stop_adapter(pgid_, child_);
    stopped_ = true;
  }

 private:
  static asio::awaitable<void> stop_in_background(std::optional<pid_t> pgid, AdapterChild child) {
    co_await stop_adapter(pgid, child);
  }

  asio::any_io_executor executor_;
  std::optional<pid_t> pgid_;
  AdapterChild child_;
  bool stopped_ = false;
};

// `initialize`, then `session/list`: the list result, or the error text.
asio::awaitable<std::expected<json, std::string>> ask_agent(
    std::shared_ptr<AcpConnection> connection, json list_params) {
  AcpReply initialized =
      co_await acp_request(connection, "initialize", initialize_params(), std::nullopt);
  if (!initialized) co_return std::unexpected("initialize failed: " + initialized.error());
  AcpReply listed =
      co_await acp_request(connection, "session/list", std::move(list_params), std::nullopt);
  if (!listed) co_return std::unexpected("session/list failed: " + listed.error());
  co_return std::move(*listed);
}

using radu::json::text_member;

json answer_of(const json& result) {
  json items = json::array();
  json next_cursor = nullptr;
  if (result.is_object()) {
    auto sessions = result.find("sessions");
    if (sessions != result.end() && sessions->is_array()) {
      for (const json& entry : *sessions) {
        if (!entry.is_object()) continue;
        const std::string* id = text_member(entry, "sessionId");
        if (id == nullptr) continue;
        const std::string* title = text_member(entry, "title");
        const std::string* updated = text_member(entry, "updatedAt");
        const std::string* cwd = text_member(entry, "cwd");
        items.push_back(json{{"cwd", cwd ? json(*cwd) : json(nullptr)},
                             {"id", *id},
                             {"title", title ? *title : std::string()},
                             {"updated_at", updated ? json(*updated) : json(nullptr)}});
      }
    }
    if (const std::string* cursor = text_member(result, "nextCursor")) next_cursor = *cursor;
  }
  return json{{"data", std::move(items)}, {"next_cursor", std::move(next_cursor)}};
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = query.find('&', start);
    const std::string_view pair =
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (key == name)
      return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

asio::awaitable<ApiResult<json>> list_local_sessions(std::shared_ptr<SessionManager> manager,
                                                     std::string query) {
  const rt::Duration bound = manager->timing().listing_deadline;
  co_return co_await list_local_sessions(std::move(manager), std::move(query), bound);
}

asio::awaitable<ApiResult<json>> list_local_sessions(std::shared_ptr<SessionManager> manager,
                                                     std::string query, rt::Duration bound) {
  std::optional<std::string> requested = query_param(query, "cwd");
  if (!requested) co_return std::unexpected(ApiError::invalid_request("cwd is required"));
  std::optional<std::string> cursor = query_param(query, "cursor");
  if (cursor && cursor->empty()) cursor.reset();

  const AgentConfig& config = manager->config();
  auto cwd = check_cwd(config.dirs, *requested);
  if (!cwd) co_return std::unexpected(ApiError::invalid_request(cwd.error().message()));
  // The directory goes to the agent as JSON text; a path that is not UTF-8
  // has no faithful text form, and a lossy one would name another directory.
  if (!utf8::valid(*cwd))
    co_return std::unexpected(ApiError::invalid_request("cwd is not UTF-8 text"));

  auto executor = co_await asio::this_coro::executor;
  std::expected<json, std::string> outcome;
  auto adapter = spawn_adapter(executor, config, *cwd);
  if (!adapter) {
    outcome = std::unexpected("could not start the adapter: " + adapter.error().render());
  } else {
    TemporaryAdapter temporary(executor, std::move(adapter->child));
    auto connection = std::make_shared<AcpConnection>(std::move(adapter->writer));
    rt::start_detached(executor, plain_reader_task(std::move(adapter->output), connection),
                       "the reader of a temporary adapter failed");
    json list_params{{"cwd", *cwd}};
    if (cursor) list_params["cursor"] = *cursor;
    auto bounded = rt::with_deadline(ask_agent(connection, std::move(list_params)), bound);
    std::optional<std::expected<json, std::string>> finished = co_await std::move(bounded);
    if (finished) outcome = std::move(*finished);
    else outcome = std::unexpected(std::string("session/list timed out"));
    co_await temporary.stop();
  }

  if (!outcome) {
    log::warn(log::target::agent, "listing local sessions failed: " + outcome.error(),
              {{"cwd", *cwd}});
    co_return std::unexpected(ApiError::api("could not list local sessions: " + outcome.error()));
  }
  co_return answer_of(*outcome);
}

}  // namespace radu::agent
