/*
 * Makes one archive-up layer of a home: it walks the home, reads the stored index, picks a full or
 * incremental layer, streams the selected paths through tar and a compressor, uploads the pieces,
 * then writes the new index and answers with a JSON summary. The compressor runs as a
 * blocking-pool job that cuts its output into fixed-size pieces, each named by the sha256_hex of
 * its bytes. It hands them through a PieceChannel to a coroutine that uploads each distinct name
 * once, with at most `concurrency` uploads at a time. The channel is the only state shared between
 * the pool thread and the coroutine. The index is written only after every upload and tar itself
 * have succeeded.
 */
#include "base/digest.hpp"
#include "sync/archive_up.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "rt/detached.hpp"
#include "rt/semaphore.hpp"
#include "sync/archive_index.hpp"
#include "sync/tar_child.hpp"
#include "sync/zstd_stream.hpp"

namespace radu::sync {

namespace asio = boost::asio;

// ---- PieceChannel -------------------------------------------------------------

bool PieceChannel::send(Piece piece) {
  {
    std::unique_lock lock(mutex_);
    // The compressor thread blocks here while room_ pieces are queued and not yet received, so
    // tar's output is read no faster than the uploads take it.
    space_.wait(lock, [&] { return receiver_gone_ || queued_ < room_; });
    // With no receiver left, the writer fails with "the uploader stopped" rather than waiting
    // forever.
    if (receiver_gone_) return false;
    ++queued_;
  }
  // queued_ is counted under the lock before the push, so receive() never decrements a piece that
  // was not counted.
  return queue_.push(std::move(piece));
}

void PieceChannel::close(Status outcome) {
  {
    std::lock_guard lock(mutex_);
    // Only the first close sets the outcome.
    if (!outcome_) outcome_ = std::move(outcome);
  }
  queue_.close();
}

asio::awaitable<std::optional<Piece>> PieceChannel::receive() {
  // Gives nullopt once the queue is closed and empty; each piece received frees one place for a
  // waiting send().
  std::optional<Piece> piece = co_await queue_.pop();
  if (piece) {
    std::lock_guard lock(mutex_);
    --queued_;
    space_.notify_one();
  }
  co_return piece;
}

void PieceChannel::drop_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    // Wakes a send() blocked on a full channel so the compressor thread can return.
    space_.notify_all();
  }
  queue_.close();
  // Discards the pieces still queued.
  queue_.take_all();
}

// Stays nullopt until close() has been called.
std::optional<Status> PieceChannel::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

// ---- PieceWriter -----------------------------------------------------------------

PieceWriter::PieceWriter(std::shared_ptr<PieceChannel> channel, std::uint32_t chunk_bytes)
    : channel_(std::move(channel)), chunk_bytes_(chunk_bytes) {
  piece_.reserve(chunk_bytes_);
}

Status PieceWriter::send_piece() {
  // The name is taken from the bytes before they are moved, since a braced initializer evaluates
  // its parts in order.
  Piece piece{digest::sha256_hex(piece_), std::move(piece_)};
  // Puts the moved-from string back into a known empty state before reserving for the next piece.
  piece_ = std::string();
  piece_.reserve(chunk_bytes_);
  if (!channel_->send(std::move(piece))) return fail("the uploader stopped");
  return {};
}

Status PieceWriter::cut_chunks(std::string_view bytes) {
  while (!bytes.empty()) {
    // Fills the current piece up to chunk_bytes_. For example, with 4 MiB chunks, a piece holding
    // 3 MiB and 2 MiB arriving, 1 MiB completes and sends the piece, and the other 1 MiB starts
    // the next one.
    const std::size_t take = std::min<std::size_t>(bytes.size(), chunk_bytes_ - piece_.size());
    piece_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (piece_.size() == chunk_bytes_) TRY(send_piece());
  }
  return {};
}

Status PieceWriter::flush_last_piece() {
  // The last piece may be shorter than chunk_bytes_; an empty stream sends no piece at all.
  if (!piece_.empty()) TRY(send_piece());
  return {};
}

// ---- compress_layer -----------------------------------------------------------------

namespace {

// What one read of tar's output asks for: tar's pipe holds as much
// (kTarPipeBytes), and fewer, larger calls into the compressor cost less.
constexpr std::size_t kCompressReadBytes = 1 << 20;

}  // namespace

Status compress_layer(UniqueFd tar_stdout, PieceWriter& writer) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Level 3, with one worker per online CPU when there are at least two, else 0.
  auto compressor = ZstdCompressor::create(3, cpus >= 2 ? static_cast<int>(cpus) : 0);
  if (!compressor) return fail(std::move(compressor.error()));
  const ZstdCompressor::Sink to_pieces = [&writer](std::string_view bytes) {
    return writer.cut_chunks(bytes);
  };
  std::string in(kCompressReadBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(tar_stdout.get(), in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the layer with errno; the channel then carries it as the outcome.
    if (n < 0) return fail_errno();
    if (n == 0) break;
    TRY(compressor->feed(std::string_view(in.data(), static_cast<std::size_t>(n)), to_pieces));
  }
  tar_stdout.reset();
  TRY(compressor->finish(to_pieces));
  // The compressor's final bytes go through cut_chunks first, so only the tail can remain for the
  // last piece.
  return writer.flush_last_piece();
}

// ---- the round ------------------------------------------------------------------------

namespace {

// The compressor as a blocking-pool job. Whatever happens to it (it
// returns, throws, or is dropped unrun by a stopping pool), the channel is
// closed with an outcome, which ends the receiver's wait.
struct CompressJob {
  UniqueFd tar_stdout;
  std::shared_ptr<PieceChannel> channel;
  std::uint32_t chunk_bytes = 0;

  CompressJob(UniqueFd out, std::shared_ptr<PieceChannel> ch, std::uint32_t bytes)
      : tar_stdout(std::move(out)), channel(std::move(ch)), chunk_bytes(bytes) {}
  CompressJob(CompressJob&&) = default;
  // A job that ran has already moved its channel out, so only a job destroyed unrun closes the
  // channel here.
  ~CompressJob() {
    if (channel) channel->close(fail("the compressor was dropped before it ran"));
  }

  void operator()() {
    // Moved out so the destructor does not close the channel a second time.
    auto ch = std::move(channel);
    Status outcome;
    try {
      PieceWriter writer(ch, chunk_bytes);
      outcome = compress_layer(std::move(tar_stdout), writer);
    } catch (const std::exception& e) {
      outcome = fail(e.what());
    } catch (...) {
      outcome = fail("the compressor failed without a result");
    }
    // Closing with the outcome ends the receiver's loop in upload_pieces.
    ch->close(std::move(outcome));
  }
};

// Drops the receiving side of the channel on every way out of the round.
struct ReceiverGuard {
  std::shared_ptr<PieceChannel> channel;
  // Runs on every exit, failure included, so a compressor blocked in send() is released.
  ~ReceiverGuard() { channel->drop_receiver(); }
};

// Where each finished upload reports.
using UploadDone = rt::Queue<Status>;

struct UploadCompletion {
  std::shared_ptr<UploadDone> done;
  std::shared_ptr<asio::cancellation_signal> signal;  // alive while the task runs
  // Pushes exactly one outcome per task; a task that threw counts as a failure.
  void operator()(std::exception_ptr error, Status outcome) {
    if (error) outcome = fail(rt::describe_exception(error));
    done->push(std::move(outcome));
  }
};

// The round's upload tasks. Dropping the set aborts those still running.
class UploadSet {
 public:
  explicit UploadSet(asio::any_io_executor ex)
      : ex_(std::move(ex)), done_(std::make_shared<UploadDone>()) {}
  UploadSet(const UploadSet&) = delete;
  // Terminal cancellation reaches only the tasks whose completion still holds their signal.
  ~UploadSet() {
    for (auto& weak : signals_)
      if (auto signal = weak.lock()) signal->emit(asio::cancellation_type::terminal);
  }

  void start(asio::awaitable<Status> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto slot = signal->slot();
    // The set keeps only a weak reference; the completion owns the signal until the task ends.
    signals_.push_back(signal);
    ++running_;
    asio::co_spawn(ex_, std::move(task),
                   asio::bind_cancellation_slot(slot, UploadCompletion{done_, std::move(signal)}));
  }

  // The tasks that already ended; the first failure among them.
  Status collect_finished() {
    Status first;
    // A default Status is a success, so `first` keeps the earliest failure only.
    for (Status& outcome : done_->take_all()) {
      --running_;
      if (!outcome && first) first = std::move(outcome);
    }
    // Forgets the signals of tasks that have ended.
    std::erase_if(signals_, [](const auto& weak) { return weak.expired(); });
    return first;
  }

  // Waits for the rest; the first failure ends the wait.
  asio::awaitable<Status> wait_all() {
    // Failures already reported end the wait before any new waiting.
    if (Status finished = collect_finished(); !finished) co_return finished;
    while (running_ > 0) {
      std::optional<Status> outcome = co_await done_->pop();
      // An empty pop means the queue ended while tasks were still counted as running.
      if (!outcome) co_return fail("the upload tasks were dropped");
      --running_;
      if (!*outcome) co_return std::move(*outcome);
    }
    co_return Status{};
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<UploadDone> done_;
  std::vector<std::weak_ptr<asio::cancellation_signal>> signals_;
  std::size_t running_ = 0;
};

asio::awaitable<Status> upload_chunk(std::shared_ptr<DoorClient> client, TransferSettings settings,
                                     std::string name, std::string bytes,
                                     rt::Semaphore::Permit permit, DoorRetryTiming retry) {
  // put() takes its bytes by value: every attempt sends a fresh copy.
  auto make = [&] { return client->store->put(settings, name, bytes); };
  // with_door_retry calls `make` for each attempt, and `make` captures `bytes` by reference, so
  // the bytes outlive every retry.
  StoreResult<void> stored = co_await with_door_retry<void>(*client, make, retry);
  // Frees the slot as soon as the retries end, before the result is examined, so the next piece
  // can start uploading.
  permit.release();
  if (!stored) {
    // The label alone, as callers match it; what the door answered goes to
    // the daemon's log.
    client->note_failure(stored.error());
    // Only the label reaches the caller; note_failure keeps the door's answer.
    co_return fail("chunk upload failed: " + std::string(stored.error().label()));
  }
  co_return Status{};
}

// Says that a path of the home is left out of the layer and the index
// because tar cannot take it; called by the walk, once for each such path.
void warn_too_long(const std::string& raw_path) {
  log::warn(log::target::runtime,
            "a path of the home is too long for tar; the layer and the index leave it out",
            {{"path", utf8::lossy(raw_path)}, {"bytes", raw_path.size()}});
}

// tar, the compressor and the uploads of one layer, from the start of tar to
// its end.
asio::awaitable<Result<UploadedLayer>> stream_layer(const std::string& home,
                                                    const std::vector<Entry>& selection,
                                                    const TransferSettings& settings,
                                                    std::shared_ptr<DoorClient> client,
                                                    DoorRetryTiming retry) {
  // tar writes the archive of the selected raw paths to its stdout, which the compressor job
  // reads.
  auto tar = TarChild::start(TarDirection::Create, home, tar_file_list(selection));
  if (!tar) co_return fail(std::move(tar.error()));

  auto ex = co_await asio::this_coro::executor;
  // Room for two pieces per upload slot: with concurrency 4, eight pieces may wait in the channel.
  auto channel = std::make_shared<PieceChannel>(2 * static_cast<std::size_t>(settings.concurrency));
  // If submission fails, the dropped job's destructor closes the channel.
  if (!rt::blocking_pool(ex).submit(CompressJob(tar->take_stdout(), channel, settings.chunk_bytes)))
    co_return fail("cannot compress the archive: the blocking pool has stopped");
  // The pieces are drained before tar is awaited: with the channel full, the compressor stops
  // reading tar's output, so tar could not end.
  auto uploaded = co_await upload_pieces(std::move(channel), std::move(client), settings, retry);
  if (!uploaded) co_return fail(std::move(uploaded.error()));

  if (Status ended = co_await tar->finish(); !ended) co_return fail(std::move(ended.error()));
  co_return std::move(*uploaded);
}

}  // namespace

asio::awaitable<Result<UploadedLayer>> upload_pieces(std::shared_ptr<PieceChannel> channel,
                                                     std::shared_ptr<DoorClient> client,
                                                     TransferSettings settings,
                                                     DoorRetryTiming retry) {
  ReceiverGuard receiver{channel};
  auto ex = co_await asio::this_coro::executor;
  rt::Semaphore permits(static_cast<std::size_t>(settings.concurrency));
  UploadSet uploads(ex);
  std::unordered_set<std::string> seen;
  UploadedLayer layer;
  for (;;) {
    std::optional<Piece> piece = co_await channel->receive();
    if (!piece) break;
    // Every piece is counted and listed in order, repeated names included, so the chunk list
    // describes the whole stream.
    layer.bytes += piece->bytes.size();
    layer.chunks.push_back(piece->name);
    // A name already uploaded in this layer is not sent again.
    if (seen.insert(piece->name).second) {
      // Receiving stops here while `concurrency` uploads are running, and that in turn fills the
      // channel and pauses the compressor.
      rt::Semaphore::Permit permit = co_await permits.acquire();
      uploads.start(upload_chunk(client, settings, std::move(piece->name), std::move(piece->bytes),
                                 std::move(permit), retry));
    }
    // An early failure returns at once; the destruction of `uploads` cancels the rest, and
    // `receiver` releases the compressor.
    if (Status finished = uploads.collect_finished(); !finished)
      co_return fail(std::move(finished.error()));
  }
  if (Status all = co_await uploads.wait_all(); !all) co_return fail(std::move(all.error()));

  // The queue ended, so close() has normally set the outcome by now.
  std::optional<Status> compressed = channel->outcome();
  if (!compressed)
    co_return fail("cannot compress the archive: the compressor ended without a result");
  if (!*compressed)
    co_return fail(std::move(compressed->error()).context("cannot compress the archive"));
  co_return layer;
}

asio::awaitable<Result<RoundAnswer>> archive_up(std::string home_dir, std::string state_dir,
                                                CheckedArchiveUp plan,
                                                std::shared_ptr<DoorClient> client,
                                                DoorRetryTiming retry) {
  const auto started = std::chrono::steady_clock::now();

  // Called on the pool's thread for each path left out for its length.
  WalkTooLong too_long = warn_too_long;
  auto walked = co_await walk_home(home_dir, plan.exclude, std::move(too_long));
  if (!walked) co_return fail(std::move(walked.error()));

  struct ReadIndex {
    std::string dir;
    std::optional<Index> operator()() const { return read_index(dir); }
  };
  ReadIndex read{state_dir};
  // A missing or malformed index gives nullopt, which makes choose_layer pick a full layer.
  std::optional<Index> stored = co_await rt::run_blocking(std::move(read));

  // An unreadable path is neither archived nor deleted; the index keeps
  // what the layers below hold for it (nothing, for a full layer).
  LayerChoice choice = choose_layer(plan.base, stored, std::move(*walked));
  // The stored entries are no longer needed; their memory is freed before the upload.
  stored.reset();
  const bool increment = choice.increment;
  // A reference into `choice`: only `recorded` and `deleted` are moved out later, so `selection`
  // stays valid.
  const std::vector<Entry>& selection = choice.selection;

  UploadedLayer layer;
  // With nothing selected, no tar runs and the layer has no chunks and no bytes, but the index is
  // still written under the new layer name.
  if (!selection.empty()) {
    auto streamed = co_await stream_layer(home_dir, selection, plan.settings, client, retry);
    if (!streamed) co_return fail(std::move(streamed.error()));
    layer = std::move(*streamed);
  }

  struct WriteIndex {
    std::string dir;
    Index index;
    Status operator()() const { return write_index(dir, index); }
  };
  WriteIndex write{state_dir, Index{plan.layer, std::move(choice.recorded)}};
  Status written = co_await rt::run_blocking(std::move(write));
  if (!written) co_return fail(std::move(written.error()));

  nlohmann::json result = nlohmann::json::object();
  result["layer"] = plan.layer;
  result["kind"] = increment ? "increment" : "full";
  // The base is reported only for an increment, which choose_layer picks only when `plan.base` is
  // set.
  result["base"] = increment ? nlohmann::json(*plan.base) : nlohmann::json(nullptr);
  result["chunks"] = std::move(layer.chunks);
  result["bytes"] = layer.bytes;
  // Counts every selected entry, directories and links included.
  result["files"] = selection.size();
  result["deleted"] = std::move(choice.deleted);
  result["ms"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
  co_return RoundAnswer{std::move(result), false};
}

}  // namespace radu::sync
