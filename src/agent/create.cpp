/*
 * Creates a session step by step and answers an ApiError at the first refusal: caps, permission
 * mode, working directory, read access, then the adapter process and a session id. Only after all
 * of these does it build the Session from the manager's configuration and collaborators. It then
 * starts the adapter's tasks, records a "launching" preparing event, registers the session, and
 * starts its idle watcher and the settings launch. CreatedSession undoes that registration when
 * the answer never reached the client.
 */
#include "agent/create.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent/access.hpp"
#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/session/event_shapes.hpp"
#include "agent/session/events.hpp"
#include "agent/launch_settings.hpp"
#include "agent/lifetime.hpp"
#include "agent/policy.hpp"
#include "agent/start.hpp"
#include "base/log.hpp"

namespace radu::agent {

namespace asio = boost::asio;
using json = nlohmann::json;

CreatedSession::~CreatedSession() {
  // Null once delivered() has run: the answer reached the client, so the session is kept.
  if (!manager_) return;
  // A destructor is implicitly noexcept, so anything thrown here must be caught or the process
  // terminates.
  try {
    // The session may already have left the manager; the removal is attempted either way.
    if (std::shared_ptr<Session> session = manager_->find_session(id_))
      end_session(*session, std::nullopt);
    remove_session(*manager_, id_);
    log::info(log::target::agent,
              "a created session was ended: its answer did not reach the client",
              {{"session", id_}});
  } catch (...) {
    // Nothing sensible is left to do when ending it fails.
  }
}

asio::awaitable<ApiResult<json>> create_session(std::shared_ptr<SessionManager> manager,
                                                std::optional<std::string> cwd,
                                                std::optional<std::string> permission_mode,
                                                std::optional<std::string> system,
                                                std::optional<std::string> resume) {
  // The token holds a place among the creations in flight until this
  // function returns, whichever way it returns.
  ApiResult<CreationToken> token = check_caps(manager);
  // The caps refuse before any other check runs, so nothing has been spawned yet.
  if (!token) co_return std::unexpected(std::move(token.error()));
  const AgentConfig& config = manager->config();

  Result<std::string> mode = check_permission_mode(permission_mode, config.allow_bypass);
  if (!mode) co_return std::unexpected(ApiError::invalid_request(mode.error().render()));
  // An absent cwd is passed as empty text; check_cwd decides what that means against the
  // registered dirs.
  Result<std::string> checked = check_cwd(config.dirs, cwd.value_or(std::string()));
  if (!checked) co_return std::unexpected(ApiError::invalid_request(checked.error().render()));
  const std::string& dir = *checked;

  {
    auto probe = check_directory_access(
        dir,
        [] {
          const char* home = std::getenv("HOME");
          return home ? std::optional<std::string>(home) : std::nullopt;
        }(),
        manager->timing().probe);
    std::optional<ApiError> refused = co_await std::move(probe);
    if (refused) co_return std::unexpected(std::move(*refused));
  }

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<AdapterHandles> spawned = spawn_adapter(executor, config, dir);
  if (!spawned) {
    const std::string message = "could not start the adapter: " + spawned.error().render();
    log::warn(log::target::agent, message, {{"cwd", dir}});
    co_return std::unexpected(ApiError::api(message));
  }
  AdapterHandles handles = std::move(*spawned);

  // The id is made after the spawn, so if it fails, the adapter that is already running must be
  // stopped.
  Result<std::string> id = new_session_id();
  if (!id) {
    // Nothing was registered yet: only the adapter and its group to stop.
    const std::optional<pid_t> pgid = handles.child.pid();
    co_await stop_adapter(pgid, handles.child);
    co_return std::unexpected(ApiError::api("could not make a session id: " + id.error().render()));
  }

  SessionInit init;
  init.id = *id;
  init.cwd = dir;
  init.system = system.value_or(std::string());
  init.created_at = utc_timestamp();
  init.ledger_root = config.ledger_root;
  init.permission_mode = *mode;
  init.retained_events = config.retained_events;
  init.ledger_writer = manager->collaborators().ledger_writer;
  auto session = std::make_shared<Session>(std::move(init));
  session->acp = std::make_shared<AcpConnection>(std::move(handles.writer));

  start_adapter_tasks(session, std::move(handles.child), std::move(handles.output));
  {
    // The preparing event is appended under the session's lock before insert_session, so the
    // session already holds it when it enters the manager.
    std::lock_guard guard(session->lock);
    std::vector<json> events;
    events.push_back(preparing_event("launching"));
    append_events(*session, session->state, std::move(events));
  }
  manager->insert_session(session);
  spawn_idle_watcher(executor, manager, session);
  // resume goes both as the value and as whether one was given.
  launch_settings(executor, config, manager->timing().start, session, dir, resume,
                  resume.has_value(), session->system);

  // launch_settings is not awaited, so the view is taken as the session stands right after the
  // launch was begun.
  json view = session_view(*session);
  co_return view;
}

}  // namespace radu::agent
