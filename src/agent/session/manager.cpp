/*
 * Implements the session map, the cap check, lookups and id making. Sessions sit in one map under
 * map_mutex_; insert, erase and find each hold it only for their own step. check_caps takes the
 * map mutex and then each session's lock in turn, keeping the map-then-session order.
 * lookup_or_restore tries the map first and then awaits the restore hook with no lock held. New
 * ids are 10 random bytes written as lowercase hex after "sesn_".
 */
#include "agent/session/manager.hpp"

#include "base/random.hpp"
#include "base/text.hpp"

namespace radu::agent {

SessionManager::SessionManager(AgentConfig config, RestoreHook restore, AgentTiming timing,
                               AgentCollaborators collaborators)
    : config_(std::move(config)),
      restore_(std::move(restore)),
      timing_(std::move(timing)),
      collaborators_(std::move(collaborators)) {}

std::shared_ptr<SessionManager> SessionManager::create(AgentConfig config, RestoreHook restore,
                                                       AgentTiming timing,
                                                       AgentCollaborators collaborators) {
  // A missing hook becomes one that yields nullptr, so lookup_or_restore can always call restore_
  // and fall through to not_found.
  if (!restore)
    restore = [](SessionManager&, std::string) -> boost::asio::awaitable<std::shared_ptr<Session>> {
      co_return nullptr;
    };
  return std::make_shared<SessionManager>(std::move(config), std::move(restore), std::move(timing),
                                          std::move(collaborators));
}

void SessionManager::insert_session(std::shared_ptr<Session> session) {
  // Declared ahead of the guard: locals are destroyed in reverse order, which is what puts the old
  // session's drop after the unlock.
  std::shared_ptr<Session> replaced;  // dropped after the lock is released
  std::lock_guard guard(map_mutex_);
  // operator[] makes an empty slot for a new id, so the exchange then hands back null.
  auto& slot = sessions_[session->id];
  replaced = std::exchange(slot, std::move(session));
}

std::shared_ptr<Session> SessionManager::erase_session(const std::string& id) {
  std::lock_guard guard(map_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // Moved out before erasing, so the caller gets the map's own share.
  std::shared_ptr<Session> out = std::move(it->second);
  sessions_.erase(it);
  return out;
}

std::shared_ptr<Session> SessionManager::find_session(const std::string& id) const {
  std::lock_guard guard(map_mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

CreationToken& CreationToken::operator=(CreationToken&& other) noexcept {
  // The place first, while the manager it counts in is still held.
  place_ = std::move(other.place_);
  manager_ = std::move(other.manager_);
  return *this;
}

ApiResult<CreationToken> check_caps(const std::shared_ptr<SessionManager>& manager) {
  std::uint64_t live = 0;
  std::uint64_t total = 0;
  {
    // Map first, then each session's lock on its own.
    std::lock_guard map_guard(manager->map_mutex_);
    // total counts ended sessions too; live counts only those whose event log has not ended.
    total = manager->sessions_.size();
    for (const auto& [id, session] : manager->sessions_) {
      std::lock_guard session_guard(session->lock);
      if (!session->state.events.ended()) ++live;
    }
  }
  // The place is taken before the comparison, so two concurrent creations
  // never both get the last one.
  std::uint64_t earlier = 0;
  rt::InFlightGuard place = manager->in_flight_.enter(&earlier);
  const AgentConfig& config = manager->config_;
  // For example, with max_live 4, three live sessions and one earlier creation in flight, 1 + 3 =
  // 4 reaches the cap and the request is refused.
  if (earlier + live >= config.max_live) {
    return std::unexpected(ApiError::conflict("this machine already runs " +
                                              std::to_string(config.max_live) +
                                              " live sessions (the cap)"));
  }
  // Ended sessions still count here until they are erased from the map.
  if (earlier + total >= config.max_total) {
    return std::unexpected(
        ApiError::conflict("this machine holds " + std::to_string(config.max_total) +
                           " sessions, live or ended and not yet cleared (the cap)"));
  }
  return CreationToken(manager, std::move(place));
}

boost::asio::awaitable<ApiResult<std::shared_ptr<Session>>> lookup_or_restore(
    std::shared_ptr<SessionManager> manager, std::string id) {
  // A map hit returns at once, with no wait on the hook.
  if (auto found = manager->find_session(id)) co_return found;
  // Every id the map does not hold is tried against the ledger, every time;
  // the map lock is not held while restoring.
  std::shared_ptr<Session> restored = co_await manager->restore_(*manager, id);
  if (restored) co_return restored;
  co_return std::unexpected(ApiError::not_found("session " + id + " not found"));
}

ApiResult<std::shared_ptr<Session>> session_lookup(SessionManager& manager, const std::string& id) {
  if (auto found = manager.find_session(id)) return found;
  return std::unexpected(ApiError::not_found("session " + id + " not found"));
}

std::vector<std::string> list_session_ids(const SessionManager& manager) {
  std::lock_guard guard(manager.map_mutex_);
  std::vector<std::string> ids;
  ids.reserve(manager.sessions_.size());
  for (const auto& [id, session] : manager.sessions_) ids.push_back(id);
  return ids;
}

std::string format_session_id(const std::array<unsigned char, 10>& bytes) {
  std::string id = "sesn_";
  // Each byte gives two hex digits, so the 10 bytes give 20 digits and the id is 25 characters
  // long.
  id +=
      text::lower_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return id;
}

Result<std::string> new_session_id() {
  std::array<unsigned char, 10> bytes{};
  // When the random source fails, the error goes up with added context and no id is made.
  if (auto filled = random::fill(bytes); !filled)
    return fail(std::move(filled.error()).context("cannot read random bytes"));
  return format_session_id(bytes);
}

}  // namespace radu::agent
