/*
 * Carries out the session-wide operations. append_events stamps every object event of a batch with
 * one shared time and appends it. It then either lets the ledger writer hold the batch back or
 * makes the batch readable at once, and making events readable publishes the newest cursor. The
 * view's fixed head is built once, at construction, so each view request reads only the status
 * under the lock. Timestamps come from a days-to-date conversion that counts from March.
 */
#include "agent/session/session.hpp"

#include <cstdio>
#include <utility>

#include "agent/session/event_shapes.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"

namespace radu::agent {

namespace {

// {"created_at":…,"cwd":…,"id":…,"permission_mode":…,"status": with the keys
// in the byte order json::dump writes them in; append_string escapes (and
// replaces invalid UTF-8) exactly as the writer does.
std::string view_head_of(const std::string& created_at, const std::string& cwd,
                         const std::string& id, const std::string& permission_mode) {
  std::string out = "{\"created_at\":";
  json::append_string(out, created_at);
  out += ",\"cwd\":";
  json::append_string(out, cwd);
  out += ",\"id\":";
  json::append_string(out, id);
  out += ",\"permission_mode\":";
  json::append_string(out, permission_mode);
  out += ",\"status\":";
  return out;
}

// utc_timestamp() of now, formatted again only when the millisecond it
// shows has changed: a burst of appends mostly falls within one.
const std::string& now_timestamp() {
  // The cache is thread-local, so appenders on different threads never share it and need no lock.
  // The value -1 forces the first call to format.
  thread_local std::int64_t cached_ms = -1;
  thread_local std::string cached;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The text shows whole milliseconds; any time before 1970 shows the epoch.
  const std::int64_t ms = ns < 0 ? 0 : ns / 1'000'000;
  if (ms != cached_ms) {
    cached = utc_timestamp(now);
    cached_ms = ms;
  }
  return cached;
}

}  // namespace

bool SessionState::begin_turn() {
  if (events.ended() || !turn.begin()) return false;
  // The running event goes through append_events like any other batch, so it is numbered, handed
  // to the writer and made readable the same way.
  append_events(session_, *this, {running_event()});
  return true;
}

void SessionState::close_turn(std::vector<nlohmann::json> tail) {
  if (events.ended()) return;
  append_with_unsent_text(std::move(tail));
}

std::optional<Confirmations::Map> SessionState::end(
    std::optional<std::vector<nlohmann::json>> closing) {
  if (events.ended()) return std::nullopt;
  // Marking the log ended first makes later begin_turn and close_turn calls do nothing. The
  // closing batch below is still appended within this same lock scope.
  events.end();
  Confirmations::Map waiting = confirmations.take_all();
  if (closing) {
    append_with_unsent_text(std::move(*closing));
    events.set_status("terminated");
  }
  return waiting;
}

void SessionState::append_with_unsent_text(std::vector<nlohmann::json> tail) {
  // The unsent message and thought text comes first and the caller's tail after it, so the turn's
  // text gets lower sequence numbers than its closing events.
  std::vector<nlohmann::json> batch = collect_turn_messages(turn.unsent());
  for (nlohmann::json& event : tail) batch.push_back(std::move(event));
  append_events(session_, *this, std::move(batch));
}

Session::Session(SessionInit init)
    : id(std::move(init.id)),
      cwd(std::move(init.cwd)),
      system(std::move(init.system)),
      created_at(std::move(init.created_at)),
      ledger_root(std::move(init.ledger_root)),
      permission_mode(std::move(init.permission_mode)),
      retained_events(init.retained_events),
      retained_bytes(init.retained_bytes),
      ledger_writer(std::move(init.ledger_writer)),
      view_head(view_head_of(created_at, cwd, id, permission_mode)) {}

std::string Session::agent_session_id() const {
  std::lock_guard guard(agent_id_mutex_);
  return agent_session_id_;
}

void Session::set_agent_session_id(std::string value) {
  std::lock_guard guard(agent_id_mutex_);
  agent_session_id_ = std::move(value);
}

void append_events(Session& session, SessionState& state, std::vector<nlohmann::json> events) {
  if (events.empty()) return;
  // Copying the stamp gives every event of the batch the same processed_at, even if the
  // thread-local cache changes later.
  const std::string processed_at = now_timestamp();
  bool appended = false;
  for (nlohmann::json& event : events) {
    if (!event.is_object()) {
      // Every builder hands over objects; anything else is its defect and is
      // left out rather than numbered.
      log::error(log::target::agent, "dropped a session event that is not a JSON object",
                 {{"session", session.id}});
      continue;
    }
    state.events.append(std::move(event), processed_at, session.retained_events,
                        session.retained_bytes);
    appended = true;
  }
  // If every event was dropped, nothing is touched, handed to the writer or made readable.
  if (!appended) return;
  state.events.touch();
  // The writer decides what the batch needs, before anyone can read it: a
  // ledgered session's batch waits for the file that covers its cursors.
  bool held = false;
  if (session.ledger_root && session.ledger_writer) held = session.ledger_writer(session);
  if (!held) make_events_readable(session, state, state.events.next_seq());
}

void make_events_readable(Session& session, SessionState& state, std::uint64_t end) {
  // The cursor is published only when make_readable answers true. readable_end() - 1 is the newest
  // readable number; for example, a readable end of 8 gives cursor 7.
  if (state.events.make_readable(end))
    session.newest_cursor.set_if_received(state.events.readable_end() - 1);
}

void make_events_readable(Session& session, std::uint64_t end) {
  std::lock_guard guard(session.lock);
  make_events_readable(session, session.state, end);
}

std::string session_view_text(Session& session) {
  std::string status;
  {
    // The lock covers only the status read. The string is built after the lock is released, from
    // the immutable view_head.
    std::lock_guard guard(session.lock);
    status = session.state.events.readable_status();
  }
  std::string out;
  // The extra 20 bytes cover the 18-byte `,"type":"session"}` suffix and the two quotes around the
  // status; escaping can still make the string longer.
  out.reserve(session.view_head.size() + status.size() + 20);
  out += session.view_head;
  json::append_string(out, status);
  out += ",\"type\":\"session\"}";
  return out;
}

nlohmann::json session_view(Session& session) {
  return nlohmann::json::parse(session_view_text(session));
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date, with 400-year eras of
// 146097 days counted from 0000-03-01.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate days_to_civil(std::int64_t days) {
  // Adding 719468 moves day 0 from 1970-01-01 to 0000-03-01, the start of the era count.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);                 // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Counting months from March puts the leap day at the end of the year, so a month starts
  // (153*mp+2)/5 days into it. For example, doy 306 gives mp 10, which is January 1.
  const unsigned mp = (5 * doy + 2) / 153;  // [0, 11], from March
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year in this March-based count.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  const std::int64_t ns = since_epoch.count() < 0 ? 0 : since_epoch.count();
  const std::int64_t secs = ns / 1'000'000'000;
  const std::int64_t millis = (ns % 1'000'000'000) / 1'000'000;
  // Worked example: secs 86401 gives days_to_civil(1), which traces to 1970-01-02, and of_day 1,
  // which prints 00:00:01.
  const CivilDate date = days_to_civil(secs / 86400);
  const std::int64_t of_day = secs % 86400;
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                static_cast<long long>(of_day % 60), static_cast<long long>(millis));
  return out;
}

std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace radu::agent
