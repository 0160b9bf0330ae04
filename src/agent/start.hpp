// The start of a session's local agent: `initialize`, then a resumed or new
// agent session, then its permission mode, each as one ACP request with a
// deadline. The outcome shows as stage events ("loading", "ready"), a log
// line, the session's agent session id and its start-state watch; a failed
// start ends the session with "start_failed".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/access.hpp"
#include "agent/session/manager.hpp"
#include "agent/timing.hpp"
#include "rt/time.hpp"

namespace radu::agent {

// The start task of one session start. `launch_settings` is the params
// object of `session/new` (and, with "sessionId" added, of
// `session/resume`). `timing` is the session manager's start timing (the
// production one when none is given). With `resume_id` it first tries `session/resume`; a
// refusal fails the start when `explicit_resume`, else it falls back to
// `session/new` with a warning. Sets the session's start-state watch to 1
// (ready) or 2 (failed) on every way out, cancellation included.
boost::asio::awaitable<void> session_start_task(std::shared_ptr<Session> session,
                                                nlohmann::json launch_settings,
                                                std::optional<std::string> resume_id,
                                                bool explicit_resume,
                                                std::optional<StartTiming> timing = std::nullopt);

// Runs session_start_task detached on `executor` and returns at once.
void spawn_session_start(boost::asio::any_io_executor executor, std::shared_ptr<Session> session,
                         nlohmann::json launch_settings, std::optional<std::string> resume_id,
                         bool explicit_resume, std::optional<StartTiming> timing = std::nullopt);

}  // namespace radu::agent
