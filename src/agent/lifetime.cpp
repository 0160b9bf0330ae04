#include "agent/lifetime.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/acp.hpp"
#include "agent/ledger.hpp"
#include "agent/session/event_shapes.hpp"
#include "agent/session/events.hpp"
#include "agent/translate.hpp"
#include "rt/detached.hpp"
#include "rt/time.hpp"

namespace radu::agent {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

struct HookRegistry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<const SessionRemovedHook>> hooks;
};

HookRegistry& registry() {
  static HookRegistry instance;
  return instance;
}

// The sessions whose idle watcher runs, for stop_all_sessions.
struct WatchedSessions {
  std::mutex mutex;
  std::map<const Session*, std::weak_ptr<Session>> sessions;
};

WatchedSessions& watched() {
  static WatchedSessions instance;
  return instance;
}

// Keeps a session listed in watched() while the idle watcher runs.
class WatchedEntry {
 public:
  explicit WatchedEntry(const std::shared_ptr<Session>& session) : key_(session.get()) {
    std::lock_guard guard(watched().mutex);
    watched().sessions[key_] = session;
  }
  WatchedEntry(const WatchedEntry&) = delete;
  WatchedEntry& operator=(const WatchedEntry&) = delete;
  ~WatchedEntry() {
    std::lock_guard guard(watched().mutex);
    watched().sessions.erase(key_);
  }

 private:
  const Session* key_;
};

// What the idle watcher finds at one check.
enum class IdleCheck { ended, busy, idle_for };

// Whether the session has ended, is busy (a turn runs and nothing waits for
// a permission decision), or else how long it has been idle: zero when its
// last activity lies after `now`.
IdleCheck check_idle(Session& session, std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::duration& idle) {
  std::lock_guard guard(session.lock);
  const SessionState& state = session.state;
  if (state.events.ended()) return IdleCheck::ended;
  if (state.turn.running() && state.confirmations.empty()) return IdleCheck::busy;
  const auto last_activity = state.events.last_activity();
  idle = now > last_activity ? now - last_activity : std::chrono::steady_clock::duration::zero();
  return IdleCheck::idle_for;
}

asio::awaitable<void> idle_watcher(std::shared_ptr<SessionManager> manager,
                                   std::shared_ptr<Session> session) {
  WatchedEntry entry(session);
  const std::chrono::steady_clock::duration timeout = manager->config().idle_timeout;
  const std::chrono::steady_clock::duration period = idle_check_period(timeout);
  for (;;) {
    co_await rt::sleep(period);
    std::chrono::steady_clock::duration idle{};
    const IdleCheck check = check_idle(*session, std::chrono::steady_clock::now(), idle);
    if (check == IdleCheck::ended) break;
    if (check == IdleCheck::idle_for && idle >= timeout)
      end_session(*session, std::string("idle_timeout"));
  }
  co_await rt::sleep(manager->config().ended_retention);
  remove_session(*manager, session->id);
}

}  // namespace

void end_session(Session& session, std::optional<std::string> reason) {
  {
    std::lock_guard guard(session.lock);
    std::optional<std::vector<json>> closing;
    if (reason) closing.emplace().push_back(terminated_event(*reason));
    const std::optional<Confirmations::Map> waiting = session.state.end(std::move(closing));
    if (!waiting) return;
    // The agent still waits for these decisions; nobody will make them now.
    if (session.acp) {
      for (const auto& [tool_call_id, confirmation] : *waiting)
        answer_result(*session.acp, confirmation.request_id, cancelled_outcome());
    }
  }
  // Outside the session lock: the connection's pending-reply mutex is never
  // held together with it. The adapter's standard input closes once the
  // answers above are written: nothing more goes to an ended session's
  // adapter.
  if (session.acp) {
    fail_pending(*session.acp);
    close_input(*session.acp);
  }
  session.stop.raise();
}

std::chrono::steady_clock::duration idle_check_period(
    std::chrono::steady_clock::duration idle_timeout) {
  const std::chrono::steady_clock::duration low = std::chrono::milliseconds(10);
  const std::chrono::steady_clock::duration high = std::chrono::seconds(30);
  return std::clamp<std::chrono::steady_clock::duration>(idle_timeout / 4, low, high);
}

void spawn_idle_watcher(asio::any_io_executor executor, std::shared_ptr<SessionManager> manager,
                        std::shared_ptr<Session> session) {
  rt::start_detached(executor, idle_watcher(std::move(manager), std::move(session)),
                     "the idle watcher failed");
}

std::size_t stop_all_sessions() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard guard(watched().mutex);
    for (auto& [key, weak] : watched().sessions)
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
  }
  for (const auto& session : sessions) session->stop.raise();
  return sessions.size();
}

bool all_sessions_ended() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard guard(watched().mutex);
    for (auto& [key, weak] : watched().sessions)
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
  }
  for (const auto& session : sessions) {
    std::lock_guard guard(session->lock);
    if (!session->state.events.ended()) return false;
  }
  return true;
}

void remove_session(SessionManager& manager, const std::string& session_id) {
  std::shared_ptr<Session> dropped = manager.erase_session(session_id);
  // A session cleared while unknown to this process's map (a restore that
  // lost its race) still has its file to go.
  delete_ledger(manager, session_id);
  notify_session_removed(manager, session_id);
}

SessionRemovedSubscription& SessionRemovedSubscription::operator=(
    SessionRemovedSubscription&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SessionRemovedSubscription::~SessionRemovedSubscription() { release(); }

void SessionRemovedSubscription::release() noexcept {
  if (id_ == 0) return;
  HookRegistry& reg = registry();
  std::shared_ptr<const SessionRemovedHook> dropped;
  {
    std::lock_guard lock(reg.mutex);
    auto it = reg.hooks.find(id_);
    if (it != reg.hooks.end()) {
      dropped = std::move(it->second);
      reg.hooks.erase(it);
    }
  }
  id_ = 0;
}

SessionRemovedSubscription on_session_removed(SessionRemovedHook hook) {
  HookRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const std::uint64_t id = reg.next_id++;
  reg.hooks.emplace(id, std::make_shared<const SessionRemovedHook>(std::move(hook)));
  return SessionRemovedSubscription(id);
}

void notify_session_removed(const SessionManager& manager, const std::string& id) {
  // The hooks run without the registry's lock, on copies, so that a hook may
  // take locks of its own.
  std::vector<std::shared_ptr<const SessionRemovedHook>> hooks;
  {
    HookRegistry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto& [key, hook] : reg.hooks) hooks.push_back(hook);
  }
  for (const auto& hook : hooks)
    if (*hook) (*hook)(manager, id);
}

bool ack_session(SessionManager& manager, const std::string& session_id, std::uint64_t cursor) {
  std::shared_ptr<Session> session = manager.find_session(session_id);
  if (!session) return false;
  bool cleared = false;
  {
    std::lock_guard guard(session->lock);
    EventLog& log = session->state.events;
    const std::uint64_t acked = log.acknowledge(cursor);
    // Every event, the last one (next_seq - 1) included, is acknowledged.
    cleared = log.ended() && delivered_all(acked, log.next_seq());
  }
  if (cleared) remove_session(manager, session_id);
  return cleared;
}

}  // namespace radu::agent
