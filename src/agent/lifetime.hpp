// The last stage of a session's life: the platform's acknowledgements, which
// clear an ended session once every one of its events is acknowledged, and
// the hooks that learn of every session cleared from a manager (so that
// state kept elsewhere under the session's id, such as the tunnel's
// acknowledged cursors, goes with it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/manager.hpp"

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

// Records the platform's acknowledgement of `session_id`'s events up to
// `cursor`: the session's acknowledged cursor becomes the larger of its value
// and `cursor`. When the session has ended and every event is acknowledged,
// the session is cleared from the map (and the hooks run): true. Only the
// map is consulted (never the ledger); an unknown id gives false.
bool ack_session(SessionManager& manager, const std::string& session_id, std::uint64_t cursor);

}  // namespace radu::agent
