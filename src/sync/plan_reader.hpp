// The plan reader of the `sync` command: reads the plan file (or standard
// input), checks that it is one JSON value of at most 8 MiB, and moves a
// top-level "roundTimeoutSecs" out of the plan into the request, so that the
// daemon never sees that key in a plan. The plan's own fields are the
// daemon's to check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "wire/records.hpp"

namespace radu::sync {

inline constexpr std::size_t kMaxPlanBytes = 8388608;
inline constexpr std::uint64_t kMaxRoundTimeoutSecs = 3600;

// Reads the plan at `plan_path`, or standard input when it is exactly "-".
// Errors: "cannot read the plan from stdin" or "cannot read the plan at
// <path>" with the cause; then those of plan_request().
Result<wire::SyncRequest> read_plan(wire::Direction direction, const std::string& plan_path);

// The request from the plan's bytes: "plan exceeds 8388608 bytes"; "plan is
// not JSON" with the reader's message as cause; "roundTimeoutSecs must be a
// whole number of seconds between 1 and 3600".
Result<wire::SyncRequest> plan_request(wire::Direction direction, std::string_view bytes);

// "no answer from the daemon": the sync deadline passed without an answer.
Error no_answer_from_daemon();

}  // namespace radu::sync
