// The task operations: `start` (task/start.hpp), those that only read the
// tasks directory (status, list, log) and the two halves of `signal` (the
// checks and stop record, then the wait for the exit record without
// blocking), and run_task, which runs one task request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cli/records.hpp"
#include "task/start.hpp"

namespace radu::task {

inline constexpr std::uint64_t kMaxLogBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxGraceMs = 60000;
// A status request for at most this many ids is answered on the scheduler
// thread (each id costs a few reads of small records).
inline constexpr std::size_t kInlineStatusIds = 8;

Result<nlohmann::json> status_op(const std::string& tasks_dir, const std::vector<std::string>& ids);
Result<nlohmann::json> list_op(const std::string& tasks_dir);
Result<nlohmann::json> log_op(const std::string& tasks_dir, const std::string& id,
                              std::uint64_t offset, std::uint64_t max_bytes);

// The checks of `signal` and its stop record. Answers the task's status at
// once when it has already ended; nullopt when the caller must wait for the
// exit record.
Result<std::optional<nlohmann::json>> signal_begin(const std::string& tasks_dir,
                                                   const std::string& id, std::uint64_t grace_ms);

// Waits for <id>.exit after a stop record was written, up to the grace
// period and the timing's extra wait, and answers the task's status. At each
// look it enforces the stop itself when the task's supervisor child is gone
// (task/stop.hpp), so the first look sends TERM at once.
boost::asio::awaitable<Result<nlohmann::json>> signal_wait(std::string tasks_dir, std::string id,
                                                           std::uint64_t grace_ms, Timing timing);

// Runs one task request; file work goes to the blocking pool.
boost::asio::awaitable<Result<nlohmann::json>> run_task(cli::Task task,
                                                        std::shared_ptr<const Context> setup);

}  // namespace radu::task
