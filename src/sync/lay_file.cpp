#include "sync/lay_file.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include <boost/asio/this_coro.hpp>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "sync/home_writes.hpp"

namespace radu::sync {

namespace asio = boost::asio;

namespace {

// Reading an existing file for its digest goes in blocks of this size, so
// memory does not grow with the file.
constexpr std::size_t kHashBlock = std::size_t{1} << 20;
// Temporary names tried when earlier ones are taken by leftovers.
constexpr int kTempAttempts = 1000;

std::atomic<std::uint64_t> temp_counter{0};
std::atomic<DirectoryFlushObserver> flush_observer{nullptr};

// The suffix of every temporary name.
constexpr std::string_view kTempSuffix = ".tandor-sync.tmp";

// The temporary files that LayDowns of this process hold, by their
// directory (device and inode) and name: a name is entered before the file
// is created and leaves once it is renamed or removed, so the removal of
// stale temporaries never takes one that is being written, whichever round
// it belongs to (a round dropped at its deadline leaves its pool jobs to
// end on their own).
class LiveTemporaries {
 public:
  using Key = std::tuple<dev_t, ino_t, std::string>;
  void enter(Key key) {
    std::lock_guard lock(mutex_);
    keys_.insert(std::move(key));
  }
  void leave(const Key& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }
  bool holds(const Key& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::set<Key> keys_;
};

LiveTemporaries& live_temporaries() {
  // Never destroyed: a pool thread may still end a LayDown at exit.
  static auto* live = new LiveTemporaries;
  return *live;
}

// The identity of the directory `dir` for LiveTemporaries.
std::optional<std::pair<dev_t, ino_t>> directory_identity(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// A final link counts only while it resolves beneath the home: one that
// leads outside would make the answer tell what a file there holds.
bool file_holds_digest(const std::string& home, const std::string& path, const std::string& digest,
                       std::uint64_t size) {
  auto parent = open_final_beneath(home, path);
  if (!parent) return false;
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return false;
  UniqueFd fd(::openat(parent->dir.get(), parent->name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return false;
  // What was opened may not be what was looked at a moment ago.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  digest::Sha256Stream sha;
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHashBlock)) + 1, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) return false;
    sha.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return total == size && sha.finish_hex() == digest;
}

std::string error_text(int errnum) { return Error::os(errnum).render(); }

}  // namespace

void flush_directories(const std::vector<ChangedDir>& dirs) {
  const DirectoryFlushObserver observer = flush_observer.load(std::memory_order_acquire);
  for (const ChangedDir& changed : dirs) {
    const int dir = ::openat(changed.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    while (::fsync(dir) != 0 && errno == EINTR) {
    }
    if (observer != nullptr) observer(dir);
    ::close(dir);
  }
}

// The flush of some directories on the blocking pool. It owns them from
// when it is made; one that is destroyed unrun (refused or dropped by a pool
// that stopped) flushes them as it goes.
namespace {

struct FlushJob {
  std::vector<ChangedDir> dirs;
  rt::OneShot<bool>::Sender done;

  FlushJob(std::vector<ChangedDir> to_flush, rt::OneShot<bool>::Sender sender)
      : dirs(std::move(to_flush)), done(std::move(sender)) {}
  FlushJob(FlushJob&&) = default;
  ~FlushJob() { flush_directories(dirs); }  // nothing left once run, or moved from

  void operator()() {
    flush_directories(dirs);
    dirs.clear();
    done.send(true);
  }
};

}  // namespace

rt::OneShot<bool>::Receiver start_flush(const asio::any_io_executor& executor,
                                        std::vector<ChangedDir> dirs) {
  auto [sender, receiver] = rt::OneShot<bool>::make();
  if (dirs.empty()) {
    sender.send(true);
  } else {
    (void)rt::blocking_pool(executor).submit(FlushJob(std::move(dirs), std::move(sender)));
  }
  return std::move(receiver);
}

void set_directory_flush_observer(DirectoryFlushObserver observer) {
  flush_observer.store(observer, std::memory_order_release);
}

std::uint64_t next_temp_counter() { return temp_counter.fetch_add(1, std::memory_order_relaxed); }

std::string temp_file_name(const std::string& final_name, std::uint64_t n) {
  const std::string name = final_name.empty() ? std::string("sync") : utf8::lossy(final_name);
  return "." + name + "." + std::to_string(n) + std::string(kTempSuffix);
}

bool is_temp_file_name(std::string_view name) {
  // "." <name> "." <n> ".tandor-sync.tmp": <name> is not empty and valid
  // UTF-8, <n> a decimal number as std::to_string writes it.
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kTempSuffix.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view number = name.substr(dot + 1);
  if (number.empty() || number.size() > 20 || (number.size() > 1 && number.front() == '0'))
    return false;
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return utf8::valid(name.substr(0, dot));
}

asio::awaitable<bool> holds_digest(std::string home, std::string path, std::string digest,
                                   std::uint64_t size) {
  auto job = [home = std::move(home), path = std::move(path), digest = std::move(digest),
              size]() noexcept {
    try {
      return file_holds_digest(home, path, digest, size);
    } catch (...) {
      return false;
    }
  };
  co_return co_await rt::run_blocking(std::move(job));
}

namespace {
void remove_temp(LayDown::State& state);
}  // namespace

struct LayDown::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Whoever lets the file go last (a pool job of a dropped round, say)
  // removes a temporary that was not renamed, and flushes the directories
  // a rename changed that no caller took to flush (a round dropped while
  // the rename ran).
  ~State() {
    remove_temp(*this);
    flush_directories(changed);
  }

  std::optional<std::string> failure;        // begin() failed: the outcome's text
  UniqueFd dir;                              // the parent (O_PATH)
  std::pair<dev_t, ino_t> dir_id{};          // its identity
  std::string name;                          // the target's final name
  std::string temp_name;                     // while the temporary exists
  std::optional<LiveTemporaries::Key> live;  // its entry in live_temporaries()
  UniqueFd file;                             // the temporary file while it is written
  std::vector<MadeDir> created;
  digest::Sha256Stream sha;
  std::uint64_t count = 0;
  std::optional<std::string> write_error;
  std::vector<ChangedDir> changed;  // once written, with DirFlush::ByCaller
};

namespace {

// The temporary no longer needs protecting from the removal of stale ones:
// it was renamed or removed.
void forget_temp(LayDown::State& state) {
  state.temp_name.clear();
  if (state.live) live_temporaries().leave(*state.live);
  state.live.reset();
}

// Makes the parent and creates the temporary file beside the target,
// exclusively and never through a link; a name left behind by an earlier
// failure only moves it on to the next counter value.
void begin_file(LayDown::State& state, const std::string& home, const std::string& path) {
  auto parent = open_parent_beneath(home, path, &state.created);
  if (!parent) {
    state.failure = parent.error().render();
    return;
  }
  state.dir = std::move(parent->dir);
  state.name = std::move(parent->name);
  const auto dir = directory_identity(state.dir.get());
  if (!dir) {
    state.failure = error_text(errno);
    return;
  }
  state.dir_id = *dir;
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_file_name(state.name, next_temp_counter());
    // Entered before it exists, so that no removal of stale temporaries
    // ever sees it unprotected.
    state.live = LiveTemporaries::Key(dir->first, dir->second, temp);
    live_temporaries().enter(*state.live);
    auto file = create_new_file(state.dir.get(), temp);
    if (file) {
      state.file = std::move(*file);
      state.temp_name = std::move(temp);
      return;
    }
    forget_temp(state);
    if (!file.error().is_os(EEXIST) || attempt + 1 >= kTempAttempts) {
      state.failure = file.error().render();
      return;
    }
  }
}

void remove_temp(LayDown::State& state) {
  state.file.reset();
  if (!state.temp_name.empty()) (void)unlink_entry(state.dir.get(), state.temp_name);
  forget_temp(state);
}

// The directories a renamed file changed, each once: its parent, and the
// parent of every directory made for it.
std::vector<ChangedDir> changed_dirs(LayDown::State& state) {
  std::vector<ChangedDir> dirs;
  dirs.push_back(ChangedDir{state.dir_id, std::move(state.dir)});
  for (MadeDir& made : state.created) {
    const auto id = directory_identity(made.parent.get());
    if (!id) continue;  // an open descriptor always has one
    const bool seen =
        std::any_of(dirs.begin(), dirs.end(), [&](const ChangedDir& d) { return d.id == *id; });
    if (!seen) dirs.push_back(ChangedDir{*id, std::move(made.parent)});
  }
  state.created.clear();
  return dirs;
}

// Flushes the file, checks it, sets the mode and renames it over the
// target. The flush comes before the rename: a name that a crash could
// leave pointing at bytes not yet on disk would show an empty or partial
// file, and a failed write-back is this file's error, not a later one's.
DownOutcome finish_file(LayDown::State& state, std::uint64_t size, const std::string& digest,
                        std::uint32_t mode, DirFlush flush) {
  if (state.failure) return DownOutcome::io(*state.failure);
  if (state.write_error) {
    remove_temp(state);
    return DownOutcome::io(*state.write_error);
  }
  if (::fsync(state.file.get()) != 0) {
    const int e = errno;
    remove_temp(state);
    return DownOutcome::io(error_text(e));
  }
  if (state.count != size || state.sha.finish_hex() != digest) {
    remove_temp(state);
    return DownOutcome::digest_mismatch();
  }
  if (Status moded = set_file_mode(state.file.get(), static_cast<mode_t>(mode)); !moded) {
    remove_temp(state);
    return DownOutcome::io(moded.error().render());
  }
  state.file.reset();
  if (Status renamed = rename_into_place(state.dir.get(), state.temp_name, state.name); !renamed) {
    remove_temp(state);
    return DownOutcome::io(renamed.error().render());
  }
  forget_temp(state);
  // The new entries reach stable storage with their directories: here, or
  // once for all the files of a directory where the caller says.
  state.changed = changed_dirs(state);
  if (flush == DirFlush::Now) {
    flush_directories(state.changed);
    state.changed.clear();
  }
  return DownOutcome::written();
}

// Removes the stale temporaries of the directory `dir` (any descriptor of
// it, O_PATH too); answers how many.
std::size_t remove_stale_in(int dir) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return 0;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return 0;
  }
  const auto identity = directory_identity(listed);
  const uid_t user = ::geteuid();
  std::size_t removed = 0;
  while (const struct dirent* entry = identity ? ::readdir(stream) : nullptr) {
    if (!is_temp_file_name(entry->d_name)) continue;
    // The entry itself, never what a link leads to; a link, a directory or
    // a file of another user with such a name stays.
    struct stat st {};
    if (::fstatat(listed, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != user) continue;
    if (live_temporaries().holds({identity->first, identity->second, entry->d_name})) continue;
    if (unlink_entry(listed, entry->d_name)) ++removed;
  }
  ::closedir(stream);
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::string& home,
                                     const std::vector<std::string>& paths) {
  // Each directory once, whichever of its paths (or links to it) named it.
  std::set<std::string_view> parents;
  std::set<std::pair<dev_t, ino_t>> swept;
  std::size_t removed = 0;
  for (const std::string& path : paths) {
    if (!parents.insert(path::parent(path)).second) continue;
    // A directory that is not there, or leads outside the home, holds
    // nothing of ours to remove.
    auto parent = open_parent_beneath(home, path);
    if (!parent) continue;
    const auto identity = directory_identity(parent->dir.get());
    if (!identity || !swept.insert(*identity).second) continue;
    removed += remove_stale_in(parent->dir.get());
  }
  if (removed > 0)
    log::info(log::target::runtime, "removed temporary files an earlier round left",
              {{"count", removed}});
  return removed;
}

namespace {

// The steps of LayDown, each as one pool job runs it: whatever escapes a
// step is its failure, with the words a job that ended without a result
// gets.
std::shared_ptr<LayDown::State> begin_step(const std::string& home, const std::string& path) {
  auto state = std::make_shared<LayDown::State>();
  try {
    begin_file(*state, home, path);
  } catch (...) {
    state->failure = "background task failed";
  }
  return state;
}

void write_step(LayDown::State& state, std::string_view piece) {
  if (state.failure || state.write_error) return;
  try {
    state.sha.update(piece);
    state.count += piece.size();
    auto written = files::write_all(state.file.get(), piece);
    if (!written) state.write_error = written.error().render();
  } catch (...) {
    state.write_error = "task panicked";
  }
}

DownOutcome finish_step(LayDown::State& state, std::uint64_t size, const std::string& digest,
                        std::uint32_t mode, DirFlush flush) {
  try {
    return finish_file(state, size, digest, mode, flush);
  } catch (...) {
    return DownOutcome::io("task panicked");
  }
}

}  // namespace

asio::awaitable<LayDown> LayDown::begin(std::string home, std::string path) {
  auto job = [home = std::move(home), path = std::move(path)]() noexcept {
    return begin_step(home, path);
  };
  co_return LayDown(co_await rt::run_blocking(std::move(job)));
}

asio::awaitable<void> LayDown::write(std::string piece) {
  if (state_->failure || state_->write_error) co_return;
  auto job = [state = state_, piece = std::move(piece)]() noexcept { write_step(*state, piece); };
  co_await rt::run_blocking(std::move(job));
}

asio::awaitable<DownOutcome> LayDown::finish(std::uint64_t size, std::string digest,
                                             std::uint32_t mode, DirFlush flush) {
  auto job = [state = state_, size, digest = std::move(digest), mode, flush]() noexcept {
    return finish_step(*state, size, digest, mode, flush);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

std::vector<ChangedDir> LayDown::take_changed_dirs() { return std::move(state_->changed); }

asio::awaitable<void> LayDown::abandon() {
  auto job = [state = state_]() noexcept {
    remove_temp(*state);
    // Innermost first; a directory something else has meanwhile put
    // entries into stays.
    for (auto it = state->created.rbegin(); it != state->created.rend(); ++it)
      (void)remove_empty_directory(it->parent.get(), it->name);
    state->created.clear();
  };
  co_await rt::run_blocking(std::move(job));
}

asio::awaitable<DownOutcome> lay_down_file(std::string home, std::string path, std::uint64_t size,
                                           std::string digest, std::uint32_t mode,
                                           std::vector<std::string> pieces,
                                           std::vector<ChangedDir>* changed) {
  // The pieces are all there: the whole file is one pool job, the steps
  // of LayDown one after another.
  struct FileLaid {
    FileLaid(asio::any_io_executor ex, DownOutcome laid, std::vector<ChangedDir> dirs)
        : executor(std::move(ex)), outcome(std::move(laid)), changed(std::move(dirs)) {}
    FileLaid(FileLaid&&) = default;
    // A result nobody takes (the awaiting task was cancelled while the job
    // ran; it is let go on the scheduler thread) still has the directories
    // its rename changed flushed, on the pool.
    ~FileLaid() {
      if (!changed.empty()) start_flush(executor, std::move(changed));
    }

    asio::any_io_executor executor;
    DownOutcome outcome;
    std::vector<ChangedDir> changed;
  };
  const DirFlush flush = changed ? DirFlush::ByCaller : DirFlush::Now;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto job = [executor, home = std::move(home), path = std::move(path), size,
              digest = std::move(digest), mode, pieces = std::move(pieces), flush]() noexcept {
    std::shared_ptr<LayDown::State> state = begin_step(home, path);
    for (const std::string& piece : pieces) write_step(*state, piece);
    FileLaid laid{executor, finish_step(*state, size, digest, mode, flush), {}};
    laid.changed = std::move(state->changed);
    return laid;
  };
  FileLaid laid = co_await rt::run_blocking(std::move(job));
  if (changed) {
    for (ChangedDir& dir : laid.changed) changed->push_back(std::move(dir));
    laid.changed.clear();
  }
  co_return std::move(laid.outcome);
}

}  // namespace radu::sync
