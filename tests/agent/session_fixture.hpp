// Sessions as the agent tests build them: without an adapter process, with
// the fields a test does not care about set to fixed values, and the events
// a session still retains read back in order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session/events.hpp"
#include "agent/session/manager.hpp"

namespace radu::agent::testing {

inline const std::string kSessionId = "sesn_0123456789abcdef0123";
inline const std::string kCreatedAt = "2026-12-10T02:05:17.004Z";

// The fields of a test session: fixed values that a test changes where it
// checks them, e.g. `SessionFields().id("s1").retained(100)`.
class SessionFields {
 public:
  SessionFields& id(std::string value) {
    init_.id = std::move(value);
    return *this;
  }
  SessionFields& cwd(std::string value) {
    init_.cwd = std::move(value);
    return *this;
  }
  SessionFields& system(std::string value) {
    init_.system = std::move(value);
    return *this;
  }
  SessionFields& ledger_root(std::optional<std::string> value) {
    init_.ledger_root = std::move(value);
    return *this;
  }
  SessionFields& mode(std::string value) {
    init_.permission_mode = std::move(value);
    return *this;
  }
  SessionFields& retained(std::uint64_t value) {
    init_.retained_events = value;
    return *this;
  }
  SessionFields& ledger_writer(LedgerWriter value) {
    init_.ledger_writer = std::move(value);
    return *this;
  }
  SessionFields& retained_bytes(std::size_t value) {
    init_.retained_bytes = value;
    return *this;
  }
  const SessionInit& init() const { return init_; }

 private:
  SessionInit init_{.id = kSessionId,
                    .cwd = "/w/a",
                    .system = "",
                    .created_at = kCreatedAt,
                    .ledger_root = std::nullopt,
                    .permission_mode = "plan",
                    .retained_events = 10000};
};

// A session without an adapter process.
inline std::shared_ptr<Session> test_session(const SessionFields& fields = {}) {
  return std::make_shared<Session>(fields.init());
}

// Appends `events` under the session lock, as producers do; `end` marks the
// session ended first.
inline void append_to(Session& session, std::vector<nlohmann::json> events, bool end = false) {
  std::lock_guard guard(session.lock);
  if (end) session.state.events.end();
  append_events(session, session.state, std::move(events));
}

// Every event the session still retains, oldest first.
inline std::vector<nlohmann::json> events_of(Session& session) {
  std::vector<nlohmann::json> out;
  if (auto replayed = replay_after(session, std::nullopt))
    for (auto& [seq, event] : *replayed) out.push_back(std::move(event));
  return out;
}

}  // namespace radu::agent::testing
