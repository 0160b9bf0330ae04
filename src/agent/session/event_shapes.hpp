// The shapes of a session's events: one builder for each event type a
// session records or sends (the status events, session.error, the agent's
// messages, thoughts and tool calls, the updates of context, commands and
// title, and the live message delta), the status each status event sets,
// and the flush of a turn's text that has not become events yet. Every
// event is a JSON object whose keys the writer puts in byte order; the log
// adds `id`, `cursor` and `processed_at` when it numbers one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session/tool_calls.hpp"
#include "agent/session/turn_state.hpp"

namespace radu::agent {

// The longest text kept whole in an event; longer ones are cut (cut_text).
inline constexpr std::size_t kEventTextLimit = 65536;

// `text` when it is at most kEventTextLimit bytes long; otherwise its longest
// prefix of at most that many bytes ending on a character boundary, followed
// by "\n[truncated]".
std::string cut_text(std::string_view text);

// {"text": text, "type": "text"}.
nlohmann::json text_block(std::string text);

// {"stage": stage, "type": "session.status_preparing"}; stage is
// "launching", "loading" or "ready".
nlohmann::json preparing_event(std::string_view stage);

// {"type": "session.status_running"}: a turn has started, or the agent goes
// on after a tool confirmation.
nlohmann::json running_event();

// {"acp_stop_reason": stop, "stop_reason": {"type": "interrupted" when stop
// is "cancelled", else "end_turn"}, "type": "session.status_idle"}.
nlohmann::json turn_end_event(std::string_view stop_reason);

// {"stop_reason": {"type": "end_turn"}, "type": "session.status_idle"}: a
// turn that failed, without the agent's stop reason.
nlohmann::json turn_failed_event();

// {"stop_reason": {"type": "retries_exhausted"}, "type":
// "session.status_idle"}: the adapter has gone.
nlohmann::json adapter_gone_event();

// {"stop_reason": {"event_ids": [tool_use_id], "type": "requires_action"},
// "type": "session.status_idle"}: the agent waits for a decision on the
// tool call.
nlohmann::json requires_action_event(const std::string& tool_use_id);

// {"reason": reason, "type": "session.status_terminated"}.
nlohmann::json terminated_event(std::string_view reason);

// {"error": {"message", "retry_status": {"type": "terminal"}, "type":
// "unknown_error"}, "type": "session.error"}.
nlohmann::json error_event(std::string_view message);

// The status a status event sets ("idle", "running" or "terminated"), or
// nullptr for every other event.
const char* status_set_by(const nlohmann::json& event);

// The type of a complete agent message's event.
inline constexpr std::string_view kAgentMessage = "agent.message";

// {"content": [text_block(text)], "message_id" (when not empty), "type":
// "agent.message"}, the text moved out of `message`.
nlohmann::json agent_message_event(PendingText& message);

// {"content": [text_block(cut_text(text))], "type": "agent.thinking"}.
nlohmann::json agent_thinking_event(PendingText& thought);

// Takes `slot`, leaving it empty, and adds the event `build` makes of it to
// `events` when it has text.
void take_pending_text(std::optional<PendingText>& slot, nlohmann::json (*build)(PendingText&),
                       std::vector<nlohmann::json>& events);

// Takes the turn's pending message and then its pending thought, leaving
// both empty, and answers the agent.message event (when the message has
// text) followed by the agent.thinking event (when the thought has text).
// The caller holds the session lock and appends the result.
std::vector<nlohmann::json> collect_turn_messages(TurnAccumulator& turn);

// {"evaluated_permission": permission, "id": id, "input", "name", "type":
// "agent.tool_use"} with the record's title (cut), kind and locations when
// it has them. `permission` is "allow" or "ask".
nlohmann::json tool_use_event(const std::string& id, const ToolCallRecord& record,
                              std::string_view permission);

// {"content": content, "is_error": true (only when failed), "tool_use_id":
// id, "type": "agent.tool_result"}.
nlohmann::json tool_result_event(const std::string& id, nlohmann::json content, bool failed);

// {"size": size, "type": "session.context_updated", "used": used}.
nlohmann::json context_updated_event(std::uint64_t size, std::uint64_t used);

// {"commands": commands, "type": "session.commands_updated"}.
nlohmann::json commands_updated_event(nlohmann::json commands);

// {"title": cut_text(title), "type": "session.title_updated"}.
nlohmann::json title_updated_event(std::string_view title);

// {"message_id", "text", "type": "session.message_delta"}: agent text as it
// streams in, sent live on the tunnel and never numbered.
nlohmann::json message_delta_event(std::string_view message_id, std::string_view text);

}  // namespace radu::agent
