// One agent session as every task that works on it shares it: the Session
// holds its fixed identity, the channels and watches of its adapter, and its
// SessionState under the session lock. SessionState's parts
// (agent/session/event_log, turn_state, tool_calls, confirmations) own their
// fields; SessionState itself holds the rules that span them: appending a
// batch of events, beginning a turn, closing a turn with its unsent text,
// and ending the session. Also the session's view, written once as text.
//
// Lock order: the manager's map mutex, then a session's lock, then that
// session's agent-session-id mutex. None is held across a co_await.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session/confirmations.hpp"
#include "agent/session/event_log.hpp"
#include "agent/session/tool_calls.hpp"
#include "agent/session/turn_state.hpp"
#include "rt/broadcast.hpp"
#include "rt/stop_signal.hpp"
#include "rt/watch.hpp"

namespace radu::agent {

struct AcpConnection;
struct Session;

// Keeps a session's ledger after a batch: called after every batch of a
// session with a ledger root, under the session lock, before the batch's
// events can be read. Answers true when it holds the batch back: the batch
// becomes readable once the ledger state that covers it is written, which
// the writer then sees to (make_events_readable). False: the batch is
// readable at once. Empty: nothing is written, nothing held.
using LedgerWriter = std::function<bool(Session& session)>;

// What a session's lock guards, in four parts, each the owner of its
// fields: the numbered events (with the status and the session's end), the
// running turn, the tool calls and the pending confirmations; and the
// operations that span them. Only touched with Session::lock held; lives
// inside its Session.
class SessionState {
 public:
  explicit SessionState(Session& session) : session_(session) {}
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  EventLog events;
  TurnState turn;
  ToolCalls tool_calls;
  Confirmations confirmations;

  // A new turn, unless the session has ended or a turn runs already (then
  // false, changing nothing): the turn begins running and the
  // session.status_running event is appended.
  bool begin_turn();

  // Closes the turn: its unsent agent text as events, followed by `tail`,
  // appended unless the session has ended.
  void close_turn(std::vector<nlohmann::json> tail);

  // Ends the session once: the log is ended and the permission requests that
  // waited are taken out and answered back, for the caller to answer or
  // forget. With `closing`, the turn's unsent text and then `closing` are
  // appended in the same lock scope (so the end and its events become
  // visible together) and the status becomes "terminated"; without, nothing
  // is appended. nullopt, changing nothing, when the session had ended
  // already.
  std::optional<Confirmations::Map> end(std::optional<std::vector<nlohmann::json>> closing);

 private:
  void append_with_unsent_text(std::vector<nlohmann::json> tail);

  Session& session_;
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
  LedgerWriter ledger_writer{};  // empty: no ledger is kept
  // The bytes the retained events may take (EventLog::append).
  std::size_t retained_bytes = kMaxRetainedEventBytes;
};

// Shared by reference count; lives until it is cleared from the manager's
// map and its last holder lets go. Built without an adapter process: the
// ACP connection, the channels and watches are added by the parts that
// drive the adapter. Always made with make_shared: the ledger keeps a weak
// reference to the sessions whose batches it holds back.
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
  SessionState state{*this};  // under `lock`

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

// Numbers, stamps and retains `events` in `state` (the state of `session`,
// whose lock the caller holds for the whole call), updates the status and
// the last activity and hands the batch to the session's ledger writer when
// the session keeps a ledger. Unless the writer holds the batch back (until
// the ledger state that covers it is written), the batch becomes readable
// at once (make_events_readable). Never waits for the ledger. An empty list
// changes nothing.
void append_events(Session& session, SessionState& state, std::vector<nlohmann::json> events);

// Makes the events of `session` numbered below `end` readable (at most
// those appended) and publishes the newest readable sequence number to the
// streams that follow the session. The first form takes the session lock
// itself, for the ledger's writer once a batch's ledger state is written;
// the second is called with the lock held.
void make_events_readable(Session& session, std::uint64_t end);
void make_events_readable(Session& session, SessionState& state, std::uint64_t end);

// {"created_at","cwd","id","permission_mode","status","type":"session"} as
// compact JSON text, the keys in byte order, the status as the readable
// events set it; a cwd that is not UTF-8 is shown with replacement
// characters. The one writer of the view, straight to one string for the
// endpoint's hot path.
std::string session_view_text(Session& session);
// The same view as a JSON value, read back from that text, for answers
// built as values.
nlohmann::json session_view(Session& session);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds rounded down; a time
// before 1970 is written as the epoch.
std::string utc_timestamp(std::chrono::system_clock::time_point time);
std::string utc_timestamp();

}  // namespace radu::agent
