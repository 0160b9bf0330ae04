/*
 * Builds the JSON events a session logs: status events (preparing, running, the idle variants,
 * terminated), errors, the agent's message and thinking text, tool use and results, and updates to
 * context, commands, title and message text. Every idle variant comes from idle_event, so each
 * carries the one idle type that status_set_by maps back to the status the event log keeps. Texts
 * that can grow long pass through cut_text before they enter an event.
 */
#include "agent/session/event_shapes.hpp"

#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace radu::agent {

using nlohmann::json;

namespace {

// The type shared by idle_event and status_set_by, so any event idle_event builds sets the log's
// status to "idle".
constexpr std::string_view kIdle = "session.status_idle";

json idle_event(json stop_reason) {
  return json{{"stop_reason", std::move(stop_reason)}, {"type", kIdle}};
}

}  // namespace

// Texts up to kEventTextLimit pass whole; a longer one is cut at a UTF-8 boundary and gets
// "\n[truncated]", so the result may exceed the limit by that marker's length.
std::string cut_text(std::string_view text) {
  if (text.size() <= kEventTextLimit) return std::string(text);
  std::string cut(utf8::cut_at_boundary(text, kEventTextLimit));
  cut += "\n[truncated]";
  return cut;
}

json text_block(std::string text) { return json{{"text", std::move(text)}, {"type", "text"}}; }

json preparing_event(std::string_view stage) {
  return json{{"stage", std::string(stage)}, {"type", "session.status_preparing"}};
}

json running_event() { return json{{"type", "session.status_running"}}; }

json turn_end_event(std::string_view stop_reason) {
  // Only the stop reason "cancelled" becomes "interrupted"; any other, for example "max_tokens",
  // reads as end_turn, and acp_stop_reason keeps the reason as given.
  const char* type = stop_reason == "cancelled" ? "interrupted" : "end_turn";
  json event = idle_event(json{{"type", type}});
  event["acp_stop_reason"] = std::string(stop_reason);
  return event;
}

json turn_failed_event() { return idle_event(json{{"type", "end_turn"}}); }

json adapter_gone_event() { return idle_event(json{{"type", "retries_exhausted"}}); }

json requires_action_event(const std::string& tool_use_id) {
  return idle_event(json{{"event_ids", json::array({tool_use_id})}, {"type", "requires_action"}});
}

json terminated_event(std::string_view reason) {
  return json{{"reason", std::string(reason)}, {"type", "session.status_terminated"}};
}

json error_event(std::string_view message) {
  return json{{"error",
               {{"message", std::string(message)},
                {"retry_status", {{"type", "terminal"}}},
                {"type", "unknown_error"}}},
              {"type", "session.error"}};
}

// Answers nullptr for an event without a text type or whose type sets no status, and the log then
// keeps its current status.
const char* status_set_by(const json& event) {
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return nullptr;
  const std::string& text = type->get_ref<const std::string&>();
  if (text == kIdle) return "idle";
  if (text == "session.status_running") return "running";
  if (text == "session.status_terminated") return "terminated";
  return nullptr;
}

// The message text is moved in without cut_text, unlike thinking, and message_id appears only when
// not empty.
json agent_message_event(PendingText& message) {
  json event{{"content", json::array({text_block(std::move(message.text))})},
             {"type", std::string(kAgentMessage)}};
  if (!message.message_id.empty()) event["message_id"] = std::move(message.message_id);
  return event;
}

json agent_thinking_event(PendingText& thought) {
  return json{{"content", json::array({text_block(cut_text(thought.text))})},
              {"type", "agent.thinking"}};
}

// The slot is emptied even when no event is built: pending text that is empty adds nothing to
// `events`.
void take_pending_text(std::optional<PendingText>& slot, json (*build)(PendingText&),
                       std::vector<json>& events) {
  std::optional<PendingText> taken = std::exchange(slot, std::nullopt);
  if (taken && !taken->text.empty()) events.push_back(build(*taken));
}

// The message event, when there is one, comes before the thinking event.
std::vector<json> collect_turn_messages(TurnAccumulator& turn) {
  std::vector<json> events;
  take_pending_text(turn.message, agent_message_event, events);
  take_pending_text(turn.thinking, agent_thinking_event, events);
  return events;
}

json tool_use_event(const std::string& id, const ToolCallRecord& record,
                    std::string_view permission) {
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

json tool_result_event(const std::string& id, json content, bool failed) {
  json event{{"content", std::move(content)}, {"tool_use_id", id}, {"type", "agent.tool_result"}};
  // "is_error" appears only on failure; a successful result has no such member.
  if (failed) event["is_error"] = true;
  return event;
}

json context_updated_event(std::uint64_t size, std::uint64_t used) {
  return json{{"size", size}, {"type", "session.context_updated"}, {"used", used}};
}

json commands_updated_event(json commands) {
  return json{{"commands", std::move(commands)}, {"type", "session.commands_updated"}};
}

json title_updated_event(std::string_view title) {
  return json{{"title", cut_text(title)}, {"type", "session.title_updated"}};
}

json message_delta_event(std::string_view message_id, std::string_view text) {
  return json{{"message_id", std::string(message_id)},
              {"text", std::string(text)},
              {"type", "session.message_delta"}};
}

}  // namespace radu::agent
