// Laying one file of a down plan into the home: whether a target already
// holds its declared content, and the writing of a new content through a
// temporary file beside the target that is flushed, checked and renamed over
// it, so the target holds its old content or the whole new one, never a
// part. Every path is resolved beneath the home: symbolic links among the
// parent directories are followed only while they stay inside the home, and
// nothing is created or written outside it. File work runs on the blocking
// pool.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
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

// One file being laid down, piece by piece: begin() makes the parent
// directories and creates the temporary file, write() hashes and appends a
// piece, finish() flushes, checks, sets the mode, renames and flushes the
// directory, abandon()
// removes what begin() made. A failure of begin() or of a write is kept and
// becomes the outcome of finish(); later writes are then dropped. A
// temporary file that was not renamed is removed when the last of the file's
// operations ends, also when the round was dropped meanwhile.
class LayDown {
 public:
  static boost::asio::awaitable<LayDown> begin(std::string home, std::string path);
  boost::asio::awaitable<void> write(std::string piece);
  // Written, DigestMismatch or Io.
  boost::asio::awaitable<DownOutcome> finish(std::uint64_t size, std::string digest,
                                             std::uint32_t mode);
  // Removes the temporary file and the directories begin() created (those
  // still empty); for a file whose bytes will not all arrive.
  boost::asio::awaitable<void> abandon();

  struct State;

 private:
  explicit LayDown(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Lays `pieces` down at `path` as one file: begin(), write() of each piece,
// finish().
boost::asio::awaitable<DownOutcome> lay_down_file(std::string home, std::string path,
                                                  std::uint64_t size, std::string digest,
                                                  std::uint32_t mode,
                                                  std::vector<std::string> pieces);

}  // namespace radu::sync
