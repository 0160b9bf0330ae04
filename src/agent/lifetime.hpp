// A session's life from live to ended to cleared: the one-time end of a
// session (pending permission
// requests cancelled, the terminated event, waiting requests released, the
// adapter stopped), the idle watcher that ends a forgotten session and
// clears it after the retention, the removal from the manager together with
// the session's ledger file, the platform's acknowledgements, which clear an
// ended session once every one of its events is acknowledged, and the hooks
// that learn of every session cleared from a manager (so that state kept
// elsewhere under the session's id, such as the tunnel's acknowledged
// cursors, goes with it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/manager.hpp"

namespace radu::agent {

// Called after a session was taken out of `manager`'s map, with no lock of
// the manager or the session held. Hooks run on the thread that cleared the
// session and must not register or drop hooks themselves.
using SessionRemovedHook =
    std::function<void(const SessionManager& manager, const std::string& id)>;

// Keeps a hook registered while it lives; dropping it unregisters the hook
// (a call already running may still finish).
class SessionRemovedSubscription {
 public:
  SessionRemovedSubscription() = default;
  SessionRemovedSubscription(SessionRemovedSubscription&&) noexcept = default;
  SessionRemovedSubscription& operator=(SessionRemovedSubscription&&) noexcept;
  SessionRemovedSubscription(const SessionRemovedSubscription&) = delete;
  SessionRemovedSubscription& operator=(const SessionRemovedSubscription&) = delete;
  ~SessionRemovedSubscription();

 private:
  friend SessionRemovedSubscription on_session_removed(SessionRemovedHook hook);
  explicit SessionRemovedSubscription(std::uint64_t id) : id_(id) {}
  void release() noexcept;
  std::uint64_t id_ = 0;  // 0: registers nothing
};

// Registers `hook` for every session cleared from any manager of the
// process, for as long as the answer lives.
[[nodiscard]] SessionRemovedSubscription on_session_removed(SessionRemovedHook hook);

// Runs every registered hook for `id`; whoever takes a session out of the
// map for good calls it once the map lock is released.
void notify_session_removed(const SessionManager& manager, const std::string& id);

// Ends `session` once; later calls do nothing. Under the session lock
// (SessionState::end): sets `ended`, with a reason appends the running
// turn's unfinished messages and {"reason": reason, "type":
// "session.status_terminated"} in the same lock scope (status
// "terminated"), and answers every pending permission request {"outcome":
// {"outcome": "cancelled"}}. Without a reason nothing is appended. Then, with no lock held,
// releases the session's waiting ACP requests, closes the adapter's standard input once those
// answers are written, and raises its stop signal (which stops the adapter).
// The caller holds no lock of the session.
void end_session(Session& session, std::optional<std::string> reason);

// Starts the session's idle watcher on `executor` and returns at once. Every
// idle_timeout / 4 (at least 10 ms, at most 30 s) it ends a session that is
// not busy (a turn running with no permission request pending) and whose
// last activity lies at least idle_timeout back, with "idle_timeout"; once
// it sees the session ended, it waits ended_retention and removes the
// session. Timings come from the manager's configuration.
void spawn_idle_watcher(boost::asio::any_io_executor executor,
                        std::shared_ptr<SessionManager> manager, std::shared_ptr<Session> session);

// The period of the idle watcher for `idle_timeout`.
std::chrono::steady_clock::duration idle_check_period(
    std::chrono::steady_clock::duration idle_timeout);

// Raises the stop signal of every session of the process whose idle watcher
// runs (every created or restored session not yet cleared), so that their
// lifecycle tasks stop the adapters and their process groups. Answers how
// many it raised. For a process that is about to end.
std::size_t stop_all_sessions();

// Whether every session of the process whose idle watcher runs has ended,
// its end's events appended (an adapter's end records them as the session
// ends). A process that stopped its sessions waits for this before it writes
// the ledger a last time.
bool all_sessions_ended();

// Takes `session_id` out of the manager's map (if there), deletes the
// session's ledger file whether or not it was there, then runs the removal
// hooks. Never fails. The caller holds no lock.
void remove_session(SessionManager& manager, const std::string& session_id);

// Records the platform's acknowledgement of `session_id`'s events up to
// `cursor`: the session's acknowledged cursor becomes the larger of its value
// and `cursor`. When the session has ended and every event is acknowledged,
// the session is cleared (remove_session): true. Only the
// map is consulted (never the ledger); an unknown id gives false.
bool ack_session(SessionManager& manager, const std::string& session_id, std::uint64_t cursor);

}  // namespace radu::agent
