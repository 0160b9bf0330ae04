// The agent sessions of one process: the SessionManager holds the checked
// AgentConfig, the AgentTiming and the collaborators it was made with, the
// map of live and ended sessions under one mutex and the count of creations
// in flight; it enforces the session caps, looks sessions up by id (a
// request's lookup asking the restore hook on a miss) and lists the ids it
// holds. The sessions themselves: agent/session/session.hpp.
//
// Lock order: the map mutex, then a session's lock (session.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/api_error.hpp"
#include "agent/config.hpp"
#include "agent/session/session.hpp"
#include "agent/timing.hpp"
#include "base/error.hpp"
#include "rt/guards.hpp"

namespace radu::agent {

// What the session manager works with besides its configuration and timing,
// handed to it at creation instead of being set for the whole process.
struct AgentCollaborators {
  // Given to every session the manager creates or restores.
  LedgerWriter ledger_writer;
};

class SessionManager;
class CreationToken;

// Brings back a ledgered session for an id the map does not hold; nullptr
// when there is none. Runs on the scheduler thread and may wait (the ledger
// is read on the blocking pool). The default hook restores nothing.
using RestoreHook = std::function<boost::asio::awaitable<std::shared_ptr<Session>>(SessionManager&,
                                                                                   std::string id)>;

// Shared from creation on (create() makes it with make_shared), so that code
// holding only a reference, such as the restore hook, can take a share.
class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  static std::shared_ptr<SessionManager> create(AgentConfig config, RestoreHook restore = {},
                                                AgentTiming timing = {},
                                                AgentCollaborators collaborators = {});

  const AgentConfig& config() const { return config_; }
  const AgentTiming& timing() const { return timing_; }
  const AgentCollaborators& collaborators() const { return collaborators_; }

  // Inserts `session` under its id, replacing (and dropping) any session
  // already there.
  void insert_session(std::shared_ptr<Session> session);
  // Takes the session with `id` out of the map; nullptr when it was not there.
  std::shared_ptr<Session> erase_session(const std::string& id);
  // The session with `id` in the map, without asking the restore hook.
  std::shared_ptr<Session> find_session(const std::string& id) const;
  // Creations (and restores) that passed the cap check and still hold their token.
  std::uint64_t creations_in_flight() const { return in_flight_.current(); }

  // Use create(): the cap check needs the manager shared.
  SessionManager(AgentConfig config, RestoreHook restore, AgentTiming timing,
                 AgentCollaborators collaborators);

 private:
  friend class CreationToken;
  friend ApiResult<CreationToken> check_caps(const std::shared_ptr<SessionManager>& manager);
  friend boost::asio::awaitable<ApiResult<std::shared_ptr<Session>>> lookup_or_restore(
      std::shared_ptr<SessionManager> manager, std::string id);
  friend std::vector<std::string> list_session_ids(const SessionManager& manager);

  const AgentConfig config_;
  const RestoreHook restore_;
  const AgentTiming timing_;
  const AgentCollaborators collaborators_;
  mutable std::mutex map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;  // under map_mutex_
  rt::InFlight in_flight_;
};

// One place among the creations in flight, from the cap check until the
// creation or restore that took it drops it, on every way out.
class CreationToken {
 public:
  CreationToken(CreationToken&& other) noexcept = default;
  CreationToken& operator=(CreationToken&& other) noexcept;
  CreationToken(const CreationToken&) = delete;
  CreationToken& operator=(const CreationToken&) = delete;

  SessionManager& manager() const { return *manager_; }

 private:
  friend ApiResult<CreationToken> check_caps(const std::shared_ptr<SessionManager>& manager);
  CreationToken(std::shared_ptr<SessionManager> manager, rt::InFlightGuard place)
      : manager_(std::move(manager)), place_(std::move(place)) {}

  // Declared first, so the place is given back while its manager is held.
  std::shared_ptr<SessionManager> manager_;  // null once moved from
  rt::InFlightGuard place_;
};

// Takes a place for one more session, or refuses with conflict_error when the
// live sessions (creations in flight included) or all sessions held would
// reach their caps.
ApiResult<CreationToken> check_caps(const std::shared_ptr<SessionManager>& manager);

// The session with `id`: from the map, else from the restore hook, else
// not_found_error "session <id> not found". Every request that names a
// session looks it up this way, so a session of an earlier process comes
// back on the first request naming it.
boost::asio::awaitable<ApiResult<std::shared_ptr<Session>>> lookup_or_restore(
    std::shared_ptr<SessionManager> manager, std::string id);

// The session with `id` in the map, else not_found_error "session <id> not
// found", without waiting and without asking the restore hook: for those
// that follow a session some request already looked up (tunnel pumps).
ApiResult<std::shared_ptr<Session>> session_lookup(SessionManager& manager, const std::string& id);

// The ids of every session in the map, ended ones included, in no order.
std::vector<std::string> list_session_ids(const SessionManager& manager);

// "sesn_" followed by the bytes as two lowercase hexadecimal digits each.
std::string format_session_id(const std::array<unsigned char, 10>& bytes);
// A new id from 10 random bytes of the kernel's generator.
Result<std::string> new_session_id();

}  // namespace radu::agent
