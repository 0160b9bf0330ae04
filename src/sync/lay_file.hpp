// Laying one file of a down plan into the home: whether a target already
// holds its declared content, and the writing of a new content through a
// temporary file beside the target that is flushed, checked and renamed over
// it, so the target holds its old content or the whole new one, never a
// part. Every path is resolved beneath the home: symbolic links among the
// parent directories are followed only while they stay inside the home, and
// nothing is created or written outside it. File work runs on the blocking
// pool.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "rt/oneshot.hpp"
#include "sync/beneath.hpp"

namespace radu::sync {

// The outcome of one file of a down round.
struct DownOutcome {
  enum class Kind { Written, Skipped, MissingChunk, DigestMismatch, Io, Denied };
  Kind kind = Kind::Written;
  std::string text;  // the failure's text, for Io only

  static DownOutcome written() { return {Kind::Written, {}}; }
  static DownOutcome skipped() { return {Kind::Skipped, {}}; }
  static DownOutcome missing_chunk() { return {Kind::MissingChunk, {}}; }
  static DownOutcome digest_mismatch() { return {Kind::DigestMismatch, {}}; }
  static DownOutcome io(std::string text) { return {Kind::Io, std::move(text)}; }
  static DownOutcome denied() { return {Kind::Denied, {}}; }
  bool operator==(const DownOutcome&) const = default;
};

// The next value of the process-wide temporary name counter (0 first).
std::uint64_t next_temp_counter();

// The temporary file name beside `final_name` for counter value `n`:
// ".<final name>.<n>.tandor-sync.tmp", the name taken lossily as UTF-8 and
// "sync" standing in for an empty one.
std::string temp_file_name(const std::string& final_name, std::uint64_t n);

// Whether `name` is one that temp_file_name() gives (for some final name and
// counter value).
bool is_temp_file_name(std::string_view name);

// Removes the temporary files that laying files left behind (a daemon killed
// mid-round, a round dropped mid-file) in the directories that hold `paths`
// (absolute, inside `home`): each directory is reached beneath the home as
// LayDown reaches it, none is made, and in it only entries named as
// temp_file_name() names them that are regular files of this process's user
// are removed, never one that a LayDown of this process is still writing.
// Answers how many were removed. Blocks.
std::size_t remove_stale_temporaries(const std::string& home,
                                     const std::vector<std::string>& paths);

// Whether the file at `path` (beneath `home`; a final symbolic link is
// followed only while it resolves beneath the home) is a regular file of `size` bytes whose SHA-256
// is `digest`. Reads the file in blocks on the blocking pool; every failure means false.
boost::asio::awaitable<bool> holds_digest(std::string home, std::string path, std::string digest,
                                          std::uint64_t size);

// A directory whose entries laying a file changed: the parent the file was
// renamed into, or the parent of a directory made for it. The change lasts
// a crash once the directory is flushed.
struct ChangedDir {
  std::pair<dev_t, ino_t> id;
  UniqueFd dir;  // O_PATH
};

// Flushes each of `dirs` to stable storage. A failure is ignored: the files
// are in place all the same. Blocks.
void flush_directories(const std::vector<ChangedDir>& dirs);

// Starts the flush of `dirs` on the blocking pool of `executor` and answers
// the receiver of its end. The flush is under way when this returns, so a
// caller whose wait for it is cancelled (or that never waits: a round that
// goes) loses none of it; a pool that refuses the job leaves the flush to
// the calling thread.
rt::OneShot<bool>::Receiver start_flush(const boost::asio::any_io_executor& executor,
                                        std::vector<ChangedDir> dirs);

// Called with each directory flush_directories() has flushed (a descriptor
// of it, valid during the call), from whichever thread flushed it; for
// tests. nullptr (the default) calls nothing.
using DirectoryFlushObserver = void (*)(int dir);
void set_directory_flush_observer(DirectoryFlushObserver observer);

// Who flushes the directories a finished file changed.
enum class DirFlush {
  Now,       // finish() itself, before it answers
  ByCaller,  // the caller, through take_changed_dirs() and flush_directories()
};

// One file being laid down, piece by piece: begin() makes the parent
// directories and creates the temporary file, write() hashes and appends a
// piece, finish() flushes the file, checks it, sets the mode and renames it
// over the target, abandon() removes what begin() made. A failure of begin()
// or of a write is kept and becomes the outcome of finish(); later writes
// are then dropped. A temporary file that was not renamed is removed when
// the last of the file's operations ends, also when the round was dropped
// meanwhile.
class LayDown {
 public:
  static boost::asio::awaitable<LayDown> begin(std::string home, std::string path);
  boost::asio::awaitable<void> write(std::string piece);
  // Written, DigestMismatch or Io. The file's bytes are flushed before the
  // rename, so that its name never shows a part of them after a crash; the
  // directories the file changed are flushed as `flush` says.
  boost::asio::awaitable<DownOutcome> finish(std::uint64_t size, std::string digest,
                                             std::uint32_t mode, DirFlush flush = DirFlush::Now);
  // After finish() with DirFlush::ByCaller answered Written: the directories
  // the file changed, each once, for the caller to flush before it reports
  // the file written. Empty otherwise.
  std::vector<ChangedDir> take_changed_dirs();
  // Removes the temporary file and the directories begin() created (those
  // still empty); for a file whose bytes will not all arrive.
  boost::asio::awaitable<void> abandon();

  struct State;

 private:
  explicit LayDown(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Lays `pieces` down at `path` as one file, as begin(), write() of each
// piece and finish() would, in one job on the blocking pool. With `changed`, the directories the
// file changed are added to it for the caller to flush; without, they are flushed before the
// answer.
boost::asio::awaitable<DownOutcome> lay_down_file(std::string home, std::string path,
                                                  std::uint64_t size, std::string digest,
                                                  std::uint32_t mode,
                                                  std::vector<std::string> pieces,
                                                  std::vector<ChangedDir>* changed = nullptr);

}  // namespace radu::sync
