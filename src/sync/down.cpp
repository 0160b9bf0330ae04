#include "sync/down.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/path.hpp"
#include "base/utf8.hpp"
#include "wire/protocol.hpp"
#include "rt/blocking.hpp"
#include "rt/oneshot.hpp"
#include "rt/permits.hpp"
#include "rt/task_set.hpp"

namespace radu::sync {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The cut of an io_error entry's "reason", in characters.
constexpr std::size_t kReasonChars = 200;

using FileOutcomes = std::vector<std::pair<std::size_t, DownOutcome>>;
using Permits = rt::CountingLimit::Permits;

// The directories of a round's files. Each plan file's parent directory is
// flushed once, after the last of the plan's files in it has ended, with
// the directories made for those files; a file is reported written only
// after that flush. Only the scheduler thread uses it.
class DirectoryFlushes {
 public:
  explicit DirectoryFlushes(const std::vector<CheckedFile>& files) {
    for (const CheckedFile& file : files) ++pending_[std::string(path::parent(file.path))].files;
  }

  // The file at `path` ended, having changed the directories `changed`
  // (none unless it was written). Answers what must be flushed now: the
  // directories of its parent's files once the last of them has ended.
  std::vector<ChangedDir> ended(const std::string& path, std::vector<ChangedDir> changed) {
    auto it = pending_.find(std::string(path::parent(path)));
    if (it == pending_.end()) return changed;  // not a file of the plan: at once
    Pending& dir = it->second;
    for (ChangedDir& c : changed) {
      const bool seen = std::any_of(dir.changed.begin(), dir.changed.end(),
                                    [&](const ChangedDir& d) { return d.id == c.id; });
      if (!seen) {
        dir.changed.push_back(std::move(c));
        ++held_;
      }
    }
    std::vector<ChangedDir> now;
    // Past max_held_ descriptors held (a plan that goes back and forth
    // between many directories), a directory is flushed at once, and
    // again after a later file changes it.
    if (--dir.files == 0 || held_ > max_held_) {
      held_ -= dir.changed.size();
      now = std::move(dir.changed);
      dir.changed.clear();
    }
    if (dir.files == 0) pending_.erase(it);
    return now;
  }

  // What is still to flush (files that never ended: a round that stopped
  // starting them).
  std::vector<ChangedDir> rest() {
    std::vector<ChangedDir> now;
    for (auto& [parent, dir] : pending_)
      for (ChangedDir& c : dir.changed) now.push_back(std::move(c));
    pending_.clear();
    held_ = 0;
    return now;
  }

 private:
  // Directory descriptors held at most: an eighth of the soft limit (a
  // pack chunk's files leave the directories of the files around them
  // waiting), at least 64 and at most 4096.
  static std::size_t most_held() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 8), 64, 4096);
  }

  struct Pending {
    std::size_t files = 0;  // the plan's files in it that have not ended
    std::vector<ChangedDir> changed;
  };
  std::unordered_map<std::string, Pending> pending_;
  std::size_t held_ = 0;
  const std::size_t max_held_ = most_held();
};

// Waits for the ends of the flushes started.
asio::awaitable<void> wait_flushed(std::vector<rt::OneShot<bool>::Receiver>& flushing) {
  for (auto& flushed : flushing) co_await flushed.receive();
}

// What the tasks of one round share. The directories still waiting for a
// flush when the round and its last task are gone (a round dropped at its
// deadline, or ended by a failed task, before its own flush) are flushed
// as it goes, without anybody waiting.
struct Round {
  Round(asio::any_io_executor ex, std::string home_dir, TransferSettings transfer,
        std::shared_ptr<DoorClient> door, DoorRetryTiming timing,
        const std::vector<CheckedFile>& files)
      : executor(std::move(ex)),
        home(std::move(home_dir)),
        settings(std::move(transfer)),
        client(std::move(door)),
        retry(timing),
        tasks(static_cast<std::size_t>(settings.concurrency)),
        fetches(static_cast<std::size_t>(settings.concurrency)),
        window(kDownWindowPermits),
        dirs(files) {}
  Round(const Round&) = delete;
  ~Round() { start_flush(executor, dirs.rest()); }

  const asio::any_io_executor executor;
  const std::string home;
  const TransferSettings settings;
  const std::shared_ptr<DoorClient> client;
  const DoorRetryTiming retry;
  rt::CountingLimit tasks;    // one per running file or pack task
  rt::CountingLimit fetches;  // one per chunk fetch in flight, all attempts included
  rt::CountingLimit window;   // bounds the chunks held by the files in progress
  std::atomic<bool> denied{false};
  std::atomic<std::uint64_t> pack_chunks{0};  // pack chunks fetched successfully
  DirectoryFlushes dirs;
};

// One pack chunk and the files cut from it, in plan order.
struct PackGroup {
  std::string chunk;
  std::vector<std::size_t> indices;
};

// The end of one chunk fetch.
struct ChunkFetched {
  std::size_t index = 0;
  StoreResult<std::string> result;
};

// The words for a task that ended without its result.
std::string describe_task_end(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return "task was cancelled";
    return std::string("task panicked with message ") + e.what();
  } catch (const std::exception& e) {
    return std::string("task panicked with message ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

// A file's outcome from the failure of its fetch. A refused token fails the
// round by its kind alone: what the door answered is noted for the log.
DownOutcome outcome_of(DoorClient& client, const StoreError& error) {
  switch (error.kind()) {
    case StoreError::Kind::Denied: client.note_failure(error); return DownOutcome::denied();
    case StoreError::Kind::Missing: return DownOutcome::missing_chunk();
    case StoreError::Kind::Refused:
    case StoreError::Kind::Unanswered: break;
  }
  return DownOutcome::io(error.message());
}

// One get of `name` with the round's retries.
asio::awaitable<StoreResult<std::string>> get_chunk(std::shared_ptr<Round> round,
                                                    std::string name) {
  auto make = [store = round->client->store, settings = round->settings, name]() {
    return store->get(settings, name);
  };
  co_return co_await with_door_retry<std::string>(*round->client, make, round->retry);
}

// Fetches one chunk of a file, holding its fetch permit through all attempts.
asio::awaitable<ChunkFetched> fetch_chunk_task(std::shared_ptr<Round> round, std::size_t index,
                                               std::string name, Permits permit) {
  // Not an aggregate initialiser around the co_await: g++ 12 copies such a
  // result bitwise, which leaves a short string pointing into the old frame.
  StoreResult<std::string> result = co_await get_chunk(round, std::move(name));
  permit.release();
  ChunkFetched fetched;
  fetched.index = index;
  fetched.result = std::move(result);
  co_return fetched;
}

// Fetches the chunks of an unpacked file and writes them in order as they
// arrive. A later chunk is fetched only while fewer than `concurrency`
// chunks beyond the next one to write are fetched or in flight, so a large
// file holds a bounded number of chunks in memory. The temporary file is
// made when the first chunk is there; a failed fetch removes what was made.
asio::awaitable<DownOutcome> fetch_and_write(std::shared_ptr<Round> round, const CheckedFile& file,
                                             std::vector<ChangedDir>& changed) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t count = file.chunks.size();
  const std::size_t ahead = static_cast<std::size_t>(round->settings.concurrency);
  rt::TaskSet<ChunkFetched> fetches(executor);
  std::map<std::size_t, std::string> arrived;  // fetched, not yet written
  std::optional<LayDown> out;
  std::optional<DownOutcome> failure;
  std::size_t started = 0;
  std::size_t written = 0;
  while (written < count) {
    while (started < count && started <= written + ahead) {
      Permits permit = co_await round->fetches.acquire(1);
      fetches.spawn(fetch_chunk_task(round, started, file.chunks[started], std::move(permit)));
      ++started;
    }
    auto ended = co_await fetches.next();
    if (!ended) break;  // every started fetch was already handled
    if (ended->error) {
      failure = DownOutcome::io(describe_task_end(ended->error));
      break;
    }
    ChunkFetched& fetched = *ended->value;
    if (!fetched.result) {
      failure = outcome_of(*round->client, fetched.result.error());
      break;
    }
    arrived.emplace(fetched.index, std::move(*fetched.result));
    while (!arrived.empty() && arrived.begin()->first == written) {
      if (!out) out.emplace(co_await LayDown::begin(round->home, file.path));
      co_await out->write(std::move(arrived.begin()->second));
      arrived.erase(arrived.begin());
      ++written;
    }
  }
  if (failure) {
    fetches.cancel_all();
    arrived.clear();
    if (out) co_await out->abandon();
    co_return std::move(*failure);
  }
  if (!out) out.emplace(co_await LayDown::begin(round->home, file.path));
  DownOutcome outcome = co_await out->finish(file.size, file.digest, file.mode, DirFlush::ByCaller);
  changed = out->take_changed_dirs();
  co_return outcome;
}

// One unpacked file; the task permit is held for the task's whole life.
asio::awaitable<FileOutcomes> fetch_task(std::shared_ptr<Round> round, std::size_t index,
                                         CheckedFile file, Permits task_permit) {
  if (co_await holds_digest(round->home, file.path, file.digest, file.size)) {
    auto flushed = start_flush(round->executor, round->dirs.ended(file.path, {}));
    co_await flushed.receive();
    co_return FileOutcomes{{index, DownOutcome::skipped()}};
  }
  const std::size_t want =
      std::min(std::max<std::size_t>(file.chunks.size(), 1), kDownWindowPermits);
  Permits window = co_await round->window.acquire(want);
  std::vector<ChangedDir> changed;
  DownOutcome outcome = co_await fetch_and_write(round, file, changed);
  if (outcome.kind == DownOutcome::Kind::Denied) round->denied.store(true);
  window.release();
  auto flushed = start_flush(round->executor, round->dirs.ended(file.path, std::move(changed)));
  co_await flushed.receive();
  task_permit.release();
  co_return FileOutcomes{{index, std::move(outcome)}};
}

// One pack chunk, fetched once for all its files that need writing; the
// task permit is held for the task's whole life.
asio::awaitable<FileOutcomes> fetch_pack_task(
    std::shared_ptr<Round> round, std::string chunk,
    std::vector<std::pair<std::size_t, CheckedFile>> files, Permits task_permit) {
  FileOutcomes outcomes;
  std::vector<std::size_t> pending;  // positions in `files`
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CheckedFile& file = files[i].second;
    if (co_await holds_digest(round->home, file.path, file.digest, file.size)) {
      outcomes.emplace_back(files[i].first, DownOutcome::skipped());
    } else {
      outcomes.emplace_back(files[i].first, DownOutcome::written());  // decided below
      pending.push_back(i);
    }
  }
  // The flushes of the directories whose files have ended, started as each
  // file ends and waited for before the group reports.
  std::vector<rt::OneShot<bool>::Receiver> flushing;
  auto ended = [&](const CheckedFile& file, std::vector<ChangedDir> changed) {
    flushing.push_back(
        start_flush(round->executor, round->dirs.ended(file.path, std::move(changed))));
  };
  if (pending.empty()) {
    for (const auto& [index, file] : files) ended(file, {});
    co_await wait_flushed(flushing);
    co_return outcomes;
  }

  Permits window = co_await round->window.acquire(1);
  Permits fetch = co_await round->fetches.acquire(1);
  StoreResult<std::string> fetched = co_await get_chunk(round, chunk);
  fetch.release();
  if (!fetched) {
    for (std::size_t i : pending) outcomes[i].second = outcome_of(*round->client, fetched.error());
    if (fetched.error().kind() == StoreError::Kind::Denied) round->denied.store(true);
    for (const auto& [index, file] : files) ended(file, {});
    co_await wait_flushed(flushing);
    co_return outcomes;
  }
  round->pack_chunks.fetch_add(1);
  const std::string& bytes = *fetched;
  std::size_t next_pending = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CheckedFile& file = files[i].second;
    if (next_pending == pending.size() || pending[next_pending] != i) {
      ended(file, {});  // skipped
      continue;
    }
    ++next_pending;
    const std::uint64_t offset = file.pack->offset;
    if (offset > std::numeric_limits<std::uint64_t>::max() - file.size ||
        offset + file.size > bytes.size()) {
      outcomes[i].second = DownOutcome::digest_mismatch();
      ended(file, {});
      continue;
    }
    std::vector<std::string> piece;
    piece.emplace_back(
        bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(file.size)));
    std::vector<ChangedDir> changed;
    outcomes[i].second = co_await lay_down_file(round->home, file.path, file.size, file.digest,
                                                file.mode, std::move(piece), &changed);
    ended(file, std::move(changed));
  }
  window.release();
  co_await wait_flushed(flushing);
  task_permit.release();
  co_return outcomes;
}

// The entry of one file in "files"; nullopt for Denied, which has none.
std::optional<json> entry_of(const std::string& path, const DownOutcome& outcome) {
  using Kind = DownOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Written: return json{{"path", path}, {"written", true}};
    case Kind::Skipped: return json{{"path", path}, {"skipped", true}};
    case Kind::MissingChunk: return json{{"error", "missing_chunk"}, {"path", path}};
    case Kind::DigestMismatch: return json{{"error", "digest_mismatch"}, {"path", path}};
    case Kind::Io: {
      const std::string text = utf8::lossy(outcome.text);
      return json{{"error", "io_error"},
                  {"path", path},
                  {"reason", std::string(utf8::first_chars(text, kReasonChars))}};
    }
    case Kind::Denied: break;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<RoundAnswer>> sync_down(std::string home_dir, CheckedDown plan,
                                               std::shared_ptr<DoorClient> client,
                                               DoorRetryTiming retry) {
  const auto started_at = std::chrono::steady_clock::now();
  auto executor = co_await asio::this_coro::executor;
  auto round = std::make_shared<Round>(executor, std::move(home_dir), plan.settings, client, retry,
                                       plan.files);
  const std::vector<CheckedFile>& files = plan.files;

  std::vector<PackGroup> groups;
  std::map<std::string, std::size_t> group_of;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].pack) continue;
    auto [it, fresh] = group_of.try_emplace(files[i].pack->chunk, groups.size());
    if (fresh) groups.push_back(PackGroup{files[i].pack->chunk, {}});
    groups[it->second].indices.push_back(i);
  }

  // Temporaries that an earlier round left beside the files of this one (a
  // daemon killed mid-round) are removed first: nothing of this round is
  // there yet, and only one round runs at a time.
  if (!files.empty()) {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const CheckedFile& file : files) paths.push_back(file.path);
    auto sweep = [home = round->home, paths = std::move(paths)] {
      return remove_stale_temporaries(home, paths);
    };
    co_await rt::run_blocking(std::move(sweep));
  }

  std::vector<std::optional<DownOutcome>> slots(files.size());
  rt::TaskSet<FileOutcomes> tasks(executor);
  bool stopped = false;
  for (const PackGroup& group : groups) {
    if (round->denied.load()) {
      stopped = true;
      break;
    }
    Permits permit = co_await round->tasks.acquire(1);
    std::vector<std::pair<std::size_t, CheckedFile>> members;
    for (std::size_t i : group.indices) members.emplace_back(i, files[i]);
    tasks.spawn(fetch_pack_task(round, group.chunk, std::move(members), std::move(permit)));
  }
  for (std::size_t i = 0; i < files.size() && !stopped; ++i) {
    if (files[i].pack) continue;
    if (round->denied.load()) break;
    Permits permit = co_await round->tasks.acquire(1);
    tasks.spawn(fetch_task(round, i, files[i], std::move(permit)));
  }

  while (auto ended = co_await tasks.next()) {
    if (ended->error) co_return fail("a download task failed: " + describe_task_end(ended->error));
    for (auto& [index, outcome] : *ended->value) slots[index] = std::move(outcome);
  }
  // Whatever a file changed is on disk before the round answers, also when
  // some files were never started. (A round that ends before this point
  // leaves its directories to the round's destructor.)
  auto flushed = start_flush(executor, round->dirs.rest());
  co_await flushed.receive();

  json entries = json::array();
  bool denied = false;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = round->pack_chunks.load();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!slots[i]) continue;
    const DownOutcome& outcome = *slots[i];
    if (outcome.kind == DownOutcome::Kind::Denied) denied = true;
    if (outcome.kind == DownOutcome::Kind::Written) {
      bytes += files[i].size;
      if (!files[i].pack) chunks += files[i].chunks.size();
    }
    if (auto entry = entry_of(files[i].path, outcome)) entries.push_back(std::move(*entry));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started_at)
                      .count();

  if (denied) co_return RoundAnswer{wire::error_value("sync down failed: denied"), true};
  if (client->answered.load() == 0 && client->unreachable.load() != 0)
    co_return RoundAnswer{wire::error_value("sync down failed: unreachable"), true};
  json stats = {{"bytesDownloaded", bytes},
                {"chunksDownloaded", chunks},
                {"ms", static_cast<std::uint64_t>(ms)}};
  co_return RoundAnswer{json{{"files", std::move(entries)}, {"stats", std::move(stats)}}, false};
}

}  // namespace radu::sync
