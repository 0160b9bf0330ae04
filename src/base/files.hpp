// Small synchronous file helpers: whole-file reads, the atomic replacement and
// the first-writer-wins publication of record files (a temporary
// "<name>.<pid>.<sequence>.tmp" beside the target, mode 0600, full flush,
// rename), the replacement through a fixed temporary name, exclusive
// creation, and directories made with their parents.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace radu::files {

// Reads a whole file (following links). Errors are the os error alone.
Result<std::string> read_all(const std::string& path);
// Reads a whole file that may be a FIFO or a device: opened non-blocking and
// refused unless it is a regular file ("<path> is not a regular file").
Result<std::string> read_regular(const std::string& path);

// Whether open_regular follows a final symbolic link.
enum class FinalLink { Follow, Refuse };
// Opens a file that anybody may have planted for reading: without blocking
// (a FIFO nobody writes does not hold the open), close-on-exec, and refused
// unless it is a regular file ("<path> is not a regular file"). With
// FinalLink::Refuse a final link is not followed and is refused the same
// way. Other failures are the os error alone.
Result<UniqueFd> open_regular(const std::string& path, FinalLink link = FinalLink::Follow);

// Reads `fd` to its end, repeating interrupted reads. Errors are the os
// error.
Result<std::string> read_to_end(int fd);

// Reads `fd` to its end, but no more than `limit` + 1 bytes (so that a caller
// can tell a longer input from one of exactly `limit` bytes), repeating
// interrupted reads. Errors are the os error.
Result<std::string> read_bounded(int fd, std::size_t limit);

// read_bounded for a regular file whose size was just looked up (at most
// `limit`): room is made for the whole file and one byte more, so that its
// end shows at the first short read, without one more read; a file that grew
// meanwhile is still caught by the bound.
Result<std::string> read_bounded_sized(int fd, std::size_t size, std::size_t limit);

// Reads a descriptor opened with O_NONBLOCK that is not a regular file (a
// FIFO, a pipe, a device) to its end within `wait`, each read preceded by a
// wait for readiness: a FIFO with no writer yet reads as empty and finished,
// so reading first would take that for the content. More than `limit` bytes
// fail with `too_long`; no end within `wait` fails with "no data within
// <wait>", the wait written as "5 s" when it is whole seconds, else as
// "1500 ms".
Result<std::string> read_ready_within(int fd, std::chrono::milliseconds wait, std::size_t limit,
                                      std::string_view too_long);

// The most a small record may hold.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// read_regular for a file that anybody may have planted: also refused when it
// holds more than `limit` bytes ("<path> holds more than <limit> bytes"), so
// a link to /dev/zero or a huge file costs nothing.
Result<std::string> read_record(const std::string& path, std::size_t limit = kMaxRecordBytes);

// How much of a replacement reaches stable storage before it returns:
// nothing (readers still see the old or the new content whole, but a crash
// may lose the new one), the file, or the file and its directory entry.
enum class Flush { Nothing, File, FileAndDirectory };

// Replaces `target` whole: writes a temporary "<name>.<pid>.<sequence>.tmp"
// in its directory (created exclusively, never through a link, mode 0600;
// the sequence is a process-wide counter, so concurrent writers never share
// one), flushes it as `flush` says, and renames it over the target. Returns
// the os error of the failing step with nothing added; a failure leaves no
// temporary behind.
Status replace(const std::string& target, std::string_view bytes, Flush flush);

// How replace_through() treats its temporary.
struct Through {
  mode_t mode = 0600;  // the creation mode (less the umask unless exact_mode)
  // The mode set again once the file is open, so the umask has no say.
  bool exact_mode = false;
  Flush flush = Flush::Nothing;
  // The file made the effective user's and group's before it is closed.
  bool effective_owner = false;
  // The temporary's name removed on any failure, also when the open failed
  // (a link planted there goes); otherwise a failure may leave it behind.
  bool remove_on_failure = false;
};

// The step of replace_through() that failed: opening the temporary (and
// setting its mode), writing it (flush and owner included), closing it,
// renaming it over the target, flushing the directory.
enum class ThroughStep { Open, Write, Close, Rename, FlushDirectory };
struct ThroughError {
  ThroughStep step;
  Error error;  // the os error alone (or write_all()'s)
};

// Replaces `target` whole through the fixed name `temporary` (in the same
// directory): opened with O_TRUNC and O_NOFOLLOW (a leftover of a failed
// write is truncated, a link planted there is refused), written, flushed
// and owned as `how` says, closed and renamed over `target`. For records
// whose temporary name is part of their format.
std::expected<void, ThroughError> replace_through(const std::string& temporary,
                                                  const std::string& target, std::string_view bytes,
                                                  const Through& how);

// replace_through() with `mode` and nothing flushed, its error carrying the
// step and the temporary's path ("opening <temporary>: <os error>",
// "writing …", "closing …", "renaming …").
Status replace_through(const std::string& temporary, const std::string& target,
                       std::string_view bytes, mode_t mode);

// What create_dirs() answers for a level at which something other than a
// directory stands.
enum class NotADirectory {
  // ENOTDIR, as std::filesystem::create_directories gives it; a link that
  // leads nowhere is EEXIST, a loop of links ELOOP.
  NotADirectoryError,
  // mkdir's own error, EEXIST, whatever stands there.
  MkdirError,
};

// Creates the directory `dir` and each missing one above it, mode 0777 less
// the umask; a directory already there (or a link to one) is success. The
// error is the os error alone: for a level at which something other than a
// directory stands, as `not_a_directory` says; else that of the mkdir or
// lookup that failed (ENOTDIR for a level below a file, EINVAL for an empty
// path). `failed_level`, when given, receives the path of the level whose
// making failed.
Status create_dirs(const std::string& dir, std::string* failed_level = nullptr,
                   NotADirectory not_a_directory = NotADirectory::NotADirectoryError);

// Publishes `target` unless something already exists at that name: the
// temporary is written and flushed as in replace(), then renamed without
// replacing (the kernel decides who is first). When the name is already
// taken the temporary is removed and the call succeeds, so the first record
// stays. The directory is flushed either way. Errors are the os error alone.
Status publish_once(const std::string& target, std::string_view bytes);

// The name of the file whose temporary `name` is, when `name` has the form
// replace() and publish_once() give their temporaries,
// "<name>.<pid>.<sequence>.tmp" (both numbers decimal, as std::to_string
// writes them, the pid above 0); nullopt for any other name.
std::optional<std::string_view> temporary_target(std::string_view name);

// write_atomic: replace() with the directory flushed.
inline Status write_atomic(const std::string& target, std::string_view bytes) {
  return replace(target, bytes, Flush::FileAndDirectory);
}

// The target of the symbolic link `name` relative to the directory `dir`
// (AT_FDCWD for the working directory), however long it is.
Result<std::string> read_link_at(int dir, const std::string& name);

// Writes all of `bytes` to `fd`, continuing after interruptions and short
// writes. A write that accepts nothing fails with "failed to write whole
// buffer"; other failures are the os error.
Status write_all(int fd, std::string_view bytes);

// The canonical absolute form of `dir` (links resolved), or of the current
// directory when `dir` is absent. The current directory is read either way,
// and its failure is the error.
Result<std::string> canonical_cwd(const std::optional<std::string>& dir);

// Creates `path` exclusively (it must not exist) with `mode`, writes nothing,
// and closes it.
Status create_exclusive(const std::string& path, mode_t mode);

// Whether something exists at `path`; `follow` follows a final link.
bool exists(const std::string& path, bool follow = true);

// What a status lookup says of the file at a path (the link itself when the
// path ends in one and `follow` is false): which file it is and when it last
// changed. Writing it, renaming
// another file over it, removing it, or changing its mode or owner each give
// another stamp; so does adding, renaming or removing an entry of a
// directory.
struct FileStamp {
  int error = 0;  // the lookup's errno (the other fields are then 0)
  std::uint64_t device = 0, inode = 0, size = 0;
  std::uint32_t mode = 0, owner = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;  // since the epoch
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::string& path, bool follow = false);

// Tells a reader that keeps what it read of a file (or a directory) whether
// it must read again. A stamp vouches for what is read after it only once the
// file's last change lies further back than the file system's timestamp
// granularity: a change in the same instant as the read would leave the
// stamp as it was. So a file that changed recently is read again until its
// stamp has settled.
class ChangeWatch {
 public:
  // Margin after a change beyond which a stamp is trusted; larger than the
  // coarsest timestamp granularity of the file systems in use.
  static constexpr std::int64_t kSettleNs = 2'000'000'000;

  // Whether the stamp is that of what a final link leads to.
  enum class Follow { No, Yes };
  explicit ChangeWatch(Follow follow = Follow::No, std::int64_t settle_ns = kSettleNs)
      : follow_(follow), settle_ns_(settle_ns) {}

  // True when `path` must be read (again): its stamp differs from the one
  // taken at the last call that answered true, or that stamp had not settled
  // yet. The caller reads it right after a true answer.
  bool changed(const std::string& path);

 private:
  Follow follow_;
  std::int64_t settle_ns_;
  std::optional<FileStamp> stamp_;
  bool settled_ = false;
};

}  // namespace radu::files
