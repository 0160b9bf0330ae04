#include "task/ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <variant>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/overload.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "task/records.hpp"
#include "task/stop.hpp"

namespace radu::task {

namespace asio = boost::asio;
using Json = nlohmann::json;

Result<nlohmann::json> status_op(const std::string& tasks_dir,
                                 const std::vector<std::string>& ids) {
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& id : ids) answer.push_back(TRY(task_status(tasks_dir, id)));
  return answer;
}

Result<nlohmann::json> list_op(const std::string& tasks_dir) {
  return status_op(tasks_dir, TRY(list_task_ids(tasks_dir)));
}

Result<nlohmann::json> log_op(const std::string& tasks_dir, const std::string& id,
                              std::uint64_t offset, std::uint64_t max_bytes) {
  TRY(validate_task_id(id));
  if (max_bytes > kMaxLogBytes) return fail("max-bytes exceeds 16 MiB");
  int fd = ::open(task_file_path(tasks_dir, id, File::Log).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_errno();
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail_os(EINVAL);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno();
  const std::uint64_t want = std::min(max_bytes, size > offset ? size - offset : 0);
  std::string bytes(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, bytes.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  const std::uint64_t next = offset + got;
  return nlohmann::json{
      {"eof", next >= size}, {"nextOffset", next}, {"text", encoding::base64(bytes)}};
}

Result<std::optional<nlohmann::json>> signal_begin(const std::string& tasks_dir,
                                                   const std::string& id, std::uint64_t grace_ms) {
  TRY(validate_task_id(id));
  if (grace_ms > kMaxGraceMs) return fail("grace-ms exceeds 60000");
  if (files::exists(task_file_path(tasks_dir, id, File::Exit)))
    return TRY(task_status(tasks_dir, id));
  Metadata meta = TRY(read_task_metadata(tasks_dir, id));
  if (!process_matches(meta)) {
    // A task already being stopped may have ended a moment before its exit
    // record is written: wait for that record like the first request does.
    if (files::exists(task_file_path(tasks_dir, id, File::Stop))) return std::nullopt;
    return fail("task vanished; refusing to signal a mismatched process");
  }
  TRY(write_stop_record(tasks_dir, id, grace_ms, false));
  return std::nullopt;
}

asio::awaitable<Result<Json>> signal_wait(std::string tasks_dir, std::string id,
                                          std::uint64_t grace_ms, Timing timing) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms) +
                     timing.signal_extra_wait;
  const std::string exit_path = task_file_path(tasks_dir, id, File::Exit);
  for (;;) {
    if (files::exists(exit_path)) co_return task_status(tasks_dir, id);
    // When the supervisor child is gone the daemon signals the group itself:
    // TERM at the first look, KILL at the first look past the grace, between
    // sweeps. A few reads of small /proc and record files; a failure here is
    // left to the sweep, which logs it.
    (void)enforce_stop(tasks_dir, id, timing);
    if (std::chrono::steady_clock::now() >= until)
      co_return fail("termination pending; no exit fact yet");
    co_await rt::sleep(timing.signal_poll);
  }
}

namespace {

asio::awaitable<Result<Json>> status_request(std::vector<std::string> ids,
                                             std::shared_ptr<const Context> setup) {
  // A few tasks' records are a handful of small reads: cheaper here than a
  // trip through the blocking pool. Long lists go to the pool.
  if (ids.size() <= kInlineStatusIds) co_return status_op(setup->tasks_dir, ids);
  auto job = [dir = setup->tasks_dir, ids = std::move(ids)] { return status_op(dir, ids); };
  co_return co_await rt::run_blocking(std::move(job));
}

asio::awaitable<Result<Json>> list_request(std::shared_ptr<const Context> setup) {
  auto job = [dir = setup->tasks_dir] { return list_op(dir); };
  co_return co_await rt::run_blocking(std::move(job));
}

asio::awaitable<Result<Json>> log_request(cli::task::Log req,
                                          std::shared_ptr<const Context> setup) {
  auto job = [dir = setup->tasks_dir, req = std::move(req)] {
    return log_op(dir, req.id, req.offset, req.max_bytes);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

asio::awaitable<Result<Json>> signal_request(cli::task::Signal sig,
                                             std::shared_ptr<const Context> setup) {
  // The stop record is written by then even when this request's deadline
  // passed first: the job counts as in flight until it returns.
  auto job = [dir = setup->tasks_dir, sig,
              held = std::make_shared<rt::InFlightGuard>(setup->hold_in_flight())] {
    return signal_begin(dir, sig.id, sig.grace_ms);
  };
  auto begun = co_await rt::run_blocking(std::move(job));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  if (*begun) co_return std::move(**begun);
  co_return co_await signal_wait(setup->tasks_dir, sig.id, sig.grace_ms, setup->timing);
}

}  // namespace

asio::awaitable<Result<Json>> run_task(cli::Task task, std::shared_ptr<const Context> setup) {
  // Each branch hands its request by value to a named coroutine, so nothing
  // refers to the visitor once it has returned.
  auto op =
      std::visit(Overload{
                     [&](cli::task::Start& r) { return start_task(std::move(r), setup); },
                     [&](cli::task::Status& r) { return status_request(std::move(r.id), setup); },
                     [&](cli::task::List&) { return list_request(setup); },
                     [&](cli::task::Log& r) { return log_request(std::move(r), setup); },
                     [&](cli::task::Signal& r) { return signal_request(std::move(r), setup); },
                 },
                 task);
  co_return co_await std::move(op);
}

}  // namespace radu::task
