// What a session makes of its adapter's output: each line the adapter
// writes (handle_adapter_line) routes answers to the requests waiting for
// them, turns the agent's `session/update` notifications into session events
// (messages and thoughts grouped by message id, tool calls and their results,
// context usage, commands, title) and live text on the session's live
// channel, records the agent's permission requests as pending confirmations,
// and refuses every other agent request. The events' shapes come from
// agent/session/event_shapes.
//
// Malformed input never fails anything here: missing or ill-typed fields give
// defaults or no event. JSON is only walked with find/is_* checks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/session/manager.hpp"
#include "agent/session/tool_calls.hpp"
#include "agent/session/turn_state.hpp"
#include "base/json_read.hpp"

namespace radu::agent {

// The most text a pending agent message (or thought) gathers from its
// chunks before it becomes an event: at the bound, the text pending so far
// is appended as its event (a part of the message, under its message id)
// and the chunks that follow gather a new part. Far above any real message
// (a long answer is some tens of KiB), so only an adapter that streams one
// message without end ever meets it; without it, that text would be held
// in memory and never shown.
inline constexpr std::size_t kMaxPendingText = std::size_t{8} << 20;

// The name of a tool call: the text at /_meta/claudeCode/toolName, else
// `name`, else `title` (the first of them that is text, even empty), else
// "tool".
std::string tool_name(const nlohmann::json& update);

// Merges a tool call update (or the tool call of a permission request) into
// its record: input, title, kind, locations and diffs, each only when the
// update carries a usable value.
void merge_tool_update(ToolCallRecord& record, const nlohmann::json& update);

// The agent.tool_use event of the tool call `id`, once: marks the record
// announced and answers the event, or answers nullopt when it was announced
// already. `permission` is "allow" or "ask".
std::optional<nlohmann::json> announce_tool_use(const std::string& id, ToolCallRecord& record,
                                                std::string_view permission);

// The events of one update (the value of `update` in the params of
// `session/update`), changing the turn accumulator and the tool-call table
// of `state` as it goes. Any update that is not an object with a text
// `sessionUpdate`, or of a kind not translated, gives no events.
std::vector<nlohmann::json> update_events(SessionState& state, const nlohmann::json& update);

// Translates one `session/update` notification's params, checked text,
// into `session`: under the session lock, appends the update's events and
// then, for an agent message chunk with a message id and text, sends that
// text on the live channel. Params that are not an object with `update`
// change nothing.
void translate_update(Session& session, const json::RawValue& params);

// The results answering a permission request.
nlohmann::json cancelled_outcome();  // {"outcome":{"outcome":"cancelled"}}
nlohmann::json selected_outcome(
    std::string option_id);  // {"outcome":{"optionId","outcome":"selected"}}

// The events of a permission request for `tool_call` (an object with a text
// `toolCallId`): the turn's unfinished message events, the tool call's
// agent.tool_use with "ask" unless it was announced, and the
// session.status_idle that says the agent waits for a decision. Creates or
// updates the tool call's record.
std::vector<nlohmann::json> permission_events(SessionState& state, const nlohmann::json& tool_call);

// Queues the result `result` for the agent's request `request_id`.
using AnswerAgent = std::function<void(const nlohmann::json& request_id, nlohmann::json result)>;

// Handles one `session/request_permission` request: a tool call without a
// text `toolCallId` is answered cancelled at once; on an ended session
// nothing happens (no answer either); otherwise, under the session lock, the
// request becomes the pending confirmation of its tool call (an earlier one
// for the same id is answered cancelled) and its events are appended.
void handle_permission_request(Session& session, const nlohmann::json& request_id,
                               const nlohmann::json& params, const AnswerAgent& answer);

// Does what the session reader does with one line of the adapter's output:
// classifies it; hands a response to the request waiting for it; records a
// `session/request_permission` request and answers any other request
// "method not found"; translates a `session/update` notification whose
// params hold `update`; ignores everything else. Answers and responses go
// through `session.acp` and are dropped when the session has none.
void handle_adapter_line(Session& session, std::string_view line);

}  // namespace radu::agent
