#include "task/ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

rt::Semaphore& request_jobs() {
  // Never destroyed: a permit may be given back by a pool thread at exit.
  static auto* jobs = new rt::Semaphore(kRequestJobs);
  return *jobs;
}

Result<nlohmann::json> status_op(const std::string& tasks_dir,
                                 const std::vector<std::string>& ids) {
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& id : ids) answer.push_back(TRY(task_status(tasks_dir, id)));
  return answer;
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

// A long status or list answer between its pieces: the ids still to answer
// and where the text stands. The pool jobs that read the pieces share it, one
// at a time (the next piece is asked for once the last one came back).
class StatusPieces {
 public:
  StatusPieces(std::string tasks_dir, const cli::StatusIds& ids)
      : tasks_dir_(std::move(tasks_dir)), ids_(ids.cursor()), remaining_(ids.size()) {}

  bool done() const { return done_; }

  // The next piece: "[" first, then the statuses of up to kStatusBatch tasks
  // separated by commas, and "]" after the last one. Every id must be valid.
  std::string piece() {
    std::string out;
    out.reserve(std::min(remaining_, kStatusBatch) * 128 + 2);
    if (!opened_) {
      out += '[';
      opened_ = true;
    }
    for (std::size_t n = 0; n < kStatusBatch && remaining_ > 0; ++n, --remaining_) {
      if (!ids_.next(id_)) {
        remaining_ = 0;
        break;
      }
      if (written_) out += ',';
      written_ = true;
      append_status_text(out, read_task_status(tasks_dir_, id_));
    }
    if (remaining_ == 0) {
      out += ']';
      done_ = true;
    }
    return out;
  }

 private:
  std::string tasks_dir_;
  cli::StatusIds::Cursor ids_;
  std::size_t remaining_;
  std::string id_;
  bool opened_ = false;
  bool written_ = false;
  bool done_ = false;
};

class StatusStream final : public AnswerStream {
 public:
  StatusStream(std::shared_ptr<StatusPieces> pieces, std::string first)
      : pieces_(std::move(pieces)), first_(std::move(first)) {}

  asio::awaitable<bool> next(std::string& out) override {
    if (first_) {
      out += *first_;
      first_.reset();
      co_return true;
    }
    if (pieces_->done()) co_return false;
    auto job = [pieces = pieces_] { return pieces->piece(); };
    out += co_await run_request_job(std::move(job));
    co_return true;
  }

 private:
  std::shared_ptr<StatusPieces> pieces_;
  std::optional<std::string> first_;
};

// What the first job of a long answer hands back: the rest of the answer and
// its first piece.
struct FirstPiece {
  std::shared_ptr<StatusPieces> pieces;
  std::string text;
};

FirstPiece first_piece(std::string tasks_dir, const cli::StatusIds& ids) {
  auto pieces = std::make_shared<StatusPieces>(std::move(tasks_dir), ids);
  std::string text = pieces->piece();
  return FirstPiece{std::move(pieces), std::move(text)};
}

Answer stream_of(FirstPiece first) {
  return Answer(std::in_place_index<1>,
                std::make_unique<StatusStream>(std::move(first.pieces), std::move(first.text)));
}

asio::awaitable<Result<Answer>> as_answer(asio::awaitable<Result<Json>> op) {
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Answer(std::in_place_index<0>, std::move(*answer));
}

asio::awaitable<Result<Answer>> list_request(std::shared_ptr<const Context> setup) {
  // The listing is a directory walk of unknown size: on the pool, with the
  // first piece of the answer.
  auto job = [dir = setup->tasks_dir]() -> Result<FirstPiece> {
    cli::StatusIds ids(TRY(list_task_ids(dir)));
    return first_piece(dir, ids);
  };
  auto first = co_await run_request_job(std::move(job));
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return stream_of(std::move(*first));
}

asio::awaitable<Result<Json>> log_request(cli::task::Log req,
                                          std::shared_ptr<const Context> setup) {
  auto job = [dir = setup->tasks_dir, req = std::move(req)] {
    return log_op(dir, req.id, req.offset, req.max_bytes);
  };
  co_return co_await run_request_job(std::move(job));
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

asio::awaitable<Result<Answer>> run_status(cli::StatusIds ids,
                                           std::shared_ptr<const Context> setup) {
  // A few tasks' records are a handful of small reads: cheaper here than a
  // trip through the blocking pool.
  if (ids.size() <= kInlineStatusIds) {
    auto answer = status_op(setup->tasks_dir, ids.to_vector());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return Answer(std::in_place_index<0>, std::move(*answer));
  }
  // Reading a status fails only on an invalid id: once every id passed,
  // nothing can fail and the answer can go out piece by piece.
  auto job = [dir = setup->tasks_dir, ids = std::move(ids)]() -> Result<FirstPiece> {
    cli::StatusIds::Cursor check = ids.cursor();
    for (std::string id; check.next(id);) TRY(validate_task_id(id));
    return first_piece(dir, ids);
  };
  auto first = co_await run_request_job(std::move(job));
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return stream_of(std::move(*first));
}

asio::awaitable<Result<Answer>> run_task(cli::Task task, std::shared_ptr<const Context> setup) {
  // Each branch hands its request by value to a named coroutine, so nothing
  // refers to the visitor once it has returned.
  auto op = std::visit(
      Overload{
          [&](cli::task::Start& r) { return as_answer(start_task(std::move(r), setup)); },
          [&](cli::task::Status& r) { return run_status(cli::StatusIds(std::move(r.id)), setup); },
          [&](cli::task::List&) { return list_request(setup); },
          [&](cli::task::Log& r) { return as_answer(log_request(std::move(r), setup)); },
          [&](cli::task::Signal& r) { return as_answer(signal_request(std::move(r), setup)); },
      },
      task);
  co_return co_await std::move(op);
}

}  // namespace radu::task
