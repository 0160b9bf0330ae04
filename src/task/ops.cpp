#include "task/ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/encoding.hpp"
#include "base/fd.hpp"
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

namespace {

// The one writer of a status answer's text, whole or in pieces: "[" where it
// begins the answer, each task's status (append_status_text) after a comma
// unless it is the answer's first, and "]" where it ends the answer. A
// piece of a long answer, and each part of one, has its own writer, told
// whether a status of the answer went before what it writes.
class StatusAnswerWriter {
 public:
  StatusAnswerWriter(std::string& out, bool begins_answer, bool after_status)
      : out_(out), comma_(after_status) {
    if (begins_answer) out_ += '[';
  }

  void add(const TaskStatus& status) {
    if (comma_) out_ += ',';
    comma_ = true;
    append_status_text(out_, status);
  }
  // Statuses that another writer wrote, with the comma it put before them.
  void add_written(std::string_view statuses) { out_ += statuses; }
  void end_answer() { out_ += ']'; }

 private:
  std::string& out_;
  bool comma_;
};

}  // namespace

Result<nlohmann::json> status_op(const std::string& tasks_dir,
                                 const std::vector<std::string>& ids) {
  return value_of_status_text(TRY(status_text(tasks_dir, wire::StatusIds(ids))));
}

Result<std::string> status_text(const std::string& tasks_dir, const wire::StatusIds& ids) {
  std::string text;
  StatusAnswerWriter answer(text, true, false);
  wire::StatusIds::Cursor cursor = ids.cursor();
  for (std::string id; cursor.next(id);) {
    TRY(validate_task_id(id));
    answer.add(read_task_status(tasks_dir, id));
  }
  answer.end_answer();
  return text;
}

Result<nlohmann::json> log_op(const std::string& tasks_dir, const std::string& id,
                              std::uint64_t offset, std::uint64_t max_bytes) {
  TRY(validate_task_id(id));
  if (max_bytes > kMaxLogBytes) return fail("max-bytes exceeds 16 MiB");
  // Tasks can plant anything at their log's name: a FIFO must not hold the
  // open (nor, through it, a pool thread and a request permit), and the
  // supervisor child never makes the log a link.
  const UniqueFd file =
      TRY(files::open_regular(task_file_path(tasks_dir, id, File::Log), files::FinalLink::Refuse));
  const int fd = file.get();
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
  const auto graced = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  const auto until = graced + timing.signal_extra_wait;
  const std::string exit_path = task_file_path(tasks_dir, id, File::Exit);
  for (bool first = true;; first = false) {
    if (files::exists(exit_path)) co_return task_status(tasks_dir, id);
    // When the supervisor child is gone the daemon signals the group itself:
    // TERM at the first look, KILL at the looks past the grace, between
    // sweeps. Each is a few reads of small /proc and record files, so they
    // are not repeated while the grace runs; a failure here is left to the
    // sweep, which logs it.
    if (first || std::chrono::steady_clock::now() >= graced)
      (void)enforce_stop(tasks_dir, id, timing);
    if (std::chrono::steady_clock::now() >= until)
      co_return fail("termination pending; no exit fact yet");
    co_await rt::sleep(timing.signal_poll);
  }
}

namespace {

// The ids of one piece of a long answer, what the listing saw of them, and
// the text of each of its parts once read.
struct Batch {
  std::vector<std::string> ids;
  std::vector<SeenRecords> seen;  // one per id for a listing, else empty
  bool first = false;             // the answer's first piece: opens with "["
  bool comma = false;             // statuses were written before this piece
  bool last = false;              // the answer's last piece: closes with "]"
  std::vector<std::string> parts;
  bool read = false;  // parts holds the statuses
};

// A long status or list answer between its pieces: the ids still to answer
// and where the text stands. Batches are taken one at a time (the next piece
// is asked for once the last one came back); the parts of one batch are read
// by concurrent pool jobs, which share only what never changes.
class StatusPieces {
 public:
  // The statuses of `ids`, read relative to the tasks directory when it can
  // be opened; `seen`, when given, is what the listing of `ids` saw.
  StatusPieces(std::string tasks_dir, const wire::StatusIds& ids, std::optional<TasksDir> dir,
               std::vector<SeenRecords> seen)
      : tasks_dir_(std::move(tasks_dir)),
        dir_(std::move(dir)),
        seen_(std::move(seen)),
        ids_(ids.cursor()),
        remaining_(ids.size()) {}

  bool done() const { return done_; }

  // The ids of the next piece: up to kStatusBatch of them. Every id must be
  // valid.
  std::shared_ptr<Batch> take() {
    auto batch = std::make_shared<Batch>();
    batch->first = !opened_;
    batch->comma = written_;
    opened_ = true;
    batch->ids.reserve(std::min(remaining_, kStatusBatch));
    for (std::string id; batch->ids.size() < kStatusBatch && remaining_ > 0; --remaining_) {
      if (!ids_.next(id)) {
        remaining_ = 0;
        break;
      }
      if (next_ < seen_.size()) batch->seen.push_back(seen_[next_]);
      ++next_;
      batch->ids.push_back(std::move(id));
    }
    if (!batch->ids.empty()) written_ = true;
    batch->last = done_ = remaining_ == 0;
    return batch;
  }

  // take(), with the statuses read at once when one job reads them all:
  // a short answer costs no second trip to the pool.
  std::shared_ptr<Batch> take_and_read_small() {
    auto batch = take();
    if (batch->ids.size() < 2 * kMinStatusesPerJob) {
      if (!batch->ids.empty()) batch->parts.push_back(part(*batch, 0, 1));
      batch->read = true;
    }
    return batch;
  }

  // How many pool jobs read the statuses of `batch`: one per
  // kMinStatusesPerJob ids, at most kStatusJobsPerPiece.
  static std::size_t jobs_for(const Batch& batch) {
    return std::clamp<std::size_t>(batch.ids.size() / kMinStatusesPerJob, 1, kStatusJobsPerPiece);
  }

  // The statuses of part `part` of `jobs` of `batch`, after a comma when a
  // status of the answer goes before them.
  std::string part(const Batch& batch, std::size_t part, std::size_t jobs) const {
    const std::size_t n = batch.ids.size();
    const std::size_t from = n * part / jobs, to = n * (part + 1) / jobs;
    std::string out;
    out.reserve((to - from) * 128);
    StatusAnswerWriter statuses(out, false, batch.comma || from > 0);
    for (std::size_t i = from; i < to; ++i) {
      if (!dir_) statuses.add(read_task_status(tasks_dir_, batch.ids[i]));
      else
        statuses.add(read_task_status(*dir_, batch.ids[i],
                                      i < batch.seen.size() ? batch.seen[i] : SeenRecords{}));
    }
    return out;
  }

  // The piece's text from the parts read.
  static void append_piece(std::string& out, const Batch& batch) {
    StatusAnswerWriter piece(out, batch.first, batch.comma);
    for (const std::string& text : batch.parts) piece.add_written(text);
    if (batch.last) piece.end_answer();
  }

 private:
  const std::string tasks_dir_;
  const std::optional<TasksDir> dir_;
  const std::vector<SeenRecords> seen_;
  wire::StatusIds::Cursor ids_;
  std::size_t remaining_;
  std::size_t next_ = 0;  // the position of the next id
  bool opened_ = false;
  bool written_ = false;
  bool done_ = false;
};

// Reads parts [from, to) of `batch` on as many pool jobs at once.
asio::awaitable<void> read_parts(std::shared_ptr<const StatusPieces> pieces,
                                 std::shared_ptr<Batch> batch, std::size_t from, std::size_t to) {
  if (to - from == 1) {
    const std::size_t jobs = batch->parts.size();
    auto job = [pieces, batch, from, jobs] { return pieces->part(*batch, from, jobs); };
    batch->parts[from] = co_await run_request_job(std::move(job));
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  const std::size_t mid = from + (to - from) / 2;
  co_await (read_parts(pieces, batch, from, mid) && read_parts(pieces, batch, mid, to));
}

class StatusStream final : public AnswerStream {
 public:
  StatusStream(std::shared_ptr<StatusPieces> pieces, std::shared_ptr<Batch> first)
      : pieces_(std::move(pieces)), batch_(std::move(first)) {}

  asio::awaitable<bool> next(std::string& out) override {
    if (!batch_) {
      if (pieces_->done()) co_return false;
      auto job = [pieces = pieces_] { return pieces->take_and_read_small(); };
      batch_ = co_await run_request_job(std::move(job));
    }
    std::shared_ptr<Batch> batch = std::move(batch_);
    batch_.reset();
    if (!batch->read) {
      batch->parts.resize(StatusPieces::jobs_for(*batch));
      co_await read_parts(pieces_, batch, 0, batch->parts.size());
    }
    StatusPieces::append_piece(out, *batch);
    co_return true;
  }

 private:
  std::shared_ptr<StatusPieces> pieces_;
  std::shared_ptr<Batch> batch_;  // taken, not read yet
};

// What the first job of a long answer hands back: the rest of the answer and
// the ids of its first piece.
struct FirstPiece {
  std::shared_ptr<StatusPieces> pieces;
  std::shared_ptr<Batch> batch;
};

FirstPiece first_piece(std::string tasks_dir, const wire::StatusIds& ids,
                       std::optional<TasksDir> dir, std::vector<SeenRecords> seen = {}) {
  auto pieces =
      std::make_shared<StatusPieces>(std::move(tasks_dir), ids, std::move(dir), std::move(seen));
  auto batch = pieces->take_and_read_small();
  return FirstPiece{std::move(pieces), std::move(batch)};
}

Answer stream_of(FirstPiece first) {
  return Answer(std::in_place_index<1>,
                std::make_unique<StatusStream>(std::move(first.pieces), std::move(first.batch)));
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
    TasksDir tasks = TRY(TasksDir::open(dir));
    TaskListing listing = TRY(list_tasks(tasks));
    wire::StatusIds ids(std::move(listing.ids));
    return first_piece(dir, ids, std::move(tasks), std::move(listing.seen));
  };
  auto first = co_await run_request_job(std::move(job));
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return stream_of(std::move(*first));
}

asio::awaitable<Result<Json>> log_request(wire::task::Log req,
                                          std::shared_ptr<const Context> setup) {
  auto job = [dir = setup->tasks_dir, req = std::move(req)] {
    return log_op(dir, req.id, req.offset, req.max_bytes);
  };
  co_return co_await run_request_job(std::move(job));
}

asio::awaitable<Result<Json>> signal_request(wire::task::Signal sig,
                                             std::shared_ptr<const Context> setup) {
  // The stop record is written by then even when this request's deadline
  // passed first: the job counts as in flight until it returns.
  auto job = [dir = setup->tasks_dir, sig, held = setup->hold_in_flight()] {
    return signal_begin(dir, sig.id, sig.grace_ms);
  };
  auto begun = co_await rt::run_blocking(std::move(job));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  if (*begun) co_return std::move(**begun);
  co_return co_await signal_wait(setup->tasks_dir, sig.id, sig.grace_ms, setup->timing);
}

}  // namespace

asio::awaitable<Result<Answer>> run_status(wire::StatusIds ids,
                                           std::shared_ptr<const Context> setup) {
  // A few tasks' records are a handful of small reads: cheaper here than a
  // trip through the blocking pool.
  if (ids.size() <= kInlineStatusIds) {
    auto answer = status_text(setup->tasks_dir, ids);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return Answer(std::in_place_index<0>, value_of_status_text(*answer));
  }
  // Reading a status fails only on an invalid id: once every id passed,
  // nothing can fail and the answer can go out piece by piece.
  auto job = [dir = setup->tasks_dir, ids = std::move(ids)]() -> Result<FirstPiece> {
    wire::StatusIds::Cursor check = ids.cursor();
    for (std::string id; check.next(id);) TRY(validate_task_id(id));
    // A directory that cannot be opened answers through the paths, as a
    // short status does.
    auto tasks = TasksDir::open(dir);
    return first_piece(dir, ids, tasks ? std::optional<TasksDir>(std::move(*tasks)) : std::nullopt);
  };
  auto first = co_await run_request_job(std::move(job));
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return stream_of(std::move(*first));
}

asio::awaitable<Result<Answer>> run_task(wire::Task task, std::shared_ptr<const Context> setup) {
  // Each branch hands its request by value to a named coroutine, so nothing
  // refers to the visitor once it has returned.
  auto op = std::visit(
      Overload{
          [&](wire::task::Start& r) { return as_answer(start_task(std::move(r), setup)); },
          [&](wire::task::Status& r) {
            return run_status(wire::StatusIds(std::move(r.id)), setup);
          },
          [&](wire::task::List&) { return list_request(setup); },
          [&](wire::task::Log& r) { return as_answer(log_request(std::move(r), setup)); },
          [&](wire::task::Signal& r) { return as_answer(signal_request(std::move(r), setup)); },
      },
      task);
  co_return co_await std::move(op);
}

}  // namespace radu::task
