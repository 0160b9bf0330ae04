// Prompt turns and steering of a session. A turn waits for the session's
// start, honours an interrupt that came before it could prompt, fetches the
// message's attachments, sends `session/prompt` and closes with the agent's
// last text and a `session.status_idle` event. Steering hands a further
// message to the running turn through `_session/steering` and starts a fresh
// turn itself when the agent answers that no turn runs any more. Both tasks
// are detached tasks holding the session; nothing is appended once the
// session has ended.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/manager.hpp"
#include "rt/time.hpp"

namespace radu::agent {

struct TurnTiming {
  // How long a `_session/steering` request may wait for its answer.
  rt::Duration steering_deadline = std::chrono::seconds(120);
};

// Runs one turn of `session` with the ACP `blocks` (which may still carry
// fetch markers). The session's turn-running flag is already set; the turn
// clears it on every way out.
boost::asio::awaitable<void> turn_task(std::shared_ptr<Session> session,
                                       std::vector<nlohmann::json> blocks);

// Delivers `blocks` into the running turn; on "promptRequired" runs a new
// turn with them in this same task when none runs.
boost::asio::awaitable<void> steer_task(std::shared_ptr<Session> session,
                                        std::vector<nlohmann::json> blocks, TurnTiming timing = {});

// Starts turn_task / steer_task detached on `session`'s executor (the
// caller's), logging anything that escapes.
void spawn_turn(boost::asio::any_io_executor executor, std::shared_ptr<Session> session,
                std::vector<nlohmann::json> blocks);
void spawn_steering(boost::asio::any_io_executor executor, std::shared_ptr<Session> session,
                    std::vector<nlohmann::json> blocks, TurnTiming timing = {});

}  // namespace radu::agent
