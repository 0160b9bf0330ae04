// The events a client posts to a session, handled one after another: a
// message starts a turn (or steers the running one), an interrupt cancels
// what waits for the user and stops the turn, a tool confirmation answers
// the agent's permission request. Everything sent to the agent is queued
// while the session lock is held, so it reaches the writer in the order of
// the state changes.
#include "agent/user_events.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent/acp.hpp"
#include "agent/attachments.hpp"
#include "agent/session/confirmations.hpp"
#include "agent/session/event_shapes.hpp"
#include "agent/session/event_log.hpp"
#include "agent/session/events.hpp"
#include "agent/translate.hpp"
#include "agent/session/turn_state.hpp"
#include "agent/turns.hpp"
#include "base/json_member.hpp"

namespace radu::agent {

namespace {

using nlohmann::json;

// The longest Base64 text of an inline image (5 MiB of bytes come to about
// 7 MiB of text).
constexpr std::size_t kMaxImageBase64 = 7340032;
// The longest inline document text.
constexpr std::size_t kMaxDocumentText = 307200;

ApiError invalid(std::string message) { return ApiError::invalid_request(std::move(message)); }

using radu::json::member;
using radu::json::text_member;

// Exactly these four media types are accepted; any other, including a missing one, refuses the
// image.
bool is_image_type(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

// Only the character set is checked: the standard Base64 alphabet plus '=' in any position.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Checks run in order: a source, then a supported media type, then the data by source type, so an
// "image/svg+xml" block is refused before its data is looked at. A URL source becomes a block
// carrying the link under kFetchMarker, with no data until resolve_attachments fetches it.
ApiResult<json> image_block(const json& block) {
  const json* source = member(block, "source");
  if (!source) return std::unexpected(invalid("an image block needs a source"));
  const std::string* media_type = text_member(*source, "media_type");
  if (!media_type || !is_image_type(*media_type))
    return std::unexpected(invalid("this image type is not supported (png, jpeg, gif or webp)"));
  const std::string* type = text_member(*source, "type");
  if (type && *type == "base64") {
    const std::string* data = text_member(*source, "data");
    if (!data || data->empty() || data->size() > kMaxImageBase64)
      return std::unexpected(invalid("an image is empty or larger than 5 MiB"));
    if (!std::all_of(data->begin(), data->end(), is_base64_char))
      return std::unexpected(invalid("an image source is not base64"));
    return json{{"type", "image"}, {"mimeType", *media_type}, {"data", *data}};
  }
  if (type && *type == "url") {
    auto link = attachment_link(*source);
    if (!link) return std::unexpected(std::move(link.error()));
    return json{{"type", "image"}, {"mimeType", *media_type}, {kFetchMarker, std::move(*link)}};
  }
  return std::unexpected(invalid("an image block needs a base64 or url source"));
}

// The resource takes its URI from the block's title, or from "attachment" without one, and is
// text/plain whatever the source.
ApiResult<json> document_block(const json& block) {
  const json* source = member(block, "source");
  if (!source) return std::unexpected(invalid("a document block needs a source"));
  const std::string* title = text_member(block, "title");
  json resource{{"uri", attachment_uri(title ? std::string_view(*title) : "attachment")},
                {"mimeType", "text/plain"}};
  const std::string* type = text_member(*source, "type");
  if (type && *type == "text") {
    const std::string* data = text_member(*source, "data");
    // Only missing data is refused here: an empty text is accepted, unlike an empty image.
    if (!data) return std::unexpected(invalid("a document block needs text data"));
    if (data->size() > kMaxDocumentText)
      return std::unexpected(invalid("a text file is larger than 256 KiB"));
    resource["text"] = *data;
    return json{{"type", "resource"}, {"resource", std::move(resource)}};
  }
  const std::string* media_type = text_member(*source, "media_type");
  // A URL source is accepted only with media_type exactly "text/plain"; a URL with any other type
  // falls through to the refusal below.
  if (type && *type == "url" && media_type && *media_type == "text/plain") {
    auto link = attachment_link(*source);
    if (!link) return std::unexpected(std::move(link.error()));
    return json{
        {"type", "resource"}, {"resource", std::move(resource)}, {kFetchMarker, std::move(*link)}};
  }
  return std::unexpected(invalid("a document block needs a text or text/plain url source"));
}

// What handling one event leaves to do once the session lock is released.
struct StartTask {
  // Turn when begin_turn claimed the turn, Steering when one was already running.
  enum class Kind { Turn, Steering } kind;
  std::vector<json> blocks;
};

// All blocks are converted before the lock is taken, so one bad block refuses the whole message
// with the session unchanged.
ApiResult<std::optional<StartTask>> user_message(Session& session, const json& event) {
  const json* content = member(event, "content");
  if (!content || !content->is_array())
    return std::unexpected(invalid("user.message needs a content array"));
  std::vector<json> blocks;
  blocks.reserve(content->size());
  for (const json& block : *content) {
    auto converted = content_block(block);
    if (!converted) return std::unexpected(std::move(converted.error()));
    blocks.push_back(std::move(*converted));
  }
  // An empty content array passes the loop and is refused only here.
  if (blocks.empty()) return std::unexpected(invalid("user.message content is empty"));

  std::lock_guard lock(session.lock);
  SessionState& state = session.state;
  if (state.events.ended()) return std::unexpected(ApiError::conflict("the session has ended"));
  // begin_turn fails while a turn runs; without steering support from the agent, a second message
  // is then a conflict rather than queued.
  if (!state.begin_turn()) {
    if (!session.steering_supported.load(std::memory_order_acquire))
      return std::unexpected(ApiError::conflict("the session is running a turn"));
    state.events.touch();
    // The task is only described here; the caller spawns it after this return has released the
    // lock.
    return StartTask{StartTask::Kind::Steering, std::move(blocks)};
  }
  return StartTask{StartTask::Kind::Turn, std::move(blocks)};
}

ApiResult<void> user_interrupt(Session& session) {
  // Copied before the session lock: the id's own mutex comes after it in
  // the lock order.
  const std::string agent_session_id = session.agent_session_id();

  std::lock_guard lock(session.lock);
  SessionState& state = session.state;
  if (state.events.ended()) return std::unexpected(ApiError::conflict("the session has ended"));
  // Every pending permission request is removed and, when an agent connection exists, answered as
  // cancelled, ahead of the cancel notification below.
  const Confirmations::Map waiting = state.confirmations.take_all();
  if (session.acp) {
    for (const auto& [tool_call_id, pending] : waiting)
      answer_result(*session.acp, pending.request_id, cancelled_outcome());
  }
  // A true interrupt() means the turn has prompted, so the agent is told with a session/cancel
  // notification, which carries no id and gets no reply.
  if (state.turn.interrupt()) {
    if (session.acp)
      send_line(*session.acp, json{{"jsonrpc", "2.0"},
                                   {"method", "session/cancel"},
                                   {"params", {{"sessionId", agent_session_id}}}});
  }
  // Otherwise the turn has not prompted yet: it ends itself as interrupted.
  state.events.touch();
  return {};
}

// The result is checked before the lock; a missing tool_use_id becomes the empty string and is
// looked up like any other id.
ApiResult<void> tool_confirmation(Session& session, const json& event) {
  const std::string* id_text = text_member(event, "tool_use_id");
  const std::string tool_use_id = id_text ? *id_text : std::string();
  const std::string* result = text_member(event, "result");
  if (!result || (*result != "allow" && *result != "deny"))
    return std::unexpected(invalid("result must be allow or deny"));
  const bool allow = *result == "allow";

  std::lock_guard lock(session.lock);
  SessionState& state = session.state;
  PendingConfirmation* entry = state.confirmations.find(tool_use_id);
  if (entry == nullptr)
    return std::unexpected(invalid("no pending confirmation for tool_use_id " + tool_use_id));

  // The first option of the wanted kind decides; one without a text id
  // counts as none.
  const std::string_view wanted = allow ? "allow_once" : "reject_once";
  std::optional<std::string> option_id;
  // For allow with options [{kind:"allow_always",optionId:"a"},{kind:"allow_once",optionId:"b"}]
  // the loop skips the first and takes "b"; a matching option without a text optionId stops the
  // search with no id.
  for (const json& option : entry->options) {
    const std::string* kind = text_member(option, "kind");
    if (!kind || *kind != wanted) continue;
    if (const std::string* id = text_member(option, "optionId")) option_id = *id;
    break;
  }
  // A deny with no reject_once option is still answered, as cancelled, while an allow without
  // allow_once is refused and the request stays pending.
  if (!option_id && allow)
    return std::unexpected(
        ApiError::conflict("the agent offered no allow-once option for this tool"));

  // The request id is moved out first, because erase destroys the entry that entry points to.
  const json request_id = std::move(entry->request_id);
  state.confirmations.erase(tool_use_id);
  if (session.acp)
    answer_result(*session.acp, request_id,
                  option_id ? selected_outcome(std::move(*option_id)) : cancelled_outcome());
  // After the answer the session reports itself running again, still under the lock.
  append_events(session, state, {running_event()});
  return {};
}

}  // namespace

// A block without a text "type" falls through to the unsupported refusal, the same as an unknown
// type.
ApiResult<json> content_block(const json& block) {
  const std::string* type = text_member(block, "type");
  if (type && *type == "text") {
    const std::string* text = text_member(block, "text");
    if (!text) return std::unexpected(invalid("a text block needs text"));
    return json{{"type", "text"}, {"text", *text}};
  }
  if (type && *type == "image") return image_block(block);
  if (type && *type == "document") return document_block(block);
  return std::unexpected(invalid("unsupported content block type"));
}

boost::asio::awaitable<ApiResult<std::vector<json>>> post_user_events(
    std::shared_ptr<SessionManager> manager, std::string id, std::vector<json> events) {
  // The session is found or restored first; a failed lookup fails the whole call before any event
  // is handled.
  auto found = co_await lookup_or_restore(manager, id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::shared_ptr<Session> session = std::move(*found);
  // The caller's executor runs the spawned turn and steering tasks.
  auto executor = co_await boost::asio::this_coro::executor;

  std::vector<json> accepted;
  accepted.reserve(events.size());
  for (const json& event : events) {
    const std::string* type = text_member(event, "type");
    if (type && *type == "user.message") {
      auto started = user_message(*session, event);
      if (!started) co_return std::unexpected(std::move(started.error()));
      // Spawning after user_message has returned keeps the lock out of the new task's start; a
      // later message in the same batch sees the turn already begun and steers.
      if (*started) {
        if ((*started)->kind == StartTask::Kind::Turn)
          spawn_turn(executor, session, std::move((*started)->blocks));
        else spawn_steering(executor, session, std::move((*started)->blocks));
      }
    } else if (type && *type == "user.interrupt") {
      auto done = user_interrupt(*session);
      if (!done) co_return std::unexpected(std::move(done.error()));
    } else if (type && *type == "user.tool_confirmation") {
      auto done = tool_confirmation(*session, event);
      if (!done) co_return std::unexpected(std::move(done.error()));
    } else {
      // A missing type gives the message "unsupported event type " with nothing after it.
      co_return std::unexpected(invalid("unsupported event type " + (type ? *type : "")));
    }
    const json* event_id = member(event, "id");
    // Any JSON value under "id" is echoed as it is; an event without one gets null.
    accepted.push_back(event_id ? *event_id : json(nullptr));
  }
  co_return accepted;
}

}  // namespace radu::agent
