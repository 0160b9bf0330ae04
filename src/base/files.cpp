#include "base/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"

namespace radu::files {
namespace {

// Reads to the end, or up to `limit` + 1 bytes when a limit is given.
Result<std::string> read_fd(int fd, std::optional<std::size_t> limit = std::nullopt) {
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (limit) want = std::min(want, *limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (limit && out.size() > *limit) return out;
  }
}

template <class F>
int retry_eintr(F f) {
  int rc;
  do rc = f();
  while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<std::string> read_to_end(int fd) { return read_fd(fd); }

Result<std::string> read_bounded(int fd, std::size_t limit) { return read_fd(fd, limit); }

Result<std::string> read_bounded_sized(int fd, std::size_t size, std::size_t limit) {
  std::string bytes(std::min(size, limit) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, limit + 1));
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > limit) break;
    // Less than asked of a regular file: its end, without one more read.
    if (got < bytes.size()) break;
  }
  bytes.resize(got);
  return bytes;
}

namespace {

// "5 s" for whole seconds, else "1500 ms".
std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

}  // namespace

Result<std::string> read_ready_within(int fd, std::chrono::milliseconds wait, std::size_t limit,
                                      std::string_view too_long) {
  std::string out;
  char buf[64 * 1024];
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return fail("no data within " + describe_wait(wait));
    // Rounded up, so the last wait never polls with 0 and spins.
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left_ms));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (polled == 0) continue;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return fail(std::string(too_long));
        continue;
      }
      if (n == 0) return out;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail_errno();
    }
  }
}

Result<std::string> read_all(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno();
  return read_fd(fd.get());
}

Result<UniqueFd> open_regular(const std::string& path, FinalLink link) {
  const auto refused = [&] { return fail(path + " is not a regular file"); };
  const int nofollow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow));
  if (fd.get() < 0) {
    const int error = errno;
    // O_NOFOLLOW meets a final link as ELOOP, which a loop among the
    // parents gives too: only a link at the name itself is the refusal.
    struct stat st;
    if (error == ELOOP && nofollow && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return refused();
    return fail_os(error);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return refused();
  return fd;
}

Result<std::string> read_regular(const std::string& path) {
  UniqueFd fd = TRY(open_regular(path));
  return read_fd(fd.get());
}

Result<std::string> read_record(const std::string& path, std::size_t limit) {
  UniqueFd fd = TRY(open_regular(path));
  const auto too_big = [&] {
    return fail(path + " holds more than " + std::to_string(limit) + " bytes");
  };
  // A file already too big is refused without reading it; one that grows
  // while it is read is caught by the bounded read.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_big();
  std::string bytes = TRY(read_fd(fd.get(), limit));
  if (bytes.size() > limit) return too_big();
  return bytes;
}

namespace {

// Numbers the temporaries of this process: with the pid in the name, no two
// writers (threads here, or other processes) ever pick the same one.
std::atomic<std::uint64_t> temporary_sequence{0};

// A written and flushed temporary beside its target, removed when it goes
// out of scope unless it was renamed away (the error is taken first).
class Temporary {
 public:
  explicit Temporary(std::string path) : path_(std::move(path)) {}
  ~Temporary() {
    if (armed_) ::unlink(path_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  const std::string& path() const { return path_; }
  void renamed() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

// The directory part of `target` as a path to open ("." when there is none).
std::string directory_of(const std::string& target) {
  std::string dir(path::parent(target));
  return dir.empty() ? std::string(".") : dir;
}

// Creates "<name>.<pid>.<sequence>.tmp" beside `target` and fills it with
// `bytes`, flushed to stable storage. A name that is taken (a leftover of an
// earlier process that had this pid, or a plant) is passed over for the next
// sequence number; the counter only grows, so this ends.
Status write_temporary(const std::string& target, std::string_view bytes, bool flush,
                       std::optional<Temporary>& out) {
  const std::string dir(path::parent(target));
  const std::string prefix =
      utf8::lossy(path::file_name(target)) + "." + std::to_string(::getpid()) + ".";
  for (;;) {
    const std::string name =
        prefix + std::to_string(temporary_sequence.fetch_add(1, std::memory_order_relaxed)) +
        ".tmp";
    std::string tmp = dir.empty() ? name : path::join(dir, name);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return fail_errno();
    }
    out.emplace(std::move(tmp));
    // The umask may have narrowed the creation mode.
    if (retry_eintr([&] { return ::fchmod(fd.get(), 0600); }) != 0) return fail_errno();
    TRY(write_all(fd.get(), bytes));
    if (flush && retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return fail_errno();
    return {};
  }
}

Status flush_directory(const std::string& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return fail_errno();
  if (retry_eintr([&] { return ::fsync(dfd.get()); }) != 0) return fail_errno();
  return {};
}

// rename(2) that fails with EEXIST instead of replacing an existing target.
int rename_noreplace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u << 0));
#endif
}

// Takes ".<n>" off the end of `name`, <n> a decimal number as
// std::to_string writes it with at most `digits` digits, and answers <n>;
// nullopt (and `name` as it was) when the name does not end so.
std::optional<std::string_view> take_number(std::string_view& name, std::size_t digits) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view number = name.substr(dot + 1);
  if (number.empty() || number.size() > digits || (number.size() > 1 && number.front() == '0'))
    return std::nullopt;
  for (char c : number)
    if (c < '0' || c > '9') return std::nullopt;
  name = name.substr(0, dot);
  return number;
}

}  // namespace

std::optional<std::string_view> temporary_target(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // The sequence is a 64-bit counter, the pid a positive int.
  const auto sequence = take_number(name, 20);
  const auto pid = sequence ? take_number(name, 10) : std::nullopt;
  if (!pid || *pid == "0" || name.empty()) return std::nullopt;
  return name;
}

Status replace(const std::string& target, std::string_view bytes, Flush flush) {
  std::optional<Temporary> tmp;
  TRY(write_temporary(target, bytes, flush != Flush::Nothing, tmp));
  if (::rename(tmp->path().c_str(), target.c_str()) != 0) return fail_errno();
  tmp->renamed();
  if (flush == Flush::FileAndDirectory) TRY(flush_directory(directory_of(target)));
  return {};
}

namespace {

// The steps of replace_through() up to the rename: the temporary opened,
// written, flushed and owned as `how` says, and closed.
std::expected<void, ThroughError> write_through(const std::string& temporary,
                                                std::string_view bytes, const Through& how) {
  const auto failed = [](ThroughStep step, Error error) {
    return std::unexpected(ThroughError{step, std::move(error)});
  };
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, how.mode));
  if (!fd) return failed(ThroughStep::Open, Error::last_os());
  if (how.exact_mode && ::fchmod(fd.get(), how.mode) != 0)
    return failed(ThroughStep::Open, Error::last_os());
  if (Status written = write_all(fd.get(), bytes); !written)
    return failed(ThroughStep::Write, std::move(written.error()));
  if (how.flush != Flush::Nothing && retry_eintr([&] { return ::fsync(fd.get()); }) != 0)
    return failed(ThroughStep::Write, Error::last_os());
  if (how.effective_owner && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0)
    return failed(ThroughStep::Write, Error::last_os());
  // A write the file system could not complete shows at the close.
  if (::close(fd.release()) != 0) return failed(ThroughStep::Close, Error::last_os());
  return {};
}

}  // namespace

std::expected<void, ThroughError> replace_through(const std::string& temporary,
                                                  const std::string& target, std::string_view bytes,
                                                  const Through& how) {
  auto replaced = write_through(temporary, bytes, how);
  if (replaced && ::rename(temporary.c_str(), target.c_str()) != 0)
    replaced = std::unexpected(ThroughError{ThroughStep::Rename, Error::last_os()});
  if (!replaced) {
    if (how.remove_on_failure) ::unlink(temporary.c_str());
    return replaced;
  }
  if (how.flush == Flush::FileAndDirectory) {
    if (Status flushed = flush_directory(directory_of(target)); !flushed)
      return std::unexpected(ThroughError{ThroughStep::FlushDirectory, std::move(flushed.error())});
  }
  return {};
}

Status replace_through(const std::string& temporary, const std::string& target,
                       std::string_view bytes, mode_t mode) {
  auto replaced = replace_through(temporary, target, bytes, Through{.mode = mode});
  if (replaced) return {};
  const char* step = "renaming ";
  switch (replaced.error().step) {
    case ThroughStep::Open: step = "opening "; break;
    case ThroughStep::Write: step = "writing "; break;
    case ThroughStep::Close: step = "closing "; break;
    case ThroughStep::Rename:
    case ThroughStep::FlushDirectory: break;
  }
  return fail(std::move(replaced.error().error).context(step + temporary));
}

Status create_dirs(const std::string& dir, std::string* failed_level,
                   NotADirectory not_a_directory) {
  const auto failed = [&](const std::string& level, int error) {
    if (failed_level) *failed_level = level;
    return fail_os(error);
  };
  if (dir.empty()) return failed(dir, EINVAL);
  const bool mkdir_error = not_a_directory == NotADirectory::MkdirError;
  // mkdir(2) at `level`; for what is there and is not a directory, EEXIST
  // (mkdir's own error) or ENOTDIR, EEXIST for a link that leads nowhere
  // and the lookup's error when that fails otherwise (a loop of links).
  const auto make = [mkdir_error](const std::string& level) -> int {
    if (::mkdir(level.c_str(), 0777) == 0) return 0;
    const int error = errno;
    if (error != EEXIST) return error;
    struct stat st;
    if (::stat(level.c_str(), &st) != 0)
      return mkdir_error || errno == ENOENT || errno == ENOTDIR ? EEXIST : errno;
    if (S_ISDIR(st.st_mode)) return 0;
    return mkdir_error ? EEXIST : ENOTDIR;
  };
  // Up from `dir` to the first level whose parent is there, then down again.
  std::vector<std::string> missing;
  std::string level = dir;
  for (;;) {
    const int error = make(level);
    if (error == 0) break;
    const std::string up(path::parent(level));
    if (error != ENOENT || up.empty() || up == level) return failed(level, error);
    missing.push_back(std::exchange(level, up));
  }
  while (!missing.empty()) {
    if (const int error = make(missing.back()); error != 0) return failed(missing.back(), error);
    missing.pop_back();
  }
  return {};
}

Status publish_once(const std::string& target, std::string_view bytes) {
  std::optional<Temporary> tmp;
  TRY(write_temporary(target, bytes, true, tmp));
  if (rename_noreplace(tmp->path().c_str(), target.c_str()) == 0) {
    tmp->renamed();
  } else if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the no-replace rename: a hard link is just as
    // exclusive (it fails with EEXIST too); the temporary goes either way.
    if (::link(tmp->path().c_str(), target.c_str()) != 0 && errno != EEXIST) return fail_errno();
  } else if (errno != EEXIST) {
    return fail_errno();
  }
  // Taken or not, what stands at the target is flushed before the caller
  // relies on it.
  tmp.reset();
  TRY(flush_directory(directory_of(target)));
  return {};
}

Result<std::string> read_link_at(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return fail_errno();
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    // Possibly cut short: try again with more room.
    target.resize(target.size() * 2);
  }
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t piece = std::min<std::size_t>(bytes.size() - done, INT_MAX - 1);
    ssize_t n = ::write(fd, bytes.data() + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> canonical_cwd(const std::optional<std::string>& dir) {
  char here[PATH_MAX];
  if (!::getcwd(here, sizeof here)) return fail_errno();
  char resolved[PATH_MAX];
  if (!::realpath(dir ? dir->c_str() : here, resolved)) return fail_errno();
  return std::string(resolved);
}

Status create_exclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail_errno();
  ::close(fd);
  return {};
}

bool exists(const std::string& path, bool follow) {
  struct stat st;
  return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

FileStamp stamp_of(const std::string& path, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return FileStamp{.error = errno};
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{.device = static_cast<std::uint64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .size = static_cast<std::uint64_t>(st.st_size),
                   .mode = st.st_mode,
                   .owner = st.st_uid,
                   .modified_ns = ns(st.st_mtim),
                   .changed_ns = ns(st.st_ctim)};
}

bool ChangeWatch::changed(const std::string& path) {
  // Taken before the stamp: a change after this moment has a later time.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  FileStamp stamp = stamp_of(path, follow_ == Follow::Yes);
  if (stamp_ && *stamp_ == stamp && settled_) return false;
  // A missing file has no time to settle; a present one has settled when
  // its last change (of content or of status) lies further back than the
  // granularity of its times.
  const std::int64_t last_change = std::max(stamp.modified_ns, stamp.changed_ns);
  settled_ = stamp.error != 0 || now_ns - last_change >= settle_ns_;
  stamp_ = stamp;
  return true;
}

}  // namespace radu::files
