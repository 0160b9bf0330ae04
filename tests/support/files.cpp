/*
 * Wraps raw POSIX calls for tests. Writers open with flags chosen from the options and loop until
 * every byte is written, throwing std::system_error with errno and the path on failure. Readers
 * loop to end of file and return what they got. make_beneath walks a path one directory descriptor
 * at a time. snapshot_tree describes a tree as a map, and snapshot_differences compares two such
 * maps line by line.
 */
#include "support/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/files.hpp"

namespace radu::test_support {
namespace {

[[noreturn]] void fail(int err, const std::string& what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

// write may write fewer bytes than asked, so it loops. EINTR is retried. errno is saved before
// close, which may change it.
void write_to(const std::string& path, std::string_view bytes, int flags, mode_t create_mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, create_mode);
  if (fd < 0) fail(errno, "cannot open", path);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail(err, "cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

void write_file(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  if (options.make_parents)
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Exclusive mode must fail on an existing file or symlink and has nothing to truncate. Otherwise
  // an existing file is cut to zero.
  const int flags = options.exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC;
  // The create mode is reduced by the umask, so the chmod that follows is what sets the exact
  // mode.
  write_to(path, bytes, flags, options.mode.value_or(0666));
  if (options.mode && ::chmod(path.c_str(), *options.mode) != 0) fail(errno, "cannot chmod", path);
}

void make_beneath(const std::string& root, const std::string& rel, PathKind kind,
                  std::string_view content) {
  // dir is always the current directory descriptor. Each step opens the next name relative to it
  // and closes the old one, so no full path ever reaches the kernel.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail(errno, "cannot open", root);
  // errno is saved before close so the thrown error reports the failing step.
  auto step_fail = [&](const char* what) {
    const int err = errno;
    ::close(dir);
    fail(err, what, root + "/" + rel);
  };
  std::string_view rest = rel;
  // For "a/b/f", a and b are made (or reused on EEXIST) and entered, leaving rest as "f".
  // O_NOFOLLOW makes a symlink in place of a directory fail instead of being followed.
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    const std::string name(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) step_fail("cannot mkdir");
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) step_fail("cannot open");
    ::close(dir);
    dir = next;
  }
  const std::string last(rest);
  // A std::string copy gives symlinkat its terminating null.
  const std::string target(content);
  switch (kind) {
    case PathKind::Directory:
      if (::mkdirat(dir, last.c_str(), 0755) != 0) step_fail("cannot mkdir");
      break;
    case PathKind::Link:
      if (::symlinkat(target.c_str(), dir, last.c_str()) != 0) step_fail("cannot link");
      break;
    case PathKind::File: {
      const int fd =
          ::openat(dir, last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) step_fail("cannot open");
      // A single write is made, and a short write counts as a failure.
      const bool written =
          ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      ::close(fd);
      if (!written) step_fail("cannot write");
      break;
    }
  }
  ::close(dir);
}

void append_file(const std::string& path, std::string_view bytes) {
  write_to(path, bytes, O_APPEND, 0666);
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = read_to_end(fd);
  ::close(fd);
  return out;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 means end of file and a negative value means an error. Either way, what was read so far is
    // returned.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL returns EPIPE instead of raising SIGPIPE. A zero-byte send is treated as
    // failure so the loop cannot spin.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_file_or(const std::string& path, std::string fallback) {
  auto bytes = files::read_all(path);
  return bytes ? std::move(*bytes) : std::move(fallback);
}

std::vector<nlohmann::json> read_json_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  const std::string text = read_file(path);
  std::size_t at = 0;
  // A last line without a newline is still parsed, and a trailing newline adds no extra line
  // because at reaches the size.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

std::map<std::string, std::string> snapshot_tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    char mode[16];
    // The octal mode includes the type bits, so a regular 0644 file shows as 100644.
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
    std::string what = std::string(mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_nlink) + " ";
    if (S_ISLNK(st.st_mode)) what += std::filesystem::read_symlink(entry.path()).string();
    if (S_ISREG(st.st_mode)) what += read_file(entry.path());
    // Keys are relative to dir, so snapshots of different roots compare.
    out[entry.path().lexically_relative(dir).string()] = what;
  }
  return out;
}

std::string snapshot_differences(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  // The set merges both sides' paths in sorted order, so the output is ordered by path.
  std::set<std::string> paths;
  for (const auto& [path, what] : before) paths.insert(path);
  for (const auto& [path, what] : after) paths.insert(path);
  auto shown = [](const std::map<std::string, std::string>& side, const std::string& path) {
    auto it = side.find(path);
    // Quoting keeps an empty description apart from "(none)".
    return it == side.end() ? std::string("(none)") : "\"" + it->second + "\"";
  };
  std::string out;
  for (const std::string& path : paths) {
    const std::string was = shown(before, path), is = shown(after, path);
    if (was != is) out += path + ": " + was + " -> " + is + "\n";
  }
  return out;
}

}  // namespace radu::test_support
