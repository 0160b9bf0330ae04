#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "base/path.hpp"
#include "base/utf8.hpp"

namespace radu::files {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

Result<std::string> read_all(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno();
  return read_fd(fd.get());
}

namespace {

// Opens without blocking (a FIFO nobody writes must not stall the reader)
// and refuses anything but a regular file.
Result<Fd> open_regular(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail_errno();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  return fd;
}

}  // namespace

Result<std::string> read_regular(const std::string& path) {
  Fd fd = TRY(open_regular(path));
  return read_fd(fd.get());
}

Result<std::string> read_record(const std::string& path, std::size_t limit) {
  Fd fd = TRY(open_regular(path));
  std::string bytes = TRY(read_fd(fd.get(), limit));
  if (bytes.size() > limit)
    return fail(path + " holds more than " + std::to_string(limit) + " bytes");
  return bytes;
}

Status replace(const std::string& target, std::string_view bytes, bool flush_dir) {
  std::string dir(path::parent(target));
  std::string tmp_name =
      utf8::lossy(path::file_name(target)) + "." + std::to_string(::getpid()) + ".tmp";
  std::string tmp = dir.empty() ? tmp_name : path::join(dir, tmp_name);

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail_errno();
  // A failed replacement leaves no temporary behind (the error is taken
  // before the name is removed).
  struct RemoveTemporary {
    const std::string& name;
    bool armed = true;
    ~RemoveTemporary() {
      if (armed) ::unlink(name.c_str());
    }
  } remove_tmp{tmp};
  if (retry_eintr([&] { return ::fchmod(fd.get(), 0600); }) != 0) return fail_errno();
  TRY(write_all(fd.get(), bytes));
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return fail_errno();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_errno();
  remove_tmp.armed = false;
  if (flush_dir) {
    Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) return fail_errno();
    if (retry_eintr([&] { return ::fsync(dfd.get()); }) != 0) return fail_errno();
  }
  return {};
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

}  // namespace radu::files
