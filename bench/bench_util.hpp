// Helpers the benchmarks share: `--name value` options, order statistics,
// elapsed times, a scratch directory, whole writes to files and descriptors,
// reads until a condition holds, loopback connections, programs in PATH and children started with
// posix_spawn, and a process's memory from /proc.
// Plain C++ and POSIX, header only, so that every benchmark can include it
// whatever it links.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

// ---- command line -----------------------------------------------------------

// One `--name value` option and where its value goes: a string is taken as
// it is, a count through std::stoul, a number through std::stod.
struct Flag {
  std::string_view name;
  std::variant<std::string*, std::size_t*, double*> target;
};

// Reads `--name value` pairs from argv[first] on into `flags`. An unknown
// name or a name without its value throws.
inline void parse_flags(int argc, char** argv, std::initializer_list<Flag> flags, int first = 1) {
  for (int i = first; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value for " + key);
    const std::string value = argv[i + 1];
    const Flag* flag = nullptr;
    for (const Flag& f : flags)
      if (f.name == key) flag = &f;
    if (flag == nullptr) throw std::runtime_error("unknown option " + key);
    if (auto* text = std::get_if<std::string*>(&flag->target)) **text = value;
    else if (auto* count = std::get_if<std::size_t*>(&flag->target)) **count = std::stoul(value);
    else *std::get<double*>(flag->target) = std::stod(value);
  }
}

// ---- order statistics -------------------------------------------------------

// The value at rank floor(q * n) of the sorted values (the last one at most).
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, at)];
}

// The middle value; of an even count, the higher of the two in the middle.
inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The middle value; of an even count, the mean of the two in the middle.
inline double median_averaged(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The nearest-rank percentile (rank ceil(q * n), at least 1) of samples that
// are sorted already.
inline double nearest_rank(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// ---- time -------------------------------------------------------------------

inline double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- files ------------------------------------------------------------------

// A fresh directory `<temp>/<prefix>XXXXXX` of the benchmark's own (its
// canonical path), removed with what it holds at the end.
struct ScratchDir {
  explicit ScratchDir(std::string_view prefix) {
    std::string name = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    path = std::filesystem::canonical(name);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
};

// Writes all of `bytes` to `fd`, going on after a signal; false on a failure
// (errno tells which).
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `lines`, each with a newline, to `fd` in blocks of about 64 KiB (as
// a program streaming its output does), then closes `fd`; stops early when a
// write fails (the reader has gone).
inline void write_lines_and_close(int fd, const std::vector<std::string>& lines) {
  std::string block;
  bool ok = true;
  for (const std::string& line : lines) {
    block += line;
    block += '\n';
    if (block.size() >= 65536) {
      ok = write_all(fd, block);
      if (!ok) break;
      block.clear();
    }
  }
  if (ok && !block.empty()) (void)write_all(fd, block);
  ::close(fd);
}

// Creates or truncates `path` (mode 0600, a symbolic link refused) holding
// `bytes`; throws when any step fails.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, bytes);
  int err = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
}

// Reads from `fd` until `done(buffer)` holds, the end of input, or 60 s
// (which throws); answers what was read.
template <class Done>
std::string read_until(int fd, Done done) {
  std::string buffer;
  const auto until = Clock::now() + std::chrono::seconds(60);
  char chunk[8192];
  while (!done(buffer)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("no answer within 60 s");
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return buffer;
}

// ---- loopback sockets -------------------------------------------------------

// A TCP connection to 127.0.0.1:`port`, Nagle's delay off when `no_delay`;
// throws when it fails.
inline int connect_loopback(unsigned short port, bool no_delay) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  if (no_delay) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Sends all of `bytes` on a socket (no SIGPIPE when the peer has gone);
// throws when it fails.
inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- processes --------------------------------------------------------------

// `name` itself when it holds a '/', else the first executable `name` in a
// directory of PATH; throws when there is none.
inline std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(at, end - at);
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  throw std::runtime_error(name + " not found in PATH");
}

// A child to start with spawn().
struct Spawn {
  // argv[0] names the program: a path, or a name looked up in PATH when
  // `search_path`.
  std::vector<std::string> argv;
  const std::vector<std::string>* env = nullptr;  // nullptr: this process's
  // Moved onto the child's standard input, output and error; -1 leaves the
  // descriptor as this process has it.
  int in = -1, out = -1, err = -1;
  const char* cwd = nullptr;  // nullptr: this process's
  // Every signal at its default action and none blocked in the child,
  // whatever this process ignores or blocks.
  bool default_signals = false;
  bool search_path = false;
};

// Starts the child with posix_spawn; its pid. Throws when it cannot start.
inline pid_t spawn(const Spawn& s) {
  auto pointers = [](const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const std::string& item : strings) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
  };
  const std::vector<char*> argv = pointers(s.argv);
  std::vector<char*> envp;
  if (s.env != nullptr) envp = pointers(*s.env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (s.in >= 0) posix_spawn_file_actions_adddup2(&actions, s.in, 0);
  if (s.out >= 0) posix_spawn_file_actions_adddup2(&actions, s.out, 1);
  if (s.err >= 0) posix_spawn_file_actions_adddup2(&actions, s.err, 2);
  if (s.cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, s.cwd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (s.default_signals) {
    sigset_t all_signals, none;
    sigfillset(&all_signals);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  const char* program = s.argv.at(0).c_str();
  char* const* env = s.env != nullptr ? envp.data() : environ;
  const int rc = s.search_path ? ::posix_spawnp(&pid, program, &actions, &attr, argv.data(), env)
                               : ::posix_spawn(&pid, program, &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + program + ": " + std::strerror(rc));
  return pid;
}

// A process's memory and threads, from /proc/<pid>/status.
struct ProcStatus {
  std::uint64_t rss_kib = 0;  // VmRSS
  std::uint64_t hwm_kib = 0;  // VmHWM: the peak of VmRSS
  std::uint64_t threads = 0;
};

// Nothing when the process is gone or its status lacks VmRSS or Threads.
inline std::optional<ProcStatus> read_proc_status(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcStatus st;
  bool rss = false, threads = false;
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const char* key, std::uint64_t& out) {
      const std::size_t n = std::strlen(key);
      if (line.compare(0, n, key) != 0) return false;
      const std::size_t at = line.find_first_of("0123456789", n);
      if (at == std::string::npos) return false;
      out = std::strtoull(line.c_str() + at, nullptr, 10);
      return true;
    };
    rss |= value("VmRSS:", st.rss_kib);
    value("VmHWM:", st.hwm_kib);
    threads |= value("Threads:", st.threads);
  }
  if (!rss || !threads) return std::nullopt;
  return st;
}

// The resident size in KiB, or -1 when it cannot be read.
inline long vm_rss_kib(long pid) {
  const auto st = read_proc_status(pid);
  return st ? static_cast<long>(st->rss_kib) : -1;
}

}  // namespace bench
