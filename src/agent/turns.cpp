/*
 * Carries a user message to the agent: spawn_turn and spawn_steering start detached coroutines,
 * and steer_task either hands its blocks to the running prompt or continues into turn_task itself.
 * Turn state, confirmations and the event log change only under session->lock, while the start
 * wait, the attachment fetches and the ACP requests run with that lock released.
 */
#include "agent/turns.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent/acp.hpp"
#include "agent/attachments.hpp"
#include "agent/session/event_shapes.hpp"
#include "rt/detached.hpp"

namespace radu::agent {

namespace {

using nlohmann::json;

// Prefix of the error event when resolve_attachments fails; the resolver's own message follows it.
constexpr std::string_view kAttachmentFailed = "an attachment could not be read: ";

json prompt_params(const Session& session, std::vector<json> blocks) {
  return json{{"prompt", std::move(blocks)}, {"sessionId", session.agent_session_id()}};
}

}  // namespace

boost::asio::awaitable<void> turn_task(std::shared_ptr<Session> session, std::vector<json> blocks) {
  // 1. The agent must be ready; a failed start has reported itself.
  auto started = co_await session->start_state.wait_until([](int state) { return state != 0; });
  // State 0 is pending, so the wait resumes on the first other value; only 1 lets the turn prompt,
  // and an empty result counts as a failed start.
  if (!started || *started != 1) {
    std::lock_guard lock(session->lock);
    session->state.turn.abandon();
    co_return;
  }

  // 2./3. An interrupt that came while the turn waited ends it here;
  // otherwise the turn enters its prompt phase, where interrupts go to the
  // agent at once.
  {
    std::lock_guard lock(session->lock);
    TurnState& turn = session->state.turn;
    // An interrupt recorded before the prompt phase is consumed here and closes the turn as
    // cancelled without any prompt.
    if (turn.take_interrupt()) {
      std::vector<json> tail;
      tail.push_back(turn_end_event("cancelled"));
      session->state.close_turn(std::move(tail));
      co_return;
    }
    // From here on an interrupt reaches the agent as session/cancel, so the prompt below is the
    // one it stops.
    turn.enter_prompt_phase();
  }

  // 4. Attachments.
  auto resolved = co_await resolve_attachments(std::move(blocks));
  if (!resolved) {
    std::lock_guard lock(session->lock);
    session->state.turn.finish();
    std::vector<json> tail;
    tail.push_back(error_event(std::string(kAttachmentFailed) + resolved.error()));
    tail.push_back(turn_failed_event());
    session->state.close_turn(std::move(tail));
    co_return;
  }

  // 5. The prompt, without a deadline: a turn may run for as long as the
  // agent works.
  json params = prompt_params(*session, std::move(*resolved));
  AcpReply reply =
      co_await acp_request(session->acp, "session/prompt", std::move(params), std::nullopt);

  // 6.-9.
  std::lock_guard lock(session->lock);
  SessionState& state = session->state;
  // The turn is finished before the ended check, so a session that ended during the prompt still
  // has its running flag cleared.
  state.turn.finish();
  if (state.events.ended()) co_return;
  std::vector<json> tail;
  if (!reply) {
    tail.push_back(error_event("session/prompt failed: " + reply.error()));
    tail.push_back(turn_failed_event());
  } else {
    // An object reply without a text stopReason ends as "end_turn"; a reply of
    // {"stopReason":"cancelled"} gives turn_end_event("cancelled").
    std::string stop = "end_turn";
    if (reply->is_object()) {
      auto reason = reply->find("stopReason");
      if (reason != reply->end() && reason->is_string()) stop = reason->get<std::string>();
    }
    tail.push_back(turn_end_event(stop));
  }
  // Permission requests the agent left open belong to the finished turn.
  state.confirmations.clear();
  state.close_turn(std::move(tail));
}

boost::asio::awaitable<void> steer_task(std::shared_ptr<Session> session, std::vector<json> blocks,
                                        TurnTiming timing) {
  auto resolved = co_await resolve_attachments(std::move(blocks));
  // Steering failures only add an error event: they do not close the running turn.
  if (!resolved) {
    std::lock_guard lock(session->lock);
    if (!session->state.events.ended())
      append_events(*session, session->state,
                    {error_event(std::string(kAttachmentFailed) + resolved.error())});
    co_return;
  }

  // The resolved blocks are copied, not moved, because a promptRequired answer runs turn_task with
  // them afterwards.
  json params = prompt_params(*session, *resolved);
  params["_meta"] = json{{"steering", {{"idleBehavior", "promptRequired"}}}};
  AcpReply reply = co_await acp_request(session->acp, "_session/steering", std::move(params),
                                        timing.steering_deadline);
  if (!reply) {
    std::lock_guard lock(session->lock);
    if (!session->state.events.ended())
      append_events(*session, session->state, {error_event("steering failed: " + reply.error())});
    co_return;
  }

  // Anything but a string outcome of exactly "promptRequired" means the running turn took the
  // message.
  const bool prompt_required = reply->is_object() && reply->contains("outcome") &&
                               (*reply)["outcome"].is_string() &&
                               (*reply)["outcome"] == "promptRequired";
  if (!prompt_required) co_return;  // taken into the running turn

  {
    std::lock_guard lock(session->lock);
    // A turn that started meanwhile (or the session's end) drops the message.
    if (!session->state.begin_turn()) co_return;
  }
  // begin_turn above set the turn flag that turn_task expects, and the new turn runs in this same
  // task.
  co_await turn_task(std::move(session), std::move(*resolved));
}

void spawn_turn(boost::asio::any_io_executor executor, std::shared_ptr<Session> session,
                std::vector<json> blocks) {
  rt::start_detached(executor, turn_task(std::move(session), std::move(blocks)),
                     "a session turn failed");
}

void spawn_steering(boost::asio::any_io_executor executor, std::shared_ptr<Session> session,
                    std::vector<json> blocks, TurnTiming timing) {
  rt::start_detached(executor, steer_task(std::move(session), std::move(blocks), timing),
                     "a steering request failed");
}

}  // namespace radu::agent
