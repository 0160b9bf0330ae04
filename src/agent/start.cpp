/*
 * Runs a session's start as one detached coroutine. start_steps sends initialize, then
 * session/resume or session/new, then session/set_mode, each awaited in turn with the same
 * per-request deadline, and returns the first failure as text. session_start_task logs the
 * outcome. On success it appends the ready stage and sets the start-state watch to 1. On failure
 * it stops the turn and appends an error event unless the session had already ended, then sets the
 * watch to 2 and ends the session.
 */
#include "agent/start.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/acp.hpp"
#include "agent/session/event_shapes.hpp"
#include "agent/session/event_log.hpp"
#include "agent/session/events.hpp"
#include "agent/lifetime.hpp"
#include "agent/translate.hpp"
#include "agent/session/turn_state.hpp"
#include "base/log.hpp"
#include "rt/detached.hpp"

namespace radu::agent {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// The steps' outcome: nothing on success, else the error text.
using StepError = std::optional<std::string>;

// Only the boolean true at `_meta`.`steering`.`supported` counts.
bool steering_from(const json& answer) {
  if (!answer.is_object()) return false;
  auto meta = answer.find("_meta");
  if (meta == answer.end() || !meta->is_object()) return false;
  auto steering = meta->find("steering");
  if (steering == meta->end() || !steering->is_object()) return false;
  auto supported = steering->find("supported");
  // A string "true" or a number 1 counts as unsupported.
  return supported != steering->end() && supported->is_boolean() && supported->get<bool>();
}

void append_one(Session& session, json event) {
  // This takes the session lock itself, so its callers must not already hold it.
  std::lock_guard guard(session.lock);
  std::vector<json> events;
  events.push_back(std::move(event));
  append_events(session, session.state, std::move(events));
}

asio::awaitable<StepError> start_steps(std::shared_ptr<Session> session, json launch_settings,
                                       std::optional<std::string> resume_id, bool explicit_resume,
                                       rt::Duration deadline) {
  std::shared_ptr<AcpConnection> acp = session->acp;
  if (!acp) co_return std::string("initialize failed: ") + std::string(kAgentProcessEnded);

  AcpReply init = co_await acp_request(acp, "initialize", initialize_params(), deadline);
  if (!init) co_return "initialize failed: " + init.error();
  session->steering_supported.store(steering_from(*init), std::memory_order_release);

  append_one(*session, preparing_event("loading"));

  std::optional<std::string> agent_id;
  if (resume_id) {
    // A non-object launch_settings is replaced by an empty object so that sessionId can be added;
    // session/new below still gets launch_settings as it came.
    json params = launch_settings.is_object() ? launch_settings : json::object();
    params["sessionId"] = *resume_id;
    AcpReply resumed = co_await acp_request(acp, "session/resume", std::move(params), deadline);
    if (resumed) {
      agent_id = *resume_id;
    } else if (explicit_resume) {
      co_return "session/resume failed: " + resumed.error();
    } else {
      log::warn(log::target::agent,
                "session/resume failed, starting a new Claude Code session: " + resumed.error(),
                {{"session", session->id}});
    }
  }
  if (!agent_id) {
    AcpReply created = co_await acp_request(acp, "session/new", launch_settings, deadline);
    if (!created) co_return "session/new failed: " + created.error();
    const json& answer = *created;
    // find is called only on an object; for anything else the iterator is end(), and the check
    // below rejects the answer.
    auto id = answer.is_object() ? answer.find("sessionId") : answer.end();
    if (!answer.is_object() || id == answer.end() || !id->is_string())
      co_return std::string("session/new returned no sessionId");
    agent_id = id->get<std::string>();
  }
  // The id is recorded before set_mode, so it is kept even if that last request fails.
  session->set_agent_session_id(*agent_id);

  // Both paths send set_mode, so a resumed agent session also gets this session's permission mode.
  json mode{{"modeId", session->permission_mode}, {"sessionId", *agent_id}};
  AcpReply set = co_await acp_request(acp, "session/set_mode", std::move(mode), deadline);
  if (!set) co_return "session/set_mode failed: " + set.error();
  co_return std::nullopt;
}

// Sets the start-state watch to failed unless the start reached its end:
// a cancelled or throwing start still leaves the watch, so that a turn
// waiting on it goes on.
struct StartStateGuard {
  Session& session;
  bool settled = false;
  ~StartStateGuard() {
    if (!settled) session.start_state.set(2);
  }
};

}  // namespace

asio::awaitable<void> session_start_task(std::shared_ptr<Session> session, json launch_settings,
                                         std::optional<std::string> resume_id, bool explicit_resume,
                                         std::optional<StartTiming> timing) {
  const auto started = std::chrono::steady_clock::now();
  // The guard is made before the first co_await, so any later exit, whether by throw or by
  // cancellation, leaves the watch at 2 unless settled is set.
  StartStateGuard guard{*session};
  const StartTiming use = timing ? *timing : StartTiming{};

  StepError error = co_await start_steps(session, std::move(launch_settings), std::move(resume_id),
                                         explicit_resume, use.request_deadline);

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::info(log::target::agent, "session start",
            {{"cwd", session->cwd}, {"elapsed_ms", elapsed_ms}, {"ok", !error.has_value()}});

  if (!error) {
    // The ready event is appended before the watch turns to 1, so a turn woken by the watch
    // already finds it in the log.
    append_one(*session, preparing_event("ready"));
    guard.settled = true;
    session->start_state.set(1);
    co_return;
  }

  log::warn(log::target::agent, "session start failed: " + *error, {{"cwd", session->cwd}});
  {
    std::lock_guard lock(session->lock);
    SessionState& state = session->state;
    // A session that ended meanwhile gets no error event, and its turn is left alone.
    if (!state.events.ended()) {
      state.turn.stop();
      std::vector<json> events;
      events.push_back(error_event("the local agent did not start: " + *error));
      append_events(*session, state, std::move(events));
    }
  }
  guard.settled = true;
  // The watch is set to 2 before end_session, so a turn waiting on it goes on while the session
  // ends.
  session->start_state.set(2);
  end_session(*session, std::string("start_failed"));
}

void spawn_session_start(asio::any_io_executor executor, std::shared_ptr<Session> session,
                         json launch_settings, std::optional<std::string> resume_id,
                         bool explicit_resume, std::optional<StartTiming> timing) {
  rt::start_detached(executor,
                     session_start_task(std::move(session), std::move(launch_settings),
                                        std::move(resume_id), explicit_resume, timing),
                     "the session start failed");
}

}  // namespace radu::agent
