// Every deadline of the agent sessions in one value that is passed into the
// session manager, as task::Timing is into the daemon: the start's ACP
// requests, the directory probe of a creation and the bound of a local
// listing. The defaults are the production values; tests pass shorter ones,
// and test builds of the binary take replacements from their environment
// (process_agent_timing).
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "agent/access.hpp"
#include "rt/time.hpp"

namespace radu::agent {

// The timings of a session start.
struct StartTiming {
  // The deadline of each of the start's ACP requests.
  rt::Duration request_deadline = std::chrono::seconds(120);
};

// The one bound on the exchange of `initialize` and `session/list` together.
inline constexpr rt::Duration kListingDeadline = std::chrono::seconds(20);

struct AgentTiming {
  StartTiming start;
  // The directory probe of every session creation.
  ProbeOptions probe;
  // The bound of a listing of the local agent's sessions.
  rt::Duration listing_deadline = kListingDeadline;
};

// The production timing. Test builds replace, from their environment, the
// start's request deadline (TANDOR_RADU_TEST_AGENT_START_DEADLINE_MS) and the
// probe's deadline (TANDOR_RADU_TEST_PROBE_DEADLINE_MS), and can hold the read of any
// directory that holds a file named by TANDOR_RADU_TEST_PROBE_HOLD_FILE
// until that file is gone (as a privacy control holds a read), so that a
// creation can be kept in its probe.
AgentTiming process_agent_timing();

// Sets `fields`, in order, from the comma-separated millisecond values of
// `list`, as test builds read a timing record's replacements from their
// environment: a value that is empty, zero or not a number keeps its field,
// and fields beyond the list's end keep theirs.
void replace_millis(std::string_view list, std::initializer_list<rt::Duration*> fields);

}  // namespace radu::agent
