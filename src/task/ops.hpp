// The task operations that only read the tasks directory (status, list, log)
// and the two halves of `signal` (the checks and stop record, then the wait
// for the exit record, which the connection runs without blocking).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace radu::daemon {

inline constexpr std::uint64_t kMaxLogBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxGraceMs = 60000;
// How long `signal` waits beyond the grace period, and how often it looks.
inline constexpr std::chrono::milliseconds kSignalExtraWait{5000};
inline constexpr std::chrono::milliseconds kSignalPollInterval{25};

Result<nlohmann::json> status_op(const std::string& tasks_dir, const std::vector<std::string>& ids);
Result<nlohmann::json> list_op(const std::string& tasks_dir);
Result<nlohmann::json> log_op(const std::string& tasks_dir, const std::string& id, std::uint64_t offset,
                              std::uint64_t max_bytes);

// The checks of `signal` and its stop record. Answers the task's status at
// once when it has already ended; nullopt when the caller must wait for the
// exit record.
Result<std::optional<nlohmann::json>> signal_begin(const std::string& tasks_dir, const std::string& id,
                                                   std::uint64_t grace_ms);

}  // namespace radu::daemon
