/*
 * Implements sessions and their manager. A Session is built from its SessionInit and precomputes
 * the fixed head of its JSON view. The manager keeps sessions in one map guarded by map_mutex_,
 * which insert, erase, find, check_caps and list_session_ids each take. A creation must first pass
 * check_caps, which counts live and total sessions and hands back a token holding an in-flight
 * place. Lookups try the map and then the restore hook; the rest formats UTC timestamps and new
 * session ids drawn from ten random bytes.
 */
#include "agent/manager.hpp"

#include <cstdio>

#include "base/json_write.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace radu::agent {

namespace {

// {"created_at":…,"cwd":…,"id":…,"permission_mode":…,"status": with the keys
// in the byte order json::dump writes them in; append_string escapes (and
// replaces invalid UTF-8) exactly as the writer does.
std::string view_head_of(const std::string& created_at, const std::string& cwd,
                         const std::string& id, const std::string& permission_mode) {
  // Only the status changes over a session's life, so these four fields are frozen into a prefix
  // once, and session_view_text appends just the status and the type key to it.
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

}  // namespace

// view_head reads the members rather than init, because init's strings have already been moved
// from by this point in the initializer list.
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

// The agent session id has a mutex of its own, apart from session.lock, so it can be read or set
// without taking the session lock; the getter returns a copy.
std::string Session::agent_session_id() const {
  std::lock_guard guard(agent_id_mutex_);
  return agent_session_id_;
}

void Session::set_agent_session_id(std::string value) {
  std::lock_guard guard(agent_id_mutex_);
  agent_session_id_ = std::move(value);
}

SessionManager::SessionManager(AgentConfig config, RestoreHook restore, AgentTiming timing,
                               AgentCollaborators observers)
    : config_(std::move(config)),
      restore_(std::move(restore)),
      timing_(std::move(timing)),
      observers_(std::move(observers)) {}

std::shared_ptr<SessionManager> SessionManager::create(AgentConfig config, RestoreHook restore,
                                                       AgentTiming timing,
                                                       AgentCollaborators observers) {
  // A manager without a restore hook gets one that always yields nullptr, so lookup_or_restore can
  // call restore_ unconditionally and fall through to not_found.
  if (!restore)
    restore = [](SessionManager&, std::string) -> boost::asio::awaitable<std::shared_ptr<Session>> {
      co_return nullptr;
    };
  return std::make_shared<SessionManager>(std::move(config), std::move(restore), std::move(timing),
                                          std::move(observers));
}

void SessionManager::insert_session(std::shared_ptr<Session> session) {
  std::shared_ptr<Session> replaced;  // dropped after the lock is released
  std::lock_guard guard(map_mutex_);
  auto& slot = sessions_[session->id];
  // operator[] creates an empty slot for a new id; the exchange hands back any session already
  // under this id, and because replaced is declared before guard it is destroyed after the unlock.
  replaced = std::exchange(slot, std::move(session));
}

std::shared_ptr<Session> SessionManager::erase_session(const std::string& id) {
  std::lock_guard guard(map_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // The map's reference is moved out before the erase and given to the caller; an unknown id gives
  // nullptr.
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
    // total counts every entry, ended sessions included, while live counts only sessions whose
    // events have not ended; both feed separate caps.
    total = manager->sessions_.size();
    for (const auto& [id, session] : manager->sessions_) {
      std::lock_guard session_guard(session->lock);
      if (!session->state.events.ended()) ++live;
    }
  }
  // The place is taken before the comparison, so two concurrent creations
  // never both get the last one.
  std::uint64_t earlier = 0;
  // With max_live 4 and 3 live sessions, a creation whose earlier is 0 passes (0 + 3 < 4), and one
  // whose earlier is 1 is refused (1 + 3 >= 4).
  rt::InFlightGuard place = manager->in_flight_.enter(&earlier);
  const AgentConfig& config = manager->config_;
  if (earlier + live >= config.max_live) {
    return std::unexpected(ApiError::conflict("this machine already runs " +
                                              std::to_string(config.max_live) +
                                              " live sessions (the cap)"));
  }
  if (earlier + total >= config.max_total) {
    return std::unexpected(
        ApiError::conflict("this machine holds " + std::to_string(config.max_total) +
                           " sessions, live or ended and not yet cleared (the cap)"));
  }
  return CreationToken(manager, std::move(place));
}

boost::asio::awaitable<ApiResult<std::shared_ptr<Session>>> lookup_or_restore(
    std::shared_ptr<SessionManager> manager, std::string id) {
  // The map is checked first, so a live or already restored session never reaches the restore
  // hook.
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

nlohmann::json session_view(Session& session) {
  std::string status;
  {
    std::lock_guard guard(session.lock);
    // The status is read under the session lock, and the lock is released before the JSON is
    // built.
    status = session.state.events.readable_status();
  }
  return nlohmann::json{{"created_at", session.created_at},
                        {"cwd", utf8::lossy(session.cwd)},
                        {"id", session.id},
                        {"permission_mode", session.permission_mode},
                        {"status", std::move(status)},
                        {"type", "session"}};
}

std::string session_view_text(Session& session) {
  std::string status;
  {
    std::lock_guard guard(session.lock);
    status = session.state.events.readable_status();
  }
  std::string out;
  // The 20 extra bytes cover the status's two quotes and the 18-byte closing tail; escapes in the
  // status can still make the string grow past this.
  out.reserve(session.view_head.size() + status.size() + 20);
  out += session.view_head;
  json::append_string(out, status);
  out += ",\"type\":\"session\"}";
  return out;
}

std::vector<std::string> list_session_ids(const SessionManager& manager) {
  // The ids are copied under the map lock, so the answer is a snapshot that later inserts or
  // erasures do not change.
  std::lock_guard guard(manager.map_mutex_);
  std::vector<std::string> ids;
  ids.reserve(manager.sessions_.size());
  for (const auto& [id, session] : manager.sessions_) ids.push_back(id);
  return ids;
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
  // 719468 shifts day 0 from 1970-01-01 to 0000-03-01, so each computed year ends on the leap day.
  // Traced for days = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
  days += 719468;
  // Subtracting 146096 first makes the division round down rather than toward zero for negative
  // days.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);                 // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;  // [0, 11], from March
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // Times before the epoch are clamped to 0, so they print as 1970-01-01T00:00:00.000Z, and the
  // divisions below never see negative values.
  const std::int64_t ns = since_epoch.count() < 0 ? 0 : since_epoch.count();
  const std::int64_t secs = ns / 1'000'000'000;
  const std::int64_t millis = (ns % 1'000'000'000) / 1'000'000;
  // For example, secs 86399 gives day 0 and of_day 86399, which prints as 23:59:59.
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

std::string format_session_id(const std::array<unsigned char, 10>& bytes) {
  std::string id = "sesn_";
  // Ten bytes become 20 lowercase hex digits after the prefix, so every id is 25 characters long.
  id +=
      text::lower_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return id;
}

Result<std::string> new_session_id() {
  std::array<unsigned char, 10> bytes{};
  // If the random source fails, the error is returned with context instead of an id built from
  // unfilled bytes.
  if (auto filled = random::fill(bytes); !filled)
    return fail(std::move(filled.error()).context("cannot read random bytes"));
  return format_session_id(bytes);
}

}  // namespace radu::agent
