#include "agent/translate.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>
#include <variant>

#include "agent/adapter.hpp"
#include "agent/events.hpp"
#include "base/json_read.hpp"
#include "base/utf8.hpp"

namespace radu::agent {

using nlohmann::json;

namespace {

// At most this many commands of an available_commands_update are kept, and
// their descriptions and hints are cut to this many characters.
constexpr std::size_t kMaxCommands = 200;
constexpr std::size_t kCommandTextChars = 300;

// A number written with a fraction or an exponent counts as a whole number
// only below this bound, where doubles still hold every integer exactly.
constexpr double kWholeNumberBound = 9e15;

// The member `key` of `value`; nullptr when `value` is not an object or has
// no such member.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The text of member `key`; nullptr when it is missing or not a string.
const std::string* text_member(const json& value, const char* key) {
  const json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

std::string text_or_empty(const json& value, const char* key) {
  const std::string* text = text_member(value, key);
  return text != nullptr ? *text : std::string();
}

// The text at /content/text, or nullptr.
const std::string* content_text(const json& value) {
  const json* content = member(value, "content");
  return content != nullptr ? text_member(*content, "text") : nullptr;
}

bool is_non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// A usage figure: a non-negative integer as it is, or a number written with
// a fraction or an exponent whose value is integral, not negative and below
// kWholeNumberBound. Anything else is refused.
std::optional<std::uint64_t> whole_number(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const std::int64_t n = value->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d >= kWholeNumberBound)
      return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

json message_event(const PendingText& message) {
  json event{{"content", json::array({text_block(message.text)})}, {"type", "agent.message"}};
  if (!message.message_id.empty()) event["message_id"] = message.message_id;
  return event;
}

json thinking_event(const PendingText& thought) {
  return json{{"content", json::array({text_block(cut_text(thought.text))})},
              {"type", "agent.thinking"}};
}

// Takes `slot`, adding its event to `events` when it has text.
void take_pending(std::optional<PendingText>& slot, json (*build)(const PendingText&),
                  std::vector<json>& events) {
  std::optional<PendingText> taken = std::exchange(slot, std::nullopt);
  if (taken && !taken->text.empty()) events.push_back(build(*taken));
}

void append_all(std::vector<json>& events, std::vector<json> more) {
  for (json& event : more) events.push_back(std::move(event));
}

// A message or thought chunk with its message id (empty when it has none)
// and its text (nullptr when it has none): a chunk of the other kind pending
// is taken first; then the chunk joins the pending text of its own kind when
// the message ids match, or replaces it (which is then taken) otherwise.
void text_chunk(TurnAccumulator& turn, const std::string& id, const std::string* chunk,
                bool thought, std::vector<json>& events) {
  if (thought) {
    take_pending(turn.message, message_event, events);
  } else {
    take_pending(turn.thinking, thinking_event, events);
  }
  std::optional<PendingText>& own = thought ? turn.thinking : turn.message;
  if (own && own->message_id == id) {
    if (chunk != nullptr) own->text += *chunk;
    return;
  }
  append_all(events, collect_turn_messages(turn));
  own = PendingText{id, chunk != nullptr ? *chunk : std::string()};
}

void text_chunk(TurnAccumulator& turn, const json& update, bool thought,
                std::vector<json>& events) {
  text_chunk(turn, text_or_empty(update, "messageId"), content_text(update), thought, events);
}

bool announces(const std::string* status) {
  return status != nullptr &&
         (*status == "in_progress" || *status == "completed" || *status == "failed");
}

bool finishes(const std::string* status) {
  return status != nullptr && (*status == "completed" || *status == "failed");
}

json tool_result_event(const std::string& id, const ToolCallRecord& record, const json& update,
                       bool failed) {
  json content = json::array();
  if (const std::string* output = text_member(update, "rawOutput")) {
    content.push_back(text_block(cut_text(*output)));
  } else if (const json* blocks = member(update, "content"); blocks && blocks->is_array()) {
    for (const json& block : *blocks)
      if (const std::string* text = content_text(block))
        content.push_back(text_block(cut_text(*text)));
  }
  for (const json& diff : record.diffs) content.push_back(diff);
  json event{{"content", std::move(content)}, {"tool_use_id", id}, {"type", "agent.tool_result"}};
  if (failed) event["is_error"] = true;
  return event;
}

void tool_call(SessionState& state, const json& update, std::vector<json>& events) {
  append_all(events, collect_turn_messages(state.turn));
  const std::string id = text_or_empty(update, "toolCallId");
  ToolCallRecord record;
  record.name = tool_name(update);
  record.input = json::object();
  merge_tool_update(record, update);
  ToolCallRecord& stored = state.tool_calls[id] = std::move(record);
  if (announces(text_member(update, "status")))
    if (auto event = announce_tool_use(id, stored, "allow")) events.push_back(std::move(*event));
}

void tool_call_update(SessionState& state, const json& update, std::vector<json>& events) {
  append_all(events, collect_turn_messages(state.turn));
  const std::string id = text_or_empty(update, "toolCallId");
  ToolCallRecord& record = state.tool_calls[id];  // input null when new
  if (record.name.empty()) record.name = tool_name(update);
  merge_tool_update(record, update);
  const std::string* status = text_member(update, "status");
  if (announces(status))
    if (auto event = announce_tool_use(id, record, "allow")) events.push_back(std::move(*event));
  if (finishes(status))
    events.push_back(tool_result_event(id, record, update, *status == "failed"));
}

std::optional<json> context_event(const json& update) {
  const auto used = whole_number(member(update, "used"));
  const auto size = whole_number(member(update, "size"));
  if (!used || !size) return std::nullopt;
  return json{{"size", *size}, {"type", "session.context_updated"}, {"used", *used}};
}

std::optional<json> commands_event(const json& update) {
  const json* list = member(update, "availableCommands");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  json commands = json::array();
  for (const json& entry : *list) {
    if (commands.size() == kMaxCommands) break;
    const std::string* name = text_member(entry, "name");
    if (name == nullptr) continue;
    const std::string_view trimmed = utf8::trim_white_space(*name);
    if (trimmed.empty()) continue;
    json command{{"name", std::string(trimmed)}, {"description", std::string()}};
    if (const std::string* description = text_member(entry, "description"))
      command["description"] = std::string(utf8::first_chars(*description, kCommandTextChars));
    if (const json* input = member(entry, "input"))
      if (const std::string* hint = text_member(*input, "hint"); hint && !hint->empty())
        command["hint"] = std::string(utf8::first_chars(*hint, kCommandTextChars));
    commands.push_back(std::move(command));
  }
  return json{{"commands", std::move(commands)}, {"type", "session.commands_updated"}};
}

std::optional<json> title_event(const json& update) {
  const std::string* title = text_member(update, "title");
  if (title == nullptr) return std::nullopt;
  const std::string_view trimmed = utf8::trim_white_space(*title);
  if (trimmed.empty()) return std::nullopt;
  return json{{"title", cut_text(trimmed)}, {"type", "session.title_updated"}};
}

}  // namespace

std::string cut_text(std::string_view text) {
  if (text.size() <= kEventTextLimit) return std::string(text);
  std::string cut(utf8::cut_at_boundary(text, kEventTextLimit));
  cut += "\n[truncated]";
  return cut;
}

json text_block(std::string text) { return json{{"text", std::move(text)}, {"type", "text"}}; }

json error_event(std::string_view message) {
  return json{{"error",
               {{"message", std::string(message)},
                {"retry_status", {{"type", "terminal"}}},
                {"type", "unknown_error"}}},
              {"type", "session.error"}};
}

std::vector<json> collect_turn_messages(TurnAccumulator& turn) {
  std::vector<json> events;
  take_pending(turn.message, message_event, events);
  take_pending(turn.thinking, thinking_event, events);
  return events;
}

std::string tool_name(const json& update) {
  if (const json* meta = member(update, "_meta"))
    if (const json* agent = member(*meta, "claudeCode"))
      if (const std::string* name = text_member(*agent, "toolName")) return *name;
  if (const std::string* name = text_member(update, "name")) return *name;
  if (const std::string* title = text_member(update, "title")) return *title;
  return "tool";
}

void merge_tool_update(ToolCallRecord& record, const json& update) {
  if (const json* input = member(update, "rawInput")) {
    const bool empty_object = input->is_object() && input->empty();
    if (!input->is_null() && !empty_object) record.input = *input;
  }
  if (const std::string* title = text_member(update, "title"); title && !title->empty())
    record.title = *title;
  if (const std::string* kind = text_member(update, "kind"); kind && !kind->empty())
    record.kind = *kind;

  if (const json* list = member(update, "locations"); list && list->is_array()) {
    std::vector<json> locations;
    for (const json& entry : *list) {
      const std::string* path = text_member(entry, "path");
      if (path == nullptr) continue;
      json location{{"path", *path}};
      if (const json* line = member(entry, "line"); line && is_non_negative_integer(*line))
        location["line"] = *line;
      locations.push_back(std::move(location));
    }
    if (!locations.empty()) record.locations = std::move(locations);
  }

  if (const json* list = member(update, "content"); list && list->is_array()) {
    std::vector<json> diffs;
    for (const json& entry : *list) {
      const std::string* type = text_member(entry, "type");
      const std::string* path = text_member(entry, "path");
      if (type == nullptr || *type != "diff" || path == nullptr) continue;
      const std::string* new_text = text_member(entry, "newText");
      const std::string* old_text = text_member(entry, "oldText");
      diffs.push_back(json{{"new_text", new_text ? json(cut_text(*new_text)) : json(nullptr)},
                           {"old_text", old_text ? json(cut_text(*old_text)) : json(nullptr)},
                           {"path", *path},
                           {"type", "diff"}});
    }
    if (!diffs.empty()) record.diffs = std::move(diffs);
  }
}

std::optional<json> announce_tool_use(const std::string& id, ToolCallRecord& record,
                                      std::string_view permission) {
  if (record.announced) return std::nullopt;
  record.announced = true;
  json event{{"evaluated_permission", std::string(permission)},
             {"id", id},
             {"input", record.input},
             {"name", record.name},
             {"type", "agent.tool_use"}};
  if (record.title) event["title"] = cut_text(*record.title);
  if (record.kind) event["kind"] = *record.kind;
  if (!record.locations.empty()) event["locations"] = record.locations;
  return event;
}

std::vector<json> update_events(SessionState& state, const json& update) {
  std::vector<json> events;
  const std::string* kind = text_member(update, "sessionUpdate");
  if (kind == nullptr) return events;
  if (*kind == "agent_message_chunk") {
    text_chunk(state.turn, update, false, events);
  } else if (*kind == "agent_thought_chunk") {
    text_chunk(state.turn, update, true, events);
  } else if (*kind == "tool_call") {
    tool_call(state, update, events);
  } else if (*kind == "tool_call_update") {
    tool_call_update(state, update, events);
  } else if (*kind == "usage_update") {
    if (auto event = context_event(update)) events.push_back(std::move(*event));
  } else if (*kind == "available_commands_update") {
    if (auto event = commands_event(update)) events.push_back(std::move(*event));
  } else if (*kind == "session_info_update") {
    if (auto event = title_event(update)) events.push_back(std::move(*event));
  }
  return events;
}

namespace {

// translate_update once `update` was found in the params.
void translate_found_update(Session& session, const json& update) {
  // Held across the append and the live send, so the events of one update
  // go in together and a live chunk follows the events of its own update.
  std::lock_guard guard(session.lock);
  append_events(session, session.state, update_events(session.state, update));
  const std::string* kind = text_member(update, "sessionUpdate");
  if (kind == nullptr || *kind != "agent_message_chunk") return;
  const std::string* id = text_member(update, "messageId");
  const std::string* chunk = content_text(update);
  if (id == nullptr || id->empty() || chunk == nullptr || chunk->empty()) return;
  session.live.send(LiveText{*id, *chunk});
}

// The text of member `key` of a checked value into `out`; false when `value`
// is not an object, has no such member or it is not a string.
bool raw_text_member(const radu::json::RawValue& value, std::string_view key, std::string& out) {
  std::optional<radu::json::RawValue> found = value.find(key);
  if (!found || !found->is_string()) return false;
  found->string(out);
  return true;
}

// translate_update on the checked text of the params. Message and thought
// chunks, nearly every line an agent writes, are read straight from the
// text: only their message id and text are taken out. Every other update is
// converted and goes through translate_found_update.
void translate_update_text(Session& session, const radu::json::RawValue& params) {
  std::optional<radu::json::RawValue> update = params.find("update");
  if (!update) return;
  std::string kind;
  const bool has_kind = raw_text_member(*update, "sessionUpdate", kind);
  const bool message = has_kind && kind == "agent_message_chunk";
  if (!message && !(has_kind && kind == "agent_thought_chunk")) {
    translate_found_update(session, update->to_nlohmann());
    return;
  }
  std::string id;
  const bool has_id = raw_text_member(*update, "messageId", id);
  std::string chunk;
  bool has_chunk = false;
  if (std::optional<radu::json::RawValue> content = update->find("content"))
    has_chunk = raw_text_member(*content, "text", chunk);

  std::lock_guard guard(session.lock);
  std::vector<json> events;
  text_chunk(session.state.turn, id, has_chunk ? &chunk : nullptr, !message, events);
  append_events(session, session.state, std::move(events));
  if (!message || !has_id || id.empty() || !has_chunk || chunk.empty()) return;
  session.live.send(LiveText{std::move(id), std::move(chunk)});
}

}  // namespace

void translate_update(Session& session, const json& params) {
  const json* update = member(params, "update");
  if (update == nullptr) return;
  translate_found_update(session, *update);
}

json cancelled_outcome() { return json{{"outcome", {{"outcome", "cancelled"}}}}; }

json selected_outcome(std::string option_id) {
  return json{{"outcome", {{"optionId", std::move(option_id)}, {"outcome", "selected"}}}};
}

std::vector<json> permission_events(SessionState& state, const json& tool_call) {
  std::vector<json> events = collect_turn_messages(state.turn);
  const std::string id = text_or_empty(tool_call, "toolCallId");
  ToolCallRecord& record = state.tool_calls[id];  // input null when new
  if (record.name.empty()) record.name = tool_name(tool_call);
  merge_tool_update(record, tool_call);
  if (auto event = announce_tool_use(id, record, "ask")) events.push_back(std::move(*event));
  events.push_back(
      json{{"stop_reason", {{"event_ids", json::array({id})}, {"type", "requires_action"}}},
           {"type", "session.status_idle"}});
  return events;
}

void handle_permission_request(Session& session, const json& request_id, const json& params,
                               const AnswerAgent& answer) {
  static const json kNull;
  const json* found = member(params, "toolCall");
  const json& tool_call = found != nullptr ? *found : kNull;
  const std::string* id = text_member(tool_call, "toolCallId");
  if (id == nullptr) {
    answer(request_id, cancelled_outcome());
    return;
  }
  PendingConfirmation pending;
  if (const json* options = member(params, "options"); options && options->is_array())
    pending.options.assign(options->begin(), options->end());
  pending.request_id = request_id;

  // Held until the events are appended: a confirmation sent after the
  // requires_action event finds the pending entry in place.
  std::lock_guard guard(session.lock);
  SessionState& state = session.state;
  if (state.ended) return;  // never recorded, never answered
  std::vector<json> events = permission_events(state, tool_call);
  auto [slot, inserted] = state.pending_confirmations.try_emplace(*id);
  if (!inserted) answer(slot->second.request_id, cancelled_outcome());
  slot->second = std::move(pending);
  append_events(session, state, std::move(events));
}

namespace {

// A `session/update` notification (a string `method` and no `id`), checked
// and translated from its text; false, having done nothing, for any other
// line, which read_adapter_line then classifies.
bool update_notification(Session& session, std::string_view line) {
  auto checked = radu::json::check(line);
  if (!checked || !checked->is_object()) return false;
  std::optional<radu::json::RawValue> method, params;
  bool has_id = false;
  radu::json::RawValue::Members members(*checked);
  std::string key;
  for (radu::json::RawValue value; members.next(key, value);) {
    if (key == "method") method = value;
    else if (key == "params") params = value;
    else if (key == "id") has_id = true;
  }
  if (has_id || !method || !method->is_string()) return false;
  std::string name;
  method->string(name);
  if (name != "session/update") return true;  // a notification of no interest
  // Absent params read as null, which holds no update.
  if (params) translate_update_text(session, *params);
  return true;
}

}  // namespace

void handle_adapter_line(Session& session, std::string_view line) {
  if (update_notification(session, line)) return;
  AcpConnection* connection = session.acp.get();
  IncomingMessage message = read_adapter_line(line);
  if (auto* response = std::get_if<IncomingResponse>(&message)) {
    if (connection != nullptr)
      route_response(*connection, response->id, std::move(response->outcome));
  } else if (auto* request = std::get_if<IncomingRequest>(&message)) {
    if (request->method == "session/request_permission") {
      auto answer = [connection](const json& id, json result) {
        if (connection != nullptr) answer_result(*connection, id, std::move(result));
      };
      handle_permission_request(session, request->id, request->params, answer);
    } else if (connection != nullptr) {
      answer_method_not_found(*connection, request->id);
    }
  } else if (auto* notification = std::get_if<IncomingNotification>(&message)) {
    if (notification->method == "session/update") translate_update(session, notification->params);
  }
}

boost::asio::awaitable<void> reader_task(std::shared_ptr<Session> session, AdapterOutput output) {
  for (;;) {
    // Lines already buffered are taken without a suspension each.
    std::optional<std::string> line = output.buffered_line();
    if (!line) line = co_await output.read_line();
    if (!line) break;
    handle_adapter_line(*session, *line);
  }
  session_output_ended(*session);
}

}  // namespace radu::agent
