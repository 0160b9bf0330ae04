#include "sync/archive_down.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "rt/blocking.hpp"
#include "rt/detached.hpp"
#include "rt/queue.hpp"
#include "sync/archive_index.hpp"
#include "sync/archive_up.hpp"
#include "sync/home_writes.hpp"
#include "sync/tar_child.hpp"
#include "sync/tar_members.hpp"
#include "sync/zstd_stream.hpp"

namespace radu::sync {

namespace asio = boost::asio;

// ---- ChunkChannel ---------------------------------------------------------------

asio::awaitable<bool> ChunkChannel::send(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) co_return false;
  }
  rt::CountingLimit::Permits room = co_await space_.acquire();
  {
    std::lock_guard lock(mutex_);
    if (!receiver_gone_ && !closed_) {
      items_.push_back(Item{std::move(bytes), std::move(room)});
      ready_.notify_one();
      co_return true;
    }
  }
  co_return false;
}

void ChunkChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

std::optional<std::string> ChunkChannel::receive() {
  Item item;
  {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return receiver_gone_ || closed_ || !items_.empty(); });
    if (receiver_gone_ || items_.empty()) return std::nullopt;
    item = std::move(items_.front());
    items_.pop_front();
  }
  // The chunk has left the channel: its room goes back to the sender.
  item.room.release();
  return std::move(item.bytes);
}

void ChunkChannel::drop_receiver() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(items_);
  }
  // Their permits go back here, which wakes a sender waiting for room.
}

// ---- decompress_layer ------------------------------------------------------------

namespace {

// The most one write to tar holds: fewer, larger writes cost tar and the
// daemon less, and tar's pipe holds several (kTarPipeBytes).
constexpr std::size_t kTarWrite = 128 * 1024;

// tar's standard input, written in large pieces, each written whole: the
// short runs the check passes on (a header, then a member's data) gather
// first, and a run that is large already goes out without a copy.
class TarInput {
 public:
  explicit TarInput(int fd) : fd_(fd) { gathered_.reserve(kTarWrite); }

  Status write(std::string_view bytes) {
    const bool large = bytes.size() >= kTarWrite / 2;
    if (large || gathered_.size() + bytes.size() > kTarWrite) TRY(flush());
    if (large) return files::write_all(fd_, bytes);
    gathered_.append(bytes);
    return {};
  }

  Status flush() {
    if (gathered_.empty()) return {};
    Status written = files::write_all(fd_, gathered_);
    gathered_.clear();
    return written;
  }

 private:
  int fd_;
  std::string gathered_;
};

}  // namespace

Status decompress_layer(ChunkChannel& channel, UniqueFd tar_stdin, MemberCheck* check) {
  auto frames = ZstdFrames::create();
  if (!frames) return fail(std::move(frames.error()));
  TarInput input(tar_stdin.get());
  const ZstdFrames::Sink to_tar = [&input](std::string_view out) { return input.write(out); };
  const ZstdFrames::Sink checked = [&](std::string_view out) { return check->feed(out, to_tar); };
  const ZstdFrames::Sink& sink = check != nullptr ? checked : to_tar;
  while (std::optional<std::string> chunk = channel.receive()) TRY(frames->feed(*chunk, sink));
  TRY(frames->finish());
  if (check != nullptr) TRY(check->end(to_tar));
  return input.flush();
}

// ---- remove_deleted_path ------------------------------------------------------------

Status remove_deleted_path(const std::string& home, const std::string& relative) {
  std::string full = home;
  if (full.empty() || full.back() != '/') full += '/';
  full += relative;
  return with_context(remove_path_beneath(home, full), "cannot remove " + full);
}

// ---- fetch_layer_chunk ---------------------------------------------------------------

namespace {

// Hashes a fetched chunk on the blocking pool and hands its bytes back.
struct CheckChunk {
  std::string name;
  std::string bytes;
  std::optional<std::string> operator()() {
    if (digest::sha256_hex(bytes) != name) return std::nullopt;
    return std::move(bytes);
  }
};

}  // namespace

asio::awaitable<StoreResult<std::string>> fetch_layer_chunk(std::shared_ptr<DoorClient> client,
                                                            TransferSettings settings,
                                                            std::string name,
                                                            DoorRetryTiming retry) {
  auto make = [&] { return client->store->get(settings, name); };
  StoreResult<std::string> got = co_await with_door_retry<std::string>(*client, make, retry);
  if (!got) co_return got;
  CheckChunk check{name, std::move(*got)};
  std::optional<std::string> checked = co_await rt::run_blocking(std::move(check));
  if (!checked) co_return std::unexpected(StoreError::refused("its bytes do not match its name"));
  co_return std::move(*checked);
}

// ---- the round ----------------------------------------------------------------------------

namespace {

// How one fetch task ended: its result, or the text of what escaped it.
struct Fetched {
  std::optional<StoreResult<std::string>> result;
  std::string failure;
};
using FetchSlot = rt::Queue<Fetched>;

// Delivers a fetch task's end into its slot. The task is not bound to the
// round's cancellation: a fetch let go runs to its end and its result is
// dropped with the slot.
struct FetchDone {
  std::shared_ptr<FetchSlot> slot;
  void operator()(std::exception_ptr error, Fetched fetched) {
    if (error) fetched.failure = rt::describe_exception(error);
    slot->push(std::move(fetched));
  }
};

asio::awaitable<Fetched> fetch_task(std::shared_ptr<DoorClient> client, TransferSettings settings,
                                    std::string name, DoorRetryTiming retry) {
  Fetched fetched;
  fetched.result =
      co_await fetch_layer_chunk(std::move(client), std::move(settings), std::move(name), retry);
  co_return fetched;
}

// How the decompressor ended: its outcome, or the text of what stopped it
// before it had one.
struct Decompressed {
  Status outcome;
  std::string failure;
};
using DecompressSlot = rt::Queue<Decompressed>;

// The decompressor as a blocking-pool job. Whatever happens to it (it
// returns, throws, or is dropped unrun by a stopping pool), tar's standard
// input is closed, the channel's receiver is dropped and an end is
// delivered.
struct DecompressJob {
  std::shared_ptr<ChunkChannel> channel;
  UniqueFd tar_stdin;
  std::shared_ptr<DecompressSlot> done;
  std::shared_ptr<MemberCheck> check;

  DecompressJob(std::shared_ptr<ChunkChannel> ch, UniqueFd fd, std::shared_ptr<DecompressSlot> d,
                std::shared_ptr<MemberCheck> c)
      : channel(std::move(ch)), tar_stdin(std::move(fd)), done(std::move(d)), check(std::move(c)) {}
  DecompressJob(DecompressJob&&) = default;
  ~DecompressJob() {
    if (!channel) return;
    tar_stdin.reset();
    channel->drop_receiver();
    done->push(Decompressed{{}, "the decompressor was dropped before it ran"});
  }

  void operator()() {
    auto ch = std::move(channel);
    Decompressed end;
    try {
      end.outcome = decompress_layer(*ch, std::move(tar_stdin), check.get());
    } catch (...) {
      end.failure = rt::describe_exception(std::current_exception());
    }
    tar_stdin.reset();
    ch->drop_receiver();
    done->push(std::move(end));
  }
};

// Ends the stream on every way out of a layer, so that a decompressor that
// is let go sees the end and closes tar's standard input.
struct SenderGuard {
  std::shared_ptr<ChunkChannel> channel;
  ~SenderGuard() { channel->close(); }
};

// Fetching, decompression and extraction of one layer's chunks.
asio::awaitable<Status> extract_layer(const std::string& home, const RawLayer& layer,
                                      const TransferSettings& settings,
                                      std::shared_ptr<DoorClient> client, DoorRetryTiming retry) {
  auto tar = TarChild::start(TarDirection::Extract, home);
  if (!tar) co_return fail(std::move(tar.error()));

  auto ex = co_await asio::this_coro::executor;
  const std::size_t concurrency = std::max<std::size_t>(settings.concurrency, 1);
  auto channel = std::make_shared<ChunkChannel>(2 * concurrency);
  auto decompressed = std::make_shared<DecompressSlot>();
  // Every member is checked before tar sees it, and tar is handed only
  // what it lays safely; the rest is laid by the check.
  auto check = std::make_shared<MemberCheck>(home);
  if (!rt::blocking_pool(ex).submit(DecompressJob(channel, tar->take_stdin(), decompressed, check)))
    co_return fail("cannot decompress the archive: the blocking pool has stopped");

  {
    SenderGuard sender{channel};
    std::deque<std::shared_ptr<FetchSlot>> queued;
    std::size_t next = 0;
    for (;;) {
      while (queued.size() < concurrency && next < layer.chunks.size()) {
        auto slot = std::make_shared<FetchSlot>();
        asio::co_spawn(ex, fetch_task(client, settings, layer.chunks[next], retry),
                       FetchDone{slot});
        queued.push_back(std::move(slot));
        ++next;
      }
      if (queued.empty()) break;
      std::shared_ptr<FetchSlot> oldest = std::move(queued.front());
      queued.pop_front();
      std::optional<Fetched> fetched = co_await oldest->pop();
      if (!fetched) co_return fail("the chunk fetch ended without a result");
      if (!fetched->result) co_return fail(std::move(fetched->failure));
      if (!*fetched->result) {
        // The label alone, as callers match it; what the door answered goes
        // to the daemon's log.
        const StoreError& error = fetched->result->error();
        client->note_failure(error);
        co_return fail("chunk download failed: " + std::string(error.label()));
      }
      // A decompressor that is gone has its own error to report below.
      if (!co_await channel->send(std::move(**fetched->result))) break;
    }
  }

  std::optional<Decompressed> ended = co_await decompressed->pop();
  auto tar_text = co_await tar->end();
  // The check's own part is finished whatever became of the stream, once
  // the decompressor has let it go: the directories it made get their
  // owners, modes and times even when a later member failed the layer.
  struct Finish {
    std::shared_ptr<MemberCheck> check;
    Status operator()() const { return check->finish(); }
  };
  Finish finish{check};
  if (!ended) co_return fail("the decompressor ended without a result");
  Status laid = co_await rt::run_blocking(std::move(finish));
  if (!ended->failure.empty()) co_return fail(std::move(ended->failure));
  if (check->refusal()) co_return fail(*check->refusal());
  if (!ended->outcome)
    co_return fail(std::move(ended->outcome.error()).context("cannot decompress the archive"));
  if (!tar_text) co_return fail(std::move(tar_text.error()));
  if (Status status = check_tar_status(TarDirection::Extract, *tar_text); !status) co_return status;
  co_return laid;
}

// Removes the layer's deleted paths, in the plan's order, on the blocking pool.
struct RemoveDeleted {
  std::string home;
  std::vector<std::string> deleted;
  Status operator()() const {
    for (const std::string& relative : deleted) TRY(remove_deleted_path(home, relative));
    return {};
  }
};

// One layer: its deletions first (tar cannot lay a file over a directory
// that still holds entries, and a path both deleted and archived must end
// as the archive holds it), then its archive.
asio::awaitable<Status> lay_layer(const std::string& home, const RawLayer& layer,
                                  const TransferSettings& settings,
                                  std::shared_ptr<DoorClient> client, DoorRetryTiming retry) {
  if (!layer.deleted.empty()) {
    RemoveDeleted remove{home, layer.deleted};
    Status removed = co_await rt::run_blocking(std::move(remove));
    if (!removed) co_return removed;
  }
  if (layer.chunks.empty()) co_return Status{};
  co_return co_await extract_layer(home, layer, settings, std::move(client), retry);
}

}  // namespace

asio::awaitable<Result<RoundAnswer>> archive_down(std::string home_dir, std::string state_dir,
                                                  CheckedArchiveDown plan,
                                                  std::shared_ptr<DoorClient> client,
                                                  DoorRetryTiming retry) {
  const auto started = std::chrono::steady_clock::now();

  for (const RawLayer& layer : plan.layers) {
    Status laid = co_await lay_layer(home_dir, layer, plan.settings, client, retry);
    if (!laid) co_return fail(std::move(laid.error()).context("layer " + layer.layer));
  }

  auto walked = co_await walk_home(home_dir, plan.exclude);
  if (!walked) co_return fail(std::move(walked.error()));
  const std::size_t files = walked->size();

  const std::string last = plan.layers.empty() ? std::string() : plan.layers.back().layer;
  struct WriteIndex {
    std::string dir;
    Index index;
    Status operator()() const { return write_index(dir, index); }
  };
  WriteIndex write{state_dir, Index{last, std::move(*walked)}};
  Status written = co_await rt::run_blocking(std::move(write));
  if (!written) co_return fail(std::move(written.error()));

  nlohmann::json result = nlohmann::json::object();
  result["layer"] = last;
  result["layers"] = plan.layers.size();
  result["files"] = files;
  result["ms"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
  co_return RoundAnswer{std::move(result), false};
}

}  // namespace radu::sync
