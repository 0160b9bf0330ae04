// The task operations: `start` (task/start.hpp), those that only read the
// tasks directory (status, list, log) and the two halves of `signal` (the
// checks and stop record, then the wait for the exit record without
// blocking), and run_task, which runs one task request.
//
// A status or list answer for many tasks is not built whole: it is an
// AnswerStream whose text the connection pulls and writes in pieces, each
// piece the statuses of kStatusBatch tasks read by up to kStatusJobsPerPiece
// blocking-pool jobs at once.
// Whatever the number of ids, such an answer holds one piece at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "wire/protocol.hpp"
#include "wire/records.hpp"
#include "rt/blocking.hpp"
#include "rt/semaphore.hpp"
#include "task/start.hpp"

namespace radu::task {

inline constexpr std::uint64_t kMaxLogBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxGraceMs = 60000;
// A status request for at most this many ids is answered on the scheduler
// thread (each id costs a few reads of small records).
inline constexpr std::size_t kInlineStatusIds = 8;
// Tasks whose statuses one blocking-pool job of a long answer reads (about
// 90 bytes of answer each, more with long ids).
inline constexpr std::size_t kStatusBatch = 1000;
// The statuses of one piece are read by up to this many pool jobs at once,
// each given at least kMinStatusesPerJob ids; the piece's text keeps the
// order of its ids.
inline constexpr std::size_t kStatusJobsPerPiece = 4;
inline constexpr std::size_t kMinStatusesPerJob = 32;
// The most blocking-pool jobs that answering requests runs at once (reading
// a long request line, list, log, the pieces of a long status); the others
// wait their turn in order. Each is a short burst of small reads, so eight
// keep the disk and the cores busy without a thread per client.
inline constexpr std::size_t kRequestJobs = 8;

// The permits of those jobs, one for the whole process. A job holds its
// permit until it has returned and its thread is free again, also when its
// request was dropped meanwhile.
rt::Semaphore& request_jobs();

// Runs `fn` on the blocking pool once a permit of request_jobs() is free
// (run_blocking's rules: `fn` must own what it uses).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_request_job(F fn) {
  rt::Semaphore::Permit permit = co_await request_jobs().acquire();
  // The permit travels inside the job and is given back when the pool
  // destroys the job, which it does once the job's thread counts as idle:
  // the waiter it lets in then finds that thread instead of starting
  // another, so many clients queue for the permits rather than grow the
  // pool.
  auto job = [permit = std::move(permit), fn = std::move(fn)]() mutable { return fn(); };
  co_return co_await rt::run_blocking(std::move(job));
}

// The text of an answer produced in pieces.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // Appends the next piece of the answer's compact JSON text (no newline) to
  // `out`; false, with nothing appended, once the whole text was given.
  // Cancellation (the request's deadline) throws operation_aborted, as every
  // await of the runtime does; the stream is then done with.
  virtual boost::asio::awaitable<bool> next(std::string& out) = 0;
};

// What a request answers: a JSON value, or the text of a long one in pieces
// (the same bytes as json::dump of the value it stands for).
using Answer = std::variant<nlohmann::json, std::unique_ptr<AnswerStream>>;

// The whole answer of `ids` as one value; the first invalid id is the error.
Result<nlohmann::json> status_op(const std::string& tasks_dir, const std::vector<std::string>& ids);
// The text of status_op's answer (json::dump of it, byte for byte), written
// straight from the records read, for the few ids of an answer read on the
// scheduler thread.
Result<std::string> status_text(const std::string& tasks_dir, const wire::StatusIds& ids);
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

// `status`: at most kInlineStatusIds ids are answered here as one value.
// More are first all checked on the pool (the first invalid id is the
// error, before any text), then answered as a stream.
boost::asio::awaitable<Result<Answer>> run_status(wire::StatusIds ids,
                                                  std::shared_ptr<const Context> setup);

// Runs one task request; file work goes to the blocking pool.
boost::asio::awaitable<Result<Answer>> run_task(wire::Task task,
                                                std::shared_ptr<const Context> setup);

}  // namespace radu::task
