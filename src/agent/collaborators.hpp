// What the session manager works with besides its configuration and timing,
// handed to it at creation instead of being set for the whole process: the
// writer that keeps each session's ledger, and what tests watch of the
// tunnel's tasks (a function called when a request task starts, one called
// when a session's pump starts; both empty outside tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rt/task_handle.hpp"

namespace radu::agent {

struct Session;

namespace tunnel {
struct TunnelLink;
}

// Keeps a session's ledger after a batch: called after every batch of a
// session with a ledger root, under the session lock, before the batch's
// events can be read. Answers true when it holds the batch back: the batch
// becomes readable once the ledger state that covers it is written, which
// the writer then sees to (make_events_readable). False: the batch is
// readable at once. Empty: nothing is written, nothing held.
using LedgerWriter = std::function<bool(Session& session)>;

// Called at the start of every request task with its frame and link.
using RequestObserver = std::function<void(const nlohmann::json& frame,
                                           const std::shared_ptr<tunnel::TunnelLink>& link)>;

// Called by every start_pump with the session, the cursor and the new task,
// before the task first runs.
using PumpStartObserver = std::function<void(
    const std::string& session, std::optional<std::uint64_t> cursor, const rt::TaskHandle& task)>;

struct AgentCollaborators {
  // Given to every session the manager creates or restores.
  LedgerWriter ledger_writer;
  RequestObserver request_started;
  PumpStartObserver pump_started;
};

}  // namespace radu::agent
