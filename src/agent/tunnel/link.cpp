/*
 * Keeps each session's acknowledged cursor, with each operation under one mutex, and drops an
 * entry when the manager it was created for removes that session; destroying a link aborts every
 * pump still stored in it.
 */
#include "agent/tunnel/link.hpp"

#include <algorithm>

namespace radu::agent::tunnel {

// ---- AckedCursors -----------------------------------------------------------------

std::shared_ptr<AckedCursors> AckedCursors::create(const std::shared_ptr<SessionManager>& manager) {
  auto cursors = std::make_shared<AckedCursors>();
  // A weak pointer, so the subscription never keeps the cursors alive; once they are gone, the
  // callback does nothing.
  std::weak_ptr<AckedCursors> weak = cursors;
  const SessionManager* owner = manager.get();
  cursors->removed_ =
      on_session_removed([weak, owner](const SessionManager& from, const std::string& id) {
        // Removals announced by any other manager are ignored.
        if (&from != owner) return;
        if (auto alive = weak.lock()) alive->erase(id);
      });
  return cursors;
}

std::optional<std::uint64_t> AckedCursors::get(const std::string& session) const {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(session);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

void AckedCursors::raise_to(const std::string& session, std::uint64_t cursor) {
  std::lock_guard lock(mutex_);
  // An absent entry is inserted as 0, so the maximum never lowers a stored cursor.
  auto& entry = cursors_[session];
  entry = std::max(entry, cursor);
}

void AckedCursors::set(const std::string& session, std::optional<std::uint64_t> cursor) {
  std::lock_guard lock(mutex_);
  if (cursor) cursors_[session] = *cursor;
  else cursors_.erase(session);
}

void AckedCursors::erase(const std::string& session) {
  std::lock_guard lock(mutex_);
  cursors_.erase(session);
}

std::map<std::string, std::uint64_t> AckedCursors::snapshot() const {
  std::lock_guard lock(mutex_);
  return cursors_;
}

// ---- TunnelLink -------------------------------------------------------------------

TunnelLink::~TunnelLink() {
  std::map<std::string, rt::TaskHandle> running;
  {
    std::lock_guard lock(pumps_mutex);
    // Taken out under the lock and aborted after it is released, so no abort runs while
    // pumps_mutex is held.
    running.swap(pumps);
  }
  for (auto& [session, task] : running) task.abort();
}

}  // namespace radu::agent::tunnel
