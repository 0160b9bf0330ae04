#include "agent/translate.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <variant>

#include "agent/session/confirmations.hpp"
#include "agent/session/event_log.hpp"
#include "agent/session/event_shapes.hpp"
#include "agent/session/events.hpp"
#include "agent/session/tool_calls.hpp"
#include "agent/session/turn_state.hpp"
#include "base/json_member.hpp"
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

using radu::json::member;
using radu::json::text_member;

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

void append_all(std::vector<json>& events, std::vector<json> more) {
  for (json& event : more) events.push_back(std::move(event));
}

// While `pending` holds kMaxPendingText bytes or more, its first part (the
// longest prefix of at most that many bytes that ends on a character
// boundary) becomes an event of its own, under the same message id.
void take_full_parts(PendingText& pending, json (*build)(PendingText&), std::vector<json>& events) {
  while (pending.text.size() >= kMaxPendingText) {
    std::size_t cut = utf8::cut_at_boundary(pending.text, kMaxPendingText).size();
    // Adapters' lines are valid UTF-8, so a boundary lies within the last
    // three bytes; whatever the text, each part takes something.
    if (cut == 0) cut = kMaxPendingText;
    PendingText part{pending.message_id, pending.text.substr(0, cut)};
    pending.text.erase(0, cut);
    events.push_back(build(part));
  }
}

// A message or thought chunk with its message id (empty when it has none)
// and its text (nullopt when it has none): a chunk of the other kind pending
// is taken first; then the chunk joins the pending text of its own kind when
// the message ids match, or replaces it (which is then taken) otherwise.
// Pending text that reaches kMaxPendingText is taken in parts.
void text_chunk(TurnAccumulator& turn, std::string_view id, std::optional<std::string_view> chunk,
                bool thought, std::vector<json>& events) {
  if (thought) {
    take_pending_text(turn.message, agent_message_event, events);
  } else {
    take_pending_text(turn.thinking, agent_thinking_event, events);
  }
  std::optional<PendingText>& own = thought ? turn.thinking : turn.message;
  if (own && own->message_id == id) {
    if (chunk) own->text += *chunk;
  } else {
    append_all(events, collect_turn_messages(turn));
    own = PendingText{std::string(id), chunk ? std::string(*chunk) : std::string()};
  }
  take_full_parts(*own, thought ? agent_thinking_event : agent_message_event, events);
}

void text_chunk(TurnAccumulator& turn, const json& update, bool thought,
                std::vector<json>& events) {
  const std::string* chunk = content_text(update);
  text_chunk(turn, text_or_empty(update, "messageId"),
             chunk != nullptr ? std::optional<std::string_view>(*chunk) : std::nullopt, thought,
             events);
}

bool announces(const std::string* status) {
  return status != nullptr &&
         (*status == "in_progress" || *status == "completed" || *status == "failed");
}

bool finishes(const std::string* status) {
  return status != nullptr && (*status == "completed" || *status == "failed");
}

// The agent.tool_result of a finished tool call: the update's output (its
// raw output, else the text of its content blocks), then the record's diffs.
json tool_result(const std::string& id, const ToolCallRecord& record, const json& update,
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
  return tool_result_event(id, std::move(content), failed);
}

void tool_call(SessionState& state, const json& update, std::vector<json>& events) {
  append_all(events, collect_turn_messages(state.turn.unsent()));
  const std::string id = text_or_empty(update, "toolCallId");
  ToolCallRecord record;
  record.name = tool_name(update);
  record.input = json::object();
  merge_tool_update(record, update);
  ToolCallRecord& stored = state.tool_calls.replace(id, std::move(record));
  if (announces(text_member(update, "status")))
    if (auto event = announce_tool_use(id, stored, "allow")) events.push_back(std::move(*event));
}

void tool_call_update(SessionState& state, const json& update, std::vector<json>& events) {
  append_all(events, collect_turn_messages(state.turn.unsent()));
  const std::string id = text_or_empty(update, "toolCallId");
  ToolCallRecord& record = state.tool_calls.record(id);  // input null when new
  if (record.name.empty()) record.name = tool_name(update);
  merge_tool_update(record, update);
  const std::string* status = text_member(update, "status");
  if (announces(status))
    if (auto event = announce_tool_use(id, record, "allow")) events.push_back(std::move(*event));
  if (finishes(status)) events.push_back(tool_result(id, record, update, *status == "failed"));
}

std::optional<json> context_event(const json& update) {
  const auto used = whole_number(member(update, "used"));
  const auto size = whole_number(member(update, "size"));
  if (!used || !size) return std::nullopt;
  return context_updated_event(*size, *used);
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
  return commands_updated_event(std::move(commands));
}

std::optional<json> title_event(const json& update) {
  const std::string* title = text_member(update, "title");
  if (title == nullptr) return std::nullopt;
  const std::string_view trimmed = utf8::trim_white_space(*title);
  if (trimmed.empty()) return std::nullopt;
  return title_updated_event(trimmed);
}

}  // namespace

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
  return tool_use_event(id, record, permission);
}

std::vector<json> update_events(SessionState& state, const json& update) {
  std::vector<json> events;
  const std::string* kind = text_member(update, "sessionUpdate");
  if (kind == nullptr) return events;
  if (*kind == "agent_message_chunk") {
    text_chunk(state.turn.unsent(), update, false, events);
  } else if (*kind == "agent_thought_chunk") {
    text_chunk(state.turn.unsent(), update, true, events);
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

using radu::json::RawValue;

// What a session/update's params hold for the session reader, each the last
// member of its name: the update whole and, for a chunk, its kind, message
// id and the text of its content.
struct UpdateFields {
  std::optional<RawValue> update, kind, message_id, content_text;
};

// The members of an update, read by stepping into it from `params`, which
// stands before it.
void read_update(RawValue::Members& params, UpdateFields& fields) {
  fields = UpdateFields{};
  RawValue::Members update(params);
  std::string scratch;
  for (std::string_view key; update.next_key(key, scratch);) {
    if (key == "sessionUpdate") {
      fields.kind = update.value();
    } else if (key == "messageId") {
      fields.message_id = update.value();
    } else if (key == "content") {
      fields.content_text.reset();
      RawValue::Members content(update);
      std::string inner_scratch;
      for (std::string_view inner; content.next_key(inner, inner_scratch);)
        if (inner == "text") fields.content_text = content.value();
    }
  }
  fields.update = params.value();
}

// The fields of the last `update` of the params `params` walks.
UpdateFields read_params(RawValue::Members& params) {
  UpdateFields fields;
  std::string scratch;
  for (std::string_view key; params.next_key(key, scratch);)
    if (key == "update") read_update(params, fields);
  return fields;
}

// The text of a string member, nullopt when it is absent or not a string.
std::optional<std::string_view> text_of(const std::optional<RawValue>& value,
                                        std::string& scratch) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->unescaped(scratch);
}

// translate_update on the fields read from the params. Message and thought
// chunks, nearly every line an agent writes, are taken straight from the
// text: only their message id and text, as views of the line where they
// hold no escape. Every other update is converted and goes through
// translate_found_update.
void translate_fields(Session& session, const UpdateFields& fields) {
  if (!fields.update) return;
  std::string kind_scratch;
  const std::optional<std::string_view> kind = text_of(fields.kind, kind_scratch);
  const bool message = kind == "agent_message_chunk";
  if (!message && kind != "agent_thought_chunk") {
    translate_found_update(session, fields.update->to_nlohmann());
    return;
  }
  std::string id_scratch, chunk_scratch;
  const std::optional<std::string_view> id = text_of(fields.message_id, id_scratch);
  const std::optional<std::string_view> chunk = text_of(fields.content_text, chunk_scratch);

  std::lock_guard guard(session.lock);
  std::vector<json> events;
  text_chunk(session.state.turn.unsent(), id.value_or(std::string_view()), chunk, !message, events);
  append_events(session, session.state, std::move(events));
  if (!message || !id || id->empty() || !chunk || chunk->empty()) return;
  session.live.send(LiveText{std::string(*id), std::string(*chunk)});
}

// A line's top-level members and, from its last params, the update's fields,
// read in one walk of the checked text.
struct LineFields {
  AdapterLineMembers top;
  UpdateFields update;
};

LineFields read_line(const RawValue& line) {
  LineFields fields;
  AdapterLineMembers& top = fields.top;
  RawValue::Members members(line);
  std::string scratch;
  for (std::string_view key; members.next_key(key, scratch);) {
    if (key == "method") {
      top.method = members.value();
    } else if (key == "id") {
      top.id = members.value();
    } else if (key == "params") {
      RawValue::Members params(members);
      fields.update = read_params(params);
      top.params = members.value();
    } else if (key == "error") {
      top.error = members.value();
    } else if (key == "result") {
      top.result = members.value();
    }
  }
  return fields;
}

}  // namespace

void translate_update(Session& session, const RawValue& params) {
  RawValue::Members walk(params);
  translate_fields(session, read_params(walk));
}

json cancelled_outcome() { return json{{"outcome", {{"outcome", "cancelled"}}}}; }

json selected_outcome(std::string option_id) {
  return json{{"outcome", {{"optionId", std::move(option_id)}, {"outcome", "selected"}}}};
}

std::vector<json> permission_events(SessionState& state, const json& tool_call) {
  std::vector<json> events = collect_turn_messages(state.turn.unsent());
  const std::string id = text_or_empty(tool_call, "toolCallId");
  ToolCallRecord& record = state.tool_calls.record(id);  // input null when new
  if (record.name.empty()) record.name = tool_name(tool_call);
  merge_tool_update(record, tool_call);
  if (auto event = announce_tool_use(id, record, "ask")) events.push_back(std::move(*event));
  events.push_back(requires_action_event(id));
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
  if (state.events.ended()) return;  // never recorded, never answered
  std::vector<json> events = permission_events(state, tool_call);
  if (std::optional<PendingConfirmation> replaced =
          state.confirmations.put(*id, std::move(pending)))
    answer(replaced->request_id, cancelled_outcome());
  append_events(session, state, std::move(events));
}

void handle_adapter_line(Session& session, std::string_view line) {
  // Checked once; the walk that finds the members classifying the line
  // also reads a session/update's fields on its way through the params.
  auto checked = radu::json::check(line);
  if (!checked || !checked->is_object()) return;
  const LineFields fields = read_line(*checked);
  IncomingMessage message = classify_adapter_line(fields.top);
  AcpConnection* connection = session.acp.get();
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
    if (notification->method == "session/update") translate_fields(session, fields.update);
  }
}

}  // namespace radu::agent
