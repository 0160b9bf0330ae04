// The agent sessions of one process: the SessionManager holds the checked
// AgentConfig, the AgentTiming and the collaborators it was made with, the map of live and ended
// sessions under one mutex and the count of creations in flight; it enforces the session caps,
// looks sessions up by id (a request's lookup asking the restore hook on a miss), renders a
// session's JSON view
// and lists the ids it holds. A Session is the shared object every session
// task works on: its fixed identity and its mutable SessionState under the
// session lock, whose parts (agent/event_log, agent/turn_state,
// agent/tool_calls, agent/confirmations) own their fields.
//
// Lock order: the map mutex, then a session's lock, then that session's
// agent-session-id mutex. None is held across a co_await.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/config.hpp"
#include "agent/confirmations.hpp"
#include "agent/event_log.hpp"
#include "agent/collaborators.hpp"
#include "agent/timing.hpp"
#include "agent/tool_calls.hpp"
#include "agent/turn_state.hpp"
#include "base/error.hpp"
#include "rt/broadcast.hpp"
#include "rt/guards.hpp"
#include "rt/stop_signal.hpp"
#include "rt/watch.hpp"

namespace radu::agent {

struct AcpConnection;

// What a session's lock guards, in four parts, each the owner of its
// fields: the numbered events (with the status and the session's end), the
// running turn, the tool calls and the pending confirmations. Only touched
// with Session::lock held.
struct SessionState {
  EventLog events;
  TurnState turn;
  ToolCalls tool_calls;
  Confirmations confirmations;
};

// Agent message text as it streams in, under its message id.
struct LiveText {
  std::string message_id;
  std::string text;
};

// A session's identity, fixed at creation.
struct SessionInit {
  std::string id;
  std::string cwd;  // checked and canonical
  std::string system;
  std::string created_at;  // utc_timestamp form
  std::optional<std::string> ledger_root;
  std::string permission_mode;
  std::uint64_t retained_events = 10000;
  LedgerWriter ledger_writer;  // empty: no ledger is kept
  // The bytes the retained events may take (EventLog::append).
  std::size_t retained_bytes = kMaxRetainedEventBytes;
};

// Shared by reference count; lives until it is cleared from the map and its
// last holder lets go. Built without an adapter process: the ACP connection,
// the channels and watches are added by the parts that drive the adapter.
// Always made with make_shared: the ledger keeps a weak reference to the
// sessions whose batches it holds back.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(SessionInit init);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string id;
  const std::string cwd;
  const std::string system;
  const std::string created_at;
  const std::optional<std::string> ledger_root;
  const std::string permission_mode;
  const std::uint64_t retained_events;
  const std::size_t retained_bytes;
  // Called by append_events after each batch when the session has a ledger
  // root.
  const LedgerWriter ledger_writer;
  // The view's text up to its status, which alone changes (see
  // session_view_text).
  const std::string view_head;

  std::mutex lock;
  SessionState state;  // under `lock`

  std::atomic<bool> steering_supported{false};

  // The agent's message text while it streams in, before it becomes an
  // event; only the tunnel's pumps receive it.
  rt::Broadcast<LiveText> live{1024};

  // 0 while starting, 1 ready, 2 failed.
  rt::Watch<int> start_state{0};

  // Asks the adapter's lifecycle task to stop the adapter.
  rt::StopSignal stop;

  // The adapter's ACP wire; set when the adapter is spawned, before its
  // tasks start, and kept for the session's life.
  std::shared_ptr<AcpConnection> acp;

  // The sequence number of the newest readable event, published whenever
  // events become readable (make_events_readable) and only while some event
  // stream holds a receiver; readers take it as a wake-up and read the
  // events themselves from the retained buffer.
  rt::Watch<std::uint64_t> newest_cursor{0};

  // The local agent's own session id, under a mutex of its own; empty until
  // known.
  std::string agent_session_id() const;
  void set_agent_session_id(std::string value);

 private:
  mutable std::mutex agent_id_mutex_;
  std::string agent_session_id_;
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
                                                AgentCollaborators observers = {});

  const AgentConfig& config() const { return config_; }
  const AgentTiming& timing() const { return timing_; }
  const AgentCollaborators& collaborators() const { return observers_; }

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
                 AgentCollaborators observers);

 private:
  friend class CreationToken;
  friend ApiResult<CreationToken> check_caps(const std::shared_ptr<SessionManager>& manager);
  friend boost::asio::awaitable<ApiResult<std::shared_ptr<Session>>> lookup_or_restore(
      std::shared_ptr<SessionManager> manager, std::string id);
  friend std::vector<std::string> list_session_ids(const SessionManager& manager);

  const AgentConfig config_;
  const RestoreHook restore_;
  const AgentTiming timing_;
  const AgentCollaborators observers_;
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

// {"created_at","cwd","id","permission_mode","status","type":"session"}, the
// status as the readable events set it; a cwd that is not UTF-8 is shown
// with replacement characters.
nlohmann::json session_view(Session& session);
// The same view as its compact JSON text (json::dump of session_view, byte
// for byte), written straight to one string for the endpoint's hot path.
std::string session_view_text(Session& session);

// The ids of every session in the map, ended ones included, in no order.
std::vector<std::string> list_session_ids(const SessionManager& manager);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds rounded down; a time
// before 1970 is written as the epoch.
std::string utc_timestamp(std::chrono::system_clock::time_point time);
std::string utc_timestamp();

// "sesn_" followed by the bytes as two lowercase hexadecimal digits each.
std::string format_session_id(const std::array<unsigned char, 10>& bytes);
// A new id from 10 random bytes of the kernel's generator.
Result<std::string> new_session_id();

}  // namespace radu::agent
