#include "agent/lifetime.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace radu::agent {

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

// Takes the session out of the map and tells the hooks; the ledger file of
// a ledgered session is the business of the removal that owns the ledger.
void clear_session(SessionManager& manager, const std::string& id) {
  std::shared_ptr<Session> dropped = manager.erase_session(id);
  notify_session_removed(manager, id);
}

}  // namespace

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
    SessionState& state = session->state;
    state.acked_cursor = std::max(state.acked_cursor, cursor);
    // Every event, the last one (next_seq - 1) included, is acknowledged.
    cleared = state.ended && state.acked_cursor >= state.next_seq - 1;
  }
  if (cleared) clear_session(manager, session_id);
  return cleared;
}

}  // namespace radu::agent
