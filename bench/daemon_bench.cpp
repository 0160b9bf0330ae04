// Load generator for the daemon's Unix socket and the task start, with the
// baselines its figures are read against, all measured in the same run. Each
// mode prints one human-readable line per figure (the figure, its baseline
// and their ratio) and exits non-zero if any request failed or got an
// unexpected answer, so a broken daemon never shows up as a fast one. Every
// request is one connection: connect, write one request line, read the
// answer line, close (the shape of a CLI call).
//
//   daemon_bench socket --socket PATH --echo-socket PATH --floor-socket PATH
//                       --tasks-dir DIR --daemon-pid PID --status-id ID
//                       [--clients 64] [--seconds 5] [--warmup-seconds 0.5]
//                       [--records 4,100,1000] [--peak-records N]
//     `status` of ID (an exited task) and a bare epoll echo server (served
//     from this process on ECHO-SOCKET): with 1 client in turn, request by
//     request, then with CLIENTS clients one after the other. Then `status`
//     against its fair floor (on FLOOR-SOCKET): the same echo server making,
//     for each request, the lookups of ID's records in DIR that the daemon
//     makes for that status (StatusLookups), in turn with 1 client and
//     beside the CLIENTS-client load. Before the loads, strace shows the
//     file calls on ID's records of the daemon's thread during one `status`
//     and of the floor during one request: any difference fails the run. `list` with 1 client once the tasks
//     directory holds each number of task records (records of exited tasks
//     are written beside the ones there), and the cost of a record beyond a
//     `status` at the largest number. The daemon's resident memory idle, and
//     its peak and most threads while CLIENTS clients list PEAK-RECORDS
//     records (by default the largest number).
//
//   daemon_bench start --socket PATH --cwd DIR --tasks-dir DIR --radu PATH
//                      --floor-dir DIR [--id-prefix P] [--single 100]
//                      [--clients 8] [--per-client 25]
//     Starts of `true`, SINGLE from one client, then PER-CLIENT from each of
//     CLIENTS concurrent clients, each beside the start floor measured with
//     the same concurrency (see floor_once).
//
//   daemon_bench spawn --radu PATH [--runs 300]
//     posix_spawn+waitpid of `RADU version` against /bin/true, in turn.
//
//   daemon_bench big-frames --socket PATH --daemon-pid PID --status-id ID
//                           [--big-clients 64] [--seconds 5]
//     `status` of ID (an exited task) from 1 client, request by request:
//     alone, then while BIG-CLIENTS clients keep sending 8 MiB request lines
//     of empty arrays (each refused by the decoder); median and p99 of both,
//     and the daemon's peak RSS under that load. Then 8 clients at once send
//     an 8 MiB `status` line of short ids (each answered in full, ~120 MB):
//     the daemon's peak RSS above its RSS at rest per byte of request line,
//     and its RSS 3 s after the answers.
//
//   daemon_bench idle --socket PATH --tasks-dir DIR --daemon-pid PID
//                     --status-id ID [--small-records 10] [--records 10000]
//                     [--idle-seconds 10] [--seconds 5] [--settle-seconds 3]
//     The daemon without clients: its share of a core and its threads (the
//     most sampled, and at the end) over IDLE-SECONDS, then `status` of ID
//     from 1 client, request by request, for SECONDS: p50/p99/max (so at
//     every moment of the sweep period), then paced for SECONDS: one request
//     every 5 ms at send times fixed in advance, each latency counted from
//     its planned send (open loop), p50 and p90. First once the tasks
//     directory holds SMALL-RECORDS ended tasks, then RECORDS, each with
//     their metadata and no ring target and after SETTLE-SECONDS of quiet.
//
//   daemon_bench round-trip --socket PATH --echo-socket PATH --request LINE
//                           [--expect TEXT] [--label TEXT] [--clients 64]
//                           [--seconds 5] [--warmup-seconds 0.5]
//     Any one request line against the echo server, for a quick look.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bench_util.hpp"

extern char** environ;

namespace {

using bench::Clock;

// ---------------------------------------------------------------------------
// Command line

struct Args {
  std::string mode;
  std::map<std::string, std::string> options;

  std::string get(const std::string& name, const std::string& fallback = {}) const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
  std::string require(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) throw std::runtime_error("missing --" + name);
    return it->second;
  }
  long integer(const std::string& name, long fallback) const {
    auto it = options.find(name);
    if (it == options.end()) return fallback;
    return positive(name, it->second);
  }
  // A comma-separated list of positive integers.
  std::vector<long> integers(const std::string& name, const std::string& fallback) const {
    std::vector<long> out;
    std::stringstream in(get(name, fallback));
    for (std::string item; std::getline(in, item, ',');) out.push_back(positive(name, item));
    if (out.empty()) throw std::runtime_error("--" + name + " wants at least one number");
    return out;
  }
  double seconds(const std::string& name, double fallback) const {
    auto it = options.find(name);
    if (it == options.end()) return fallback;
    std::size_t used = 0;
    double v = std::stod(it->second, &used);
    if (used != it->second.size() || !(v >= 0) || v > 600)
      throw std::runtime_error("--" + name + " wants seconds between 0 and 600");
    return v;
  }

 private:
  static long positive(const std::string& name, const std::string& text) {
    long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v <= 0)
      throw std::runtime_error("--" + name + " wants a positive integer");
    return v;
  }
};

Args parse_args(int argc, char** argv) {
  if (argc < 2)
    throw std::runtime_error(
        "usage: daemon_bench socket|start|spawn|round-trip|big-frames|idle --option value ...");
  Args a;
  a.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad argument: " + key);
    a.options[key.substr(2)] = argv[i + 1];
  }
  return a;
}

// ---------------------------------------------------------------------------
// Figures

// Nearest-rank percentile of sorted samples.
using bench::nearest_rank;

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// ---------------------------------------------------------------------------
// Client side

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) break;
  }
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

using bench::write_all;

// Reads up to and including the first newline; stops early at end of stream.
bool read_line(int fd, std::string& out) {
  out.clear();
  char buf[65536];  // a `list` answer runs to hundreds of KiB
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return !out.empty();
    out.append(buf, static_cast<std::size_t>(n));
    if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) return true;
  }
}

// One request: connect, write the line, read the answer line, close. Returns
// an empty string on success, else what went wrong.
std::string round_trip(const std::string& socket_path, const std::string& request,
                       std::string& answer) {
  int fd = connect_unix(socket_path);
  if (fd < 0) return std::string("connect: ") + std::strerror(errno);
  std::string problem;
  if (!write_all(fd, request)) problem = std::string("write: ") + std::strerror(errno);
  else if (!read_line(fd, answer)) problem = std::string("read: ") + std::strerror(errno);
  ::close(fd);
  return problem;
}

std::string shorten(std::string s) {
  if (s.size() > 300) s = s.substr(0, 300) + "...";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct Load {
  std::uint64_t done = 0;
  double elapsed_secs = 0;
  std::vector<double> latencies_ms;  // sorted
  std::uint64_t failures = 0;
  std::string first_failure;

  double per_sec() const { return elapsed_secs > 0 ? static_cast<double>(done) / elapsed_secs : 0; }
  double median_ms() const { return nearest_rank(latencies_ms, 0.5); }
};

using AnswerCheck = std::function<bool(const std::string&)>;

// One kind of request: its name in messages, where it goes, the line, and
// what a good answer is.
struct Target {
  std::string name;
  std::string socket_path;
  std::string request;
  AnswerCheck answer_ok;
};

// CLIENTS threads doing sequential round trips until `duration` has passed,
// each going through `targets` in turn (one round trip to each, then again),
// so that targets measured together meet the same state of the machine. One
// Load per target; their throughputs are shares of one loop. A thread stops at
// its first failure so a dead server is not hammered.
std::vector<Load> run_load(const std::vector<Target>& targets, int clients,
                           std::chrono::duration<double> duration) {
  struct PerTarget {
    std::vector<double> latencies_ms;
    std::uint64_t failures = 0;
    std::string first_failure;
  };
  std::vector<std::vector<PerTarget>> per(static_cast<std::size_t>(clients),
                                          std::vector<PerTarget>(targets.size()));
  std::latch ready(clients + 1);
  Clock::time_point until;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      std::vector<PerTarget>& mine = per[static_cast<std::size_t>(t)];
      for (auto& m : mine) m.latencies_ms.reserve(1 << 14);
      std::string answer;
      ready.arrive_and_wait();
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (;;) {
        if (Clock::now() >= until) return;
        for (std::size_t i = 0; i < targets.size(); ++i) {
          const Target& target = targets[i];
          auto begin = Clock::now();
          std::string problem = round_trip(target.socket_path, target.request, answer);
          auto end = Clock::now();
          if (problem.empty() && !target.answer_ok(answer))
            problem = "unexpected answer: " + shorten(answer);
          if (!problem.empty()) {
            ++mine[i].failures;
            mine[i].first_failure = problem;
            return;
          }
          mine[i].latencies_ms.push_back(bench::millis(end - begin));
        }
      }
    });
  }
  ready.arrive_and_wait();
  auto start = Clock::now();
  until = start + std::chrono::duration_cast<Clock::duration>(duration);
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  auto stop = Clock::now();

  std::vector<Load> loads(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Load& load = loads[i];
    load.elapsed_secs = std::chrono::duration<double>(stop - start).count();
    for (auto& thread : per) {
      const PerTarget& p = thread[i];
      load.done += p.latencies_ms.size();
      load.latencies_ms.insert(load.latencies_ms.end(), p.latencies_ms.begin(),
                               p.latencies_ms.end());
      load.failures += p.failures;
      if (load.first_failure.empty()) load.first_failure = p.first_failure;
    }
    std::sort(load.latencies_ms.begin(), load.latencies_ms.end());
  }
  return loads;
}

// ---------------------------------------------------------------------------
// The record lookups of one `status`: what the daemon does for the status of
// one ended task besides its socket work, as task/records.cpp (read_status and
// record_at) does it on the daemon's thread, seen with strace:
//
//   newfstatat(AT_FDCWD, "<dir>/<id>.log", 0)                    the log's size
//   newfstatat(AT_FDCWD, "<dir>/<id>.expired", AT_SYMLINK_NOFOLLOW)  ENOENT
//   newfstatat(AT_FDCWD, "<dir>/<id>.exit", AT_SYMLINK_NOFOLLOW)
//   openat(AT_FDCWD, "<dir>/<id>.exit", O_RDONLY|O_NONBLOCK|O_CLOEXEC)
//   fstat, read of the size + 1 bytes (one call: less than asked is the end)
//   close
//
// Keep this in step with that source. Only the ended task without an expired
// mark is mirrored: any other finding fails the request, so the floor never
// measures fewer lookups than the daemon makes.
class StatusLookups {
 public:
  StatusLookups(const std::string& tasks_dir, const std::string& id) {
    // The names as task_file_path joins them.
    std::string prefix = tasks_dir;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += id;
    log_ = prefix + ".log";
    expired_ = prefix + ".expired";
    exit_ = prefix + ".exit";
  }

  // Empty when every lookup found what a status of an ended task finds,
  // else what differed.
  std::string run() const {
    struct stat st;
    if (::fstatat(AT_FDCWD, log_.c_str(), &st, 0) != 0) return "no " + log_;
    if (::fstatat(AT_FDCWD, expired_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return expired_ + " exists, which this floor does not read";
    if (::fstatat(AT_FDCWD, exit_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "no " + exit_;
    const int fd = ::openat(AT_FDCWD, exit_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "cannot open " + exit_;
    std::string problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      problem = exit_ + " is not a regular file";
    } else {
      std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::read(fd, bytes.data(), bytes.size());
      if (n != st.st_size) problem = "short read of " + exit_;
    }
    ::close(fd);
    return problem;
  }

 private:
  std::string log_, expired_, exit_;
};

// ---------------------------------------------------------------------------
// Baseline: a bare echo server on one thread with epoll, in a process of its
// own as the daemon is (a wake-up across processes costs more than one
// between threads of the same process). Accepts, reads one line, writes it
// back and closes, which is the shape of the daemon's own exchange without
// any of its work. Given the lookups of a `status`, it makes them once a
// request line is in, before its answer (the fair floor of `status`); when
// they find something else, the answer says so instead of echoing the line.

class EchoServer {
 public:
  explicit EchoServer(std::string path, std::optional<StatusLookups> lookups = std::nullopt)
      : path_(std::move(path)), lookups_(std::move(lookups)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("echo socket path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0)
      throw std::runtime_error("echo server: cannot listen on " + path_ + ": " +
                               std::strerror(errno));
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0)
      throw std::runtime_error("echo server: epoll/eventfd failed");
    watch(listen_fd_, EPOLLIN, EPOLL_CTL_ADD);
    watch(wake_fd_, EPOLLIN, EPOLL_CTL_ADD);
    // Forked before the load's threads start: the child only runs its loop
    // and leaves with _exit.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("echo server: fork failed");
    if (pid_ == 0) {
      run();
      ::_exit(0);
    }
  }

  ~EchoServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    for (auto& [fd, conn] : conns_) ::close(fd);
    ::close(wake_fd_);
    ::close(epoll_fd_);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // The process that serves.
  pid_t pid() const { return pid_; }

 private:
  struct Conn {
    std::string data;
    std::size_t line_end = 0;  // > 0 once a whole line is in `data`
    std::size_t written = 0;
  };

  void watch(int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, op, fd, &ev) != 0 && op != EPOLL_CTL_DEL)
      throw std::runtime_error(std::string("echo server: epoll_ctl: ") + std::strerror(errno));
  }

  void drop(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;  // EAGAIN, or a transient error the next wake-up retries
      conns_.emplace(fd, Conn{});
      watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

  // Returns false when the connection is finished with.
  bool flush(int fd, Conn& c) {
    while (c.written < c.line_end) {
      ssize_t n = ::write(fd, c.data.data() + c.written, c.line_end - c.written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
        return true;
      }
      if (n <= 0) return false;
      c.written += static_cast<std::size_t>(n);
    }
    return false;
  }

  bool readable(int fd, Conn& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      std::size_t before = c.data.size();
      c.data.append(buf, static_cast<std::size_t>(n));
      if (const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n))) {
        c.line_end = before + static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
        if (lookups_) {
          if (std::string problem = lookups_->run(); !problem.empty()) {
            c.data = "floor: " + problem + "\n";
            c.line_end = c.data.size();
          }
        }
        return flush(fd, c);
      }
    }
  }

  void run() {
    epoll_event events[256];
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, events, 256, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_fd_) return;
        if (fd == listen_fd_) {
          accept_all();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& c = it->second;
        bool keep = c.line_end ? flush(fd, c) : readable(fd, c);
        if (!keep) drop(fd);
      }
    }
  }

  std::string path_;
  std::optional<StatusLookups> lookups_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::unordered_map<int, Conn> conns_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// The floor's lookups checked against the daemon's: strace shows the file
// calls one thread makes while one request is answered, and both must make
// the same ones on the same records.

// Whether every thread of `pid` is traced.
bool all_traced(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (!tasks) return false;
  bool all = true;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(dir + "/" + entry->d_name + "/status");
    std::string line;
    bool traced = false;
    while (std::getline(status, line))
      if (line.rfind("TracerPid:", 0) == 0) traced = std::stol(line.substr(10)) != 0;
    all = all && traced;
  }
  ::closedir(tasks);
  return all;
}

// The file calls thread `pid` makes on the records "<id>.*" while `request`
// runs, in order: each call's name and the record's name (a call on a
// descriptor names the record it was opened on). Throws when strace cannot
// trace it.
std::vector<std::string> record_calls(pid_t pid, const std::string& id,
                                      const std::function<void()>& request) {
  char trace[] = "/tmp/daemon-bench-trace-XXXXXX";
  const int trace_fd = ::mkstemp(trace);
  if (trace_fd < 0) throw std::runtime_error("cannot create a trace file");
  ::close(trace_fd);
  std::vector<std::string> argv = {
      "strace",           "-f", "-qq", "-o", trace, "-e", "trace=%file,%desc,fstat", "-p",
      std::to_string(pid)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t tracer = 0;
  if (::posix_spawnp(&tracer, "strace", nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("strace is needed to compare the floor with the daemon");
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!all_traced(pid) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool attached = all_traced(pid);
  if (attached) request();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(tracer, SIGINT);
  int status = 0;
  while (::waitpid(tracer, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(trace);
  std::vector<std::string> calls;
  std::map<std::string, std::string> opened;  // descriptor -> record
  const std::string own = std::to_string(pid) + " ";
  for (std::string line; std::getline(in, line);) {
    // Only the named thread: another (a sweep on the pool) may read too.
    if (line.rfind(own, 0) != 0) continue;
    line.erase(0, line.find_first_not_of(' ', own.size()));
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos) continue;
    const std::string call = line.substr(0, paren);
    const std::string args = line.substr(paren + 1);
    std::string record;
    const std::size_t at = args.find("/" + id + ".");
    if (at != std::string::npos) {
      record = args.substr(at + 1, args.find('"', at) - at - 1);
      const std::size_t eq = line.rfind("= ");
      if (call == "openat" && eq != std::string::npos) opened[line.substr(eq + 2)] = record;
    } else {
      auto it = opened.find(args.substr(0, args.find_first_of(",)")));
      if (it == opened.end()) continue;
      record = "<" + it->second + ">";
      if (call == "close") opened.erase(it);
    }
    calls.push_back(call + " " + record);
  }
  ::unlink(trace);
  if (!attached) throw std::runtime_error("strace did not attach to " + std::to_string(pid));
  return calls;
}

std::string joined(const std::vector<std::string>& calls) {
  std::string out;
  for (const auto& c : calls) out += (out.empty() ? "" : ", ") + c;
  return out.empty() ? "(none)" : out;
}

// ---------------------------------------------------------------------------
// Shared pieces of the modes

bool report_failures(const char* what, const Load& load) {
  if (load.failures == 0 && load.done > 0) return true;
  std::fprintf(stderr, "%s: %llu failed request(s), %llu completed; first: %s\n", what,
               static_cast<unsigned long long>(load.failures),
               static_cast<unsigned long long>(load.done), load.first_failure.c_str());
  return false;
}

// A warm-up of `warmup` (when not zero), then the measured load; nullopt
// when a request failed (said on standard error).
std::optional<std::vector<Load>> measure(const std::vector<Target>& targets, int clients,
                                         std::chrono::duration<double> warmup,
                                         std::chrono::duration<double> duration) {
  auto all_good = [&](const std::vector<Load>& loads) {
    bool good = true;
    for (std::size_t i = 0; i < targets.size(); ++i)
      good = report_failures(targets[i].name.c_str(), loads[i]) && good;
    return good;
  };
  if (warmup.count() > 0 && !all_good(run_load(targets, clients, warmup))) return std::nullopt;
  std::vector<Load> loads = run_load(targets, clients, duration);
  if (!all_good(loads)) return std::nullopt;
  return loads;
}

// The daemon closes after its answer; an error answer is an object with
// "error", which must not count as a served request.
AnswerCheck daemon_answer(std::string expect) {
  return [expect = std::move(expect)](const std::string& a) {
    return !a.empty() && a.back() == '\n' && a.rfind("{\"error\"", 0) != 0 &&
           (expect.empty() || a.find(expect) != std::string::npos);
  };
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

std::string with_newline(std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

std::string ms(double v) { return fixed(v, 3) + " ms"; }

std::string per_sec(const Load& load) { return fixed(load.per_sec(), 0) + " req/s"; }

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The daemon's memory and threads, from /proc/<pid>/status

using bench::ProcStatus;
using bench::read_proc_status;

// Resets VmHWM to the current VmRSS, so that the peak read afterwards belongs
// to what ran in between.
bool reset_peak_rss(long pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

std::string mib(std::uint64_t kib) { return fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB"; }

// Samples the daemon's status every few milliseconds while alive, keeping the
// largest resident size and thread count seen.
class Sampler {
 public:
  explicit Sampler(long pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Sampler() { stop(); }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  ProcStatus stop() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
    }
    return max_;
  }

 private:
  void run() {
    while (!done_.load()) {
      if (auto st = read_proc_status(pid_)) {
        max_.rss_kib = std::max(max_.rss_kib, st->rss_kib);
        max_.hwm_kib = std::max(max_.hwm_kib, st->hwm_kib);
        max_.threads = std::max(max_.threads, st->threads);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  long pid_;
  std::atomic<bool> done_{false};
  ProcStatus max_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Task records for `list`: every "<id>.log" in the tasks directory is a task.

std::size_t count_task_records(const std::string& tasks_dir) {
  DIR* dir = ::opendir(tasks_dir.c_str());
  if (!dir) throw std::runtime_error("cannot open " + tasks_dir + ": " + std::strerror(errno));
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.size() > 4 && name.ends_with(".log")) ++n;
  }
  ::closedir(dir);
  return n;
}

using bench::write_file;

// Writes `bytes` to `path` under a temporary name and renames it over `path`.
void replace_file(const std::string& path, const std::string& bytes) {
  write_file(path + ".tmp", bytes);
  if (::rename((path + ".tmp").c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot rename " + path + ".tmp: " + std::strerror(errno));
}

// Adds records of exited tasks until the directory holds `total`: the exit
// record first (under a temporary name, renamed), then the log whose
// existence makes the task, so a reader never sees half a task. With
// `with_metadata`, each also gets the metadata and process-group records its
// supervisor child would have left (a process long gone, no ring session),
// as the tasks of a real history have.
void fill_task_records(const std::string& tasks_dir, std::size_t total,
                       bool with_metadata = false) {
  static const std::string kExit = "{\"code\":0,\"signal\":null,\"endedAt\":1,\"rawCode\":0}\n";
  for (std::size_t have = count_task_records(tasks_dir), n = 0; have < total; ++n) {
    char id[32];
    std::snprintf(id, sizeof id, "bench-rec-%05zu", n);
    const std::string base = tasks_dir + "/" + id;
    struct stat st;
    if (::stat((base + ".log").c_str(), &st) == 0) continue;
    if (with_metadata) {
      replace_file(base + ".pgid", "4242\n");
      replace_file(base + ".meta", "{\"id\":\"" + std::string(id) +
                                       "\",\"pid\":4242,\"pgid\":4242,\"startTime\":1,"
                                       "\"bootId\":\"bench\",\"startedAt\":1,"
                                       "\"maxLifetimeSecs\":3600}\n");
    }
    replace_file(base + ".exit", kExit);
    write_file(base + ".log", "");
    ++have;
  }
}

// ---------------------------------------------------------------------------
// Modes

int socket_mode(const Args& args) {
  const std::string socket_path = args.require("socket");
  const std::string echo_path = args.require("echo-socket");
  const std::string floor_path = args.require("floor-socket");
  const std::string tasks_dir = args.require("tasks-dir");
  const long pid = args.integer("daemon-pid", 0);
  if (pid == 0) throw std::runtime_error("missing --daemon-pid");
  const std::string status_id = args.require("status-id");
  const int clients = static_cast<int>(args.integer("clients", 64));
  const std::chrono::duration<double> duration(args.seconds("seconds", 5));
  const std::chrono::duration<double> warmup(args.seconds("warmup-seconds", 0.5));
  const std::vector<long> record_counts = args.integers("records", "4,100,1000");
  const long largest = *std::max_element(record_counts.begin(), record_counts.end());
  const long peak_records = args.integer("peak-records", largest);
  if (std::find(record_counts.begin(), record_counts.end(), peak_records) == record_counts.end())
    throw std::runtime_error("--peak-records must be one of --records");
  const std::string many = std::to_string(clients) + " clients";

  const auto idle = read_proc_status(pid);
  if (!idle) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/status");

  EchoServer server(echo_path);
  EchoServer floor_server(floor_path, StatusLookups(tasks_dir, status_id));
  // The echo answers with the request itself: a line the size of `status`.
  const std::string status_line = "{\"op\":\"status\",\"id\":[" + json_string(status_id) + "]}\n";
  const auto echoed = [&](const std::string& a) { return a == status_line; };
  const Target echo{"echo", echo_path, status_line, echoed};
  const Target fair_floor{"fair floor", floor_path, status_line, echoed};
  const Target status{"status", socket_path, status_line, daemon_answer("\"state\":\"exited\"")};
  // `list` answers one status object per record, every one exited here.
  auto list = [&](std::size_t records) {
    return Target{"list", socket_path, "{\"op\":\"list\"}\n", [records](const std::string& a) {
                    return a.size() > 2 && a.front() == '[' && a.back() == '\n' &&
                           count_of(a, "\"state\":\"exited\"") == records;
                  }};
  };

  // The floor makes the file calls the daemon's `status` makes, no fewer.
  auto traced = [&](pid_t who, const std::string& socket) {
    return record_calls(who, status_id, [&] {
      std::string answer;
      if (std::string problem = round_trip(socket, status_line, answer); !problem.empty())
        throw std::runtime_error("traced status: " + problem);
    });
  };
  const auto daemon_calls = traced(static_cast<pid_t>(pid), socket_path);
  const auto floor_calls = traced(floor_server.pid(), floor_path);
  if (daemon_calls.empty() || daemon_calls != floor_calls) {
    std::fprintf(stderr,
                 "the fair floor does not make the daemon's file calls\n  daemon: %s\n  floor:  "
                 "%s\n",
                 joined(daemon_calls).c_str(), joined(floor_calls).c_str());
    return 1;
  }
  std::printf("fair floor file calls, as the daemon's status: %s\n", joined(floor_calls).c_str());
  std::fflush(stdout);

  // One client: the figure and its baseline in turn, request by request.
  auto one = measure({status, echo}, 1, warmup, duration);
  if (!one) return 1;
  const double status_p50 = (*one)[0].median_ms(), echo_p50 = (*one)[1].median_ms();
  std::printf("status p50, 1 client: %s | bare unix echo p50, 1 client: %s | ratio %s\n",
              ms(status_p50).c_str(), ms(echo_p50).c_str(),
              fixed(status_p50 / echo_p50, 2).c_str());
  std::fflush(stdout);

  // One client again, each load alone. On a virtual machine the two ways
  // differ widely: a server that idles between requests wakes up slower
  // than one that was busy a moment ago, and the echo is idle longer while
  // the daemon answers in turn.
  auto status_alone = measure({status}, 1, warmup, duration);
  if (!status_alone) return 1;
  auto echo_alone = measure({echo}, 1, warmup, duration);
  if (!echo_alone) return 1;
  const double status_alone_p50 = (*status_alone)[0].median_ms();
  const double echo_alone_p50 = (*echo_alone)[0].median_ms();
  std::printf(
      "status p50, 1 client, alone: %s | bare unix echo p50, 1 client, alone: %s | ratio %s\n",
      ms(status_alone_p50).c_str(), ms(echo_alone_p50).c_str(),
      fixed(status_alone_p50 / echo_alone_p50, 2).c_str());
  std::fflush(stdout);

  // Many clients: one load each, one after the other.
  auto status_many = measure({status}, clients, warmup, duration);
  if (!status_many) return 1;
  auto echo_many = measure({echo}, clients, warmup, duration);
  if (!echo_many) return 1;
  const Load &s = (*status_many)[0], &e = (*echo_many)[0];
  std::printf("status p50, %s: %s (%s) | bare unix echo p50, %s: %s (%s) | ratio %s\n",
              many.c_str(), ms(s.median_ms()).c_str(), per_sec(s).c_str(), many.c_str(),
              ms(e.median_ms()).c_str(), per_sec(e).c_str(),
              fixed(s.median_ms() / e.median_ms(), 2).c_str());
  std::fflush(stdout);

  // The fair floor: with 1 client in turn with `status`, request by request;
  // with many clients alone, beside the `status` load above.
  auto floor_one = measure({status, fair_floor}, 1, warmup, duration);
  if (!floor_one) return 1;
  auto floor_many = measure({fair_floor}, clients, warmup, duration);
  if (!floor_many) return 1;
  const Load &s1 = (*floor_one)[0], &f1 = (*floor_one)[1], &fm = (*floor_many)[0];
  std::printf(
      "status p50 vs the fair floor, 1 client: %s | fair floor: %s | ratio %s (target ≤ 1.3)\n",
      ms(s1.median_ms()).c_str(), ms(f1.median_ms()).c_str(),
      fixed(s1.median_ms() / f1.median_ms(), 2).c_str());
  std::printf(
      "status p50 vs the fair floor, %s: %s (%s) | fair floor: %s (%s) | ratio %s (target ≤ "
      "1.3)\n",
      many.c_str(), ms(s.median_ms()).c_str(), per_sec(s).c_str(), ms(fm.median_ms()).c_str(),
      per_sec(fm).c_str(), fixed(s.median_ms() / fm.median_ms(), 2).c_str());
  std::fflush(stdout);

  // `list` with one client, alone: the round trips of a long answer leave the
  // daemon busy for a while (freeing, the pool), which would slow whatever
  // came next in turn. Its baselines are the one-client figures above. The
  // heaviest load (CLIENTS clients listing) runs once the directory holds
  // PEAK-RECORDS records; its figures are printed after the list lines.
  double largest_per_record_us = 0;
  std::string peak_line;
  for (long records : record_counts) {
    const auto n = static_cast<std::size_t>(records);
    fill_task_records(tasks_dir, n);
    if (count_task_records(tasks_dir) != n)
      throw std::runtime_error("the tasks directory holds more than " + std::to_string(n) +
                               " records; give --records in ascending order");
    auto loads = measure({list(n)}, 1, warmup, duration);
    if (!loads) return 1;
    const double list_p50 = (*loads)[0].median_ms();
    const double per_record_us = (list_p50 - status_p50) * 1000.0 / static_cast<double>(n);
    std::printf(
        "list p50, 1 client, %ld records: %s | bare unix echo p50, 1 client: %s | ratio %s | "
        "%s µs per record beyond a status\n",
        records, ms(list_p50).c_str(), ms(echo_p50).c_str(), fixed(list_p50 / echo_p50, 1).c_str(),
        fixed(per_record_us, 2).c_str());
    std::fflush(stdout);
    if (records == largest) largest_per_record_us = per_record_us;
    if (records != peak_records) continue;

    // The heaviest load of the run, with the peak reset just before it.
    const bool peak_reset = reset_peak_rss(pid);
    std::optional<std::vector<Load>> heavy;
    ProcStatus seen;
    {
      Sampler sampler(pid);
      heavy = measure({list(n)}, clients, std::chrono::duration<double>(0), duration);
      seen = sampler.stop();
    }
    if (!heavy) return 1;
    const auto after = read_proc_status(pid);
    if (!after) throw std::runtime_error("the daemon is gone after the list load");
    const std::string peak =
        peak_reset ? mib(after->hwm_kib) + " (VmHWM)"
                   : mib(seen.rss_kib) + " (largest VmRSS sampled; VmHWM could not be reset)";
    const Load& h = (*heavy)[0];
    char line[512];
    std::snprintf(
        line, sizeof line,
        "daemon peak RSS, %s listing %ld records: %s, %llu threads at most | list p50 %s (%s) | "
        "RSS after the load %s\n",
        many.c_str(), records, peak.c_str(), static_cast<unsigned long long>(seen.threads),
        ms(h.median_ms()).c_str(), per_sec(h).c_str(), mib(after->rss_kib).c_str());
    peak_line = line;
  }
  std::printf("list cost per record at %ld records: %s µs beyond a status (target ≤ 5 µs)\n",
              largest, fixed(largest_per_record_us, 2).c_str());

  std::printf("daemon RSS idle: %s (VmRSS before the loads), %llu threads\n",
              mib(idle->rss_kib).c_str(), static_cast<unsigned long long>(idle->threads));
  std::fputs(peak_line.c_str(), stdout);
  return 0;
}

// The CPU time the process has used so far (user and system, all its
// threads), in seconds, from /proc/<pid>/stat.
std::optional<double> cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The command name may hold blanks and parentheses: fields are counted
  // from the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What an idle daemon costs over `window`: its share of one core and the
// most threads it had meanwhile (sampled) and at the end.
struct IdleCost {
  double core_share = 0;
  std::uint64_t most_threads = 0;
  std::uint64_t threads_at_end = 0;
};

IdleCost idle_cost(long pid, std::chrono::duration<double> window) {
  const auto cpu_before = cpu_seconds(pid);
  const auto begin = Clock::now();
  ProcStatus most;
  {
    Sampler sampler(pid);
    std::this_thread::sleep_for(window);
    most = sampler.stop();
  }
  const auto cpu_after = cpu_seconds(pid);
  const double wall = bench::seconds_since(begin);
  const auto end = read_proc_status(pid);
  if (!cpu_before || !cpu_after || !end) throw std::runtime_error("the daemon is gone");
  return IdleCost{(*cpu_after - *cpu_before) / wall, most.threads, end->threads};
}

// One round trip of `target` every `period` for `duration`, open loop: the
// send times are fixed in advance and each latency runs from its planned
// send, so a stall counts for every request it holds up instead of delaying
// the ones behind it unseen. A few threads take the planned sends in turn,
// so one slow answer does not hold back the next send; each stops at its
// first failure.
Load paced_load(const Target& target, std::chrono::microseconds period,
                std::chrono::duration<double> duration, int senders = 8) {
  const auto count = static_cast<std::size_t>(duration / period);
  // Late enough for every sender to be waiting when the first send is due.
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  std::atomic<std::size_t> next{0};
  std::vector<Load> per(static_cast<std::size_t>(senders));
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t)
    threads.emplace_back([&, t] {
      Load& mine = per[static_cast<std::size_t>(t)];
      std::string answer;
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= count) return;
        const auto planned = start + period * static_cast<std::int64_t>(i);
        // A sleep wakes up late by tens of microseconds: sleep until just
        // before the planned time, then wait out the rest.
        std::this_thread::sleep_until(planned - std::chrono::microseconds(200));
        while (Clock::now() < planned) {
        }
        std::string problem = round_trip(target.socket_path, target.request, answer);
        const auto end = Clock::now();
        if (problem.empty() && !target.answer_ok(answer))
          problem = "unexpected answer: " + shorten(answer);
        if (!problem.empty()) {
          ++mine.failures;
          mine.first_failure = problem;
          return;
        }
        mine.latencies_ms.push_back(bench::millis(end - planned));
      }
    });
  for (auto& th : threads) th.join();
  Load all;
  all.elapsed_secs = bench::seconds_since(start);
  for (const Load& p : per) {
    all.latencies_ms.insert(all.latencies_ms.end(), p.latencies_ms.begin(), p.latencies_ms.end());
    all.failures += p.failures;
    if (all.first_failure.empty()) all.first_failure = p.first_failure;
  }
  all.done = all.latencies_ms.size();
  std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
  return all;
}

std::string percent(double share) { return fixed(share * 100.0, 2) + " %"; }

std::string ratio_or_na(double figure, double baseline) {
  return baseline > 0 ? fixed(figure / baseline, 1) : std::string("n/a");
}

int idle_mode(const Args& args) {
  const std::string socket_path = args.require("socket");
  const std::string tasks_dir = args.require("tasks-dir");
  const long pid = args.integer("daemon-pid", 0);
  if (pid == 0) throw std::runtime_error("missing --daemon-pid");
  const std::string status_id = args.require("status-id");
  const long records = args.integer("records", 10000);
  const long small_records = args.integer("small-records", 10);
  const std::chrono::duration<double> window(args.seconds("seconds", 5));
  const std::chrono::duration<double> idle_window(args.seconds("idle-seconds", 10));
  const std::chrono::duration<double> settle(args.seconds("settle-seconds", 3));
  // The CPU times of /proc count whole clock ticks.
  const double tick_share = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / idle_window.count();

  const std::string status_line = "{\"op\":\"status\",\"id\":[" + json_string(status_id) + "]}\n";
  const Target status{"status", socket_path, status_line, daemon_answer("\"state\":\"exited\"")};
  constexpr std::chrono::milliseconds kPacedPeriod(5);
  auto paced = [&](const char* what) -> std::optional<Load> {
    Load load = paced_load(status, kPacedPeriod, window);
    if (!report_failures(what, load)) return std::nullopt;
    return load;
  };

  // The home with SMALL-RECORDS ended tasks (the task given and records as
  // its supervisor child leaves them): the baseline of every figure.
  fill_task_records(tasks_dir, static_cast<std::size_t>(small_records), true);
  std::this_thread::sleep_for(settle);
  const IdleCost bare = idle_cost(pid, idle_window);
  auto bare_status = measure({status}, 1, std::chrono::duration<double>(0.5), window);
  if (!bare_status) return 1;
  const auto bare_paced = paced("paced status, few tasks");
  if (!bare_paced) return 1;

  const std::size_t before = count_task_records(tasks_dir);
  fill_task_records(tasks_dir, static_cast<std::size_t>(records), true);
  // The first sweeps take the new records in; what is measured is the cost
  // that stays once nothing changes.
  std::this_thread::sleep_for(settle);
  const IdleCost full = idle_cost(pid, idle_window);
  auto full_status = measure({status}, 1, std::chrono::duration<double>(0.5), window);
  if (!full_status) return 1;
  const auto full_paced = paced("paced status, many tasks");
  if (!full_paced) return 1;

  std::printf(
      "idle daemon CPU over %.0f s, %ld ended tasks without a ring target, no client: %s of a "
      "core | with %zu tasks: %s | ratio %s (one clock tick: %s)\n",
      idle_window.count(), records, percent(full.core_share).c_str(), before,
      percent(bare.core_share).c_str(), ratio_or_na(full.core_share, bare.core_share).c_str(),
      percent(tick_share).c_str());
  std::printf(
      "idle daemon threads, %ld ended tasks: %llu at most, %llu at the end | with %zu tasks: %llu "
      "at most | ratio %s\n",
      records, static_cast<unsigned long long>(full.most_threads),
      static_cast<unsigned long long>(full.threads_at_end), before,
      static_cast<unsigned long long>(bare.most_threads),
      ratio_or_na(static_cast<double>(full.most_threads), static_cast<double>(bare.most_threads))
          .c_str());
  const Load &f = (*full_status)[0], &b = (*bare_status)[0];
  std::printf(
      "status beside the idle sweep, 1 client, %ld ended tasks: p50 %s, p99 %s, max %s | with %zu "
      "tasks: p50 %s, p99 %s | ratio p99 %s\n",
      records, ms(f.median_ms()).c_str(), ms(nearest_rank(f.latencies_ms, 0.99)).c_str(),
      ms(f.latencies_ms.empty() ? 0 : f.latencies_ms.back()).c_str(), before,
      ms(b.median_ms()).c_str(), ms(nearest_rank(b.latencies_ms, 0.99)).c_str(),
      fixed(nearest_rank(f.latencies_ms, 0.99) / nearest_rank(b.latencies_ms, 0.99), 1).c_str());
  const Load &fp = *full_paced, &bp = *bare_paced;
  for (auto [name, q, target] : {std::tuple{"p90", 0.9, "1.5"}, std::tuple{"p50", 0.5, "1.2"}}) {
    const double ours = nearest_rank(fp.latencies_ms, q), base = nearest_rank(bp.latencies_ms, q);
    std::printf(
        "status %s, one request every %lld ms for %.0f s (open loop, from the planned send), %ld "
        "ended tasks: %s | with %zu tasks: %s | ratio %s (target ≤ %s)\n",
        name, static_cast<long long>(kPacedPeriod.count()), window.count(), records,
        ms(ours).c_str(), before, ms(base).c_str(), fixed(ours / base, 2).c_str(), target);
  }
  return 0;
}

int round_trip_mode(const Args& args) {
  const std::string socket_path = args.require("socket");
  const std::string echo_path = args.require("echo-socket");
  const std::string request = with_newline(args.require("request"));
  const std::string label = args.get("label", "request");
  const int clients = static_cast<int>(args.integer("clients", 64));
  const std::chrono::duration<double> duration(args.seconds("seconds", 5));
  const std::chrono::duration<double> warmup(args.seconds("warmup-seconds", 0.5));

  EchoServer server(echo_path);
  const Target daemon{label, socket_path, request, daemon_answer(args.get("expect"))};
  const Target echo{"echo", echo_path, request, [&](const std::string& a) { return a == request; }};
  auto d = measure({daemon}, clients, warmup, duration);
  if (!d) return 1;
  auto e = measure({echo}, clients, warmup, duration);
  if (!e) return 1;
  const Load &dl = (*d)[0], &el = (*e)[0];
  std::printf("%s p50, %d clients: %s (%s) | bare unix echo p50: %s (%s) | ratio %s\n",
              label.c_str(), clients, ms(dl.median_ms()).c_str(), per_sec(dl).c_str(),
              ms(el.median_ms()).c_str(), per_sec(el).c_str(),
              fixed(dl.median_ms() / el.median_ms(), 2).c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// Large request lines

constexpr std::size_t kLineBytes = 8 << 20;  // the longest request line, newline included

// `head`, then `item` separated by commas as often as fits, then `tail`,
// padded with spaces to kLineBytes with its newline; `count` receives the
// number of items.
std::string big_line(const std::string& head, const std::function<std::string(std::size_t)>& item,
                     const std::string& tail, std::size_t& count) {
  std::string line = head;
  line.reserve(kLineBytes);
  count = 0;
  for (;;) {
    std::string next = item(count);
    if (line.size() + next.size() + 1 + tail.size() + 1 > kLineBytes) break;
    if (count > 0) line += ',';
    line += next;
    ++count;
  }
  line += tail;
  line.append(kLineBytes - 1 - line.size(), ' ');
  line += '\n';
  return line;
}

// A long answer as it streams in: its size, how often `counted` occurs in it
// and its last bytes; the answer itself is not kept.
struct Streamed {
  std::size_t bytes = 0;
  std::size_t count = 0;
  std::string tail;
};

std::string stream_round_trip(const std::string& socket_path, const std::string& request,
                              char counted, Streamed& out) {
  int fd = connect_unix(socket_path);
  if (fd < 0) return std::string("connect: ") + std::strerror(errno);
  std::string problem;
  if (!write_all(fd, request)) {
    problem = std::string("write: ") + std::strerror(errno);
  } else {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::string("read: ") + std::strerror(errno);
      if (n <= 0) break;
      const auto got = static_cast<std::size_t>(n);
      out.bytes += got;
      out.count += static_cast<std::size_t>(std::count(buf.data(), buf.data() + got, counted));
      out.tail.append(buf.data() + (got > 64 ? got - 64 : 0), std::min<std::size_t>(got, 64));
      if (out.tail.size() > 64) out.tail.erase(0, out.tail.size() - 64);
    }
  }
  ::close(fd);
  return problem;
}

int big_frames_mode(const Args& args) {
  const std::string socket_path = args.require("socket");
  const long pid = args.integer("daemon-pid", 0);
  if (pid == 0) throw std::runtime_error("missing --daemon-pid");
  const std::string status_id = args.require("status-id");
  const int big_clients = static_cast<int>(args.integer("big-clients", 64));
  const std::chrono::duration<double> duration(args.seconds("seconds", 5));

  const std::string status_line = "{\"op\":\"status\",\"id\":[" + json_string(status_id) + "]}\n";
  const Target status{"status", socket_path, status_line, daemon_answer("\"state\":\"exited\"")};

  // Short requests on a daemon with nothing else to do.
  auto idle = measure({status}, 1, std::chrono::duration<double>(0.5), duration);
  if (!idle) return 1;
  const Load& quiet = (*idle)[0];

  // The same while BIG-CLIENTS clients send frames of empty arrays.
  std::size_t arrays = 0;
  const std::string arrays_line = big_line(
      "{\"op\":\"status\",\"id\":[", [](std::size_t) { return std::string("[]"); }, "]}", arrays);
  const std::string refused = "{\"error\":\"invalid type: sequence, expected a string\"}\n";
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> big_done{0}, big_failed{0};
  std::string big_problem;
  std::mutex problem_mutex;
  const bool peak_reset = reset_peak_rss(pid);
  std::vector<std::thread> senders;
  for (int i = 0; i < big_clients; ++i)
    senders.emplace_back([&] {
      std::string answer;
      while (!stop.load()) {
        std::string problem = round_trip(socket_path, arrays_line, answer);
        if (problem.empty() && answer != refused) problem = "unexpected answer: " + shorten(answer);
        if (!problem.empty()) {
          ++big_failed;
          std::lock_guard lock(problem_mutex);
          if (big_problem.empty()) big_problem = problem;
          return;
        }
        ++big_done;
      }
    });
  // Under way before the short requests are timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto loaded_from = Clock::now();
  const std::uint64_t done_before = big_done.load();
  std::vector<Load> loaded = run_load({status}, 1, duration);
  const double loaded_secs = bench::seconds_since(loaded_from);
  const std::uint64_t big_during = big_done.load() - done_before;
  stop.store(true);
  for (auto& t : senders) t.join();
  const auto after_load = read_proc_status(pid);
  if (!after_load) throw std::runtime_error("the daemon is gone after the large frames");
  if (!report_failures("status beside large frames", loaded[0])) return 1;
  if (big_failed.load() > 0) {
    std::fprintf(stderr, "large frames: %llu failed; first: %s\n",
                 static_cast<unsigned long long>(big_failed.load()), big_problem.c_str());
    return 1;
  }
  const Load& busy = loaded[0];
  const double busy_p99 = nearest_rank(busy.latencies_ms, 0.99);
  const double quiet_p99 = nearest_rank(quiet.latencies_ms, 0.99);
  const double busy_max = *std::max_element(busy.latencies_ms.begin(), busy.latencies_ms.end());
  std::printf(
      "status p50/p99/max, 1 client, beside %d clients sending 8 MiB lines of %zu empty arrays "
      "(%.0f lines/s refused): %s / %s / %s | the same alone: %s / %s | ratio of p99s %s "
      "(target p99 < 50 ms, max < 500 ms)\n",
      big_clients, arrays, static_cast<double>(big_during) / loaded_secs,
      ms(busy.median_ms()).c_str(), ms(busy_p99).c_str(), ms(busy_max).c_str(),
      ms(quiet.median_ms()).c_str(), ms(quiet_p99).c_str(), fixed(busy_p99 / quiet_p99, 2).c_str());
  std::printf("daemon peak RSS beside those %d clients: %s%s (%s of request lines in flight)\n",
              big_clients, mib(after_load->hwm_kib).c_str(),
              peak_reset ? " (VmHWM)" : " (VmHWM not reset: the peak of the whole run)",
              mib(static_cast<std::uint64_t>(big_clients) * (kLineBytes >> 10)).c_str());
  std::fflush(stdout);

  // 8 long status answers at once, with the daemon back at rest first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto rest = read_proc_status(pid);
  if (!rest) throw std::runtime_error("the daemon is gone");
  std::size_t ids = 0;
  const std::string ids_line = big_line(
      "{\"op\":\"status\",\"id\":[",
      [](std::size_t n) { return "\"b" + std::to_string(n % 1000) + "\""; }, "]}", ids);
  constexpr int kStatusClients = 8;
  reset_peak_rss(pid);
  std::vector<Streamed> answers(kStatusClients);
  std::vector<std::string> problems(kStatusClients);
  std::vector<std::thread> askers;
  const auto asked = Clock::now();
  for (int i = 0; i < kStatusClients; ++i)
    askers.emplace_back([&, i] {
      problems[static_cast<std::size_t>(i)] =
          stream_round_trip(socket_path, ids_line, '{', answers[static_cast<std::size_t>(i)]);
    });
  for (auto& t : askers) t.join();
  const double answered_secs = bench::seconds_since(asked);
  const auto peak = read_proc_status(pid);
  if (!peak) throw std::runtime_error("the daemon is gone after the long status answers");
  for (int i = 0; i < kStatusClients; ++i) {
    const Streamed& a = answers[static_cast<std::size_t>(i)];
    std::string problem = problems[static_cast<std::size_t>(i)];
    if (problem.empty() && (a.count != ids || !a.tail.ends_with("\"state\":\"unknown\"}]\n")))
      problem = "unexpected answer of " + std::to_string(a.bytes) + " bytes ending " + a.tail;
    if (!problem.empty()) {
      std::fprintf(stderr, "long status: %s\n", problem.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto settled = read_proc_status(pid);
  if (!settled) throw std::runtime_error("the daemon is gone");
  const double above_rest_bytes =
      (static_cast<double>(peak->hwm_kib) - static_cast<double>(rest->rss_kib)) * 1024.0;
  std::printf(
      "daemon memory, %d clients each sending an 8 MiB status line of %zu ids (answers of %s "
      "each, in %.1f s): RSS at rest %s, peak %s, %s bytes per byte of request line above rest "
      "| RSS 3 s after: %s\n",
      kStatusClients, ids, mib(answers[0].bytes >> 10).c_str(), answered_secs,
      mib(rest->rss_kib).c_str(), mib(peak->hwm_kib).c_str(),
      fixed(above_rest_bytes / (static_cast<double>(kLineBytes) * kStatusClients), 2).c_str(),
      mib(settled->rss_kib).c_str());
  return 0;
}

struct Timings {
  std::vector<double> ms;  // sorted
  std::uint64_t failures = 0;
  std::string first_failure;

  double median() const { return nearest_rank(ms, 0.5); }
  double p99() const { return nearest_rank(ms, 0.99); }
};

// THREADS threads each timing PER calls of `one(thread, n)`, which returns an
// empty string on success. All threads start together.
Timings run_timed(int threads, int per, const std::function<std::string(int, int)>& one) {
  std::vector<Timings> per_thread(static_cast<std::size_t>(threads));
  std::latch ready(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Timings& mine = per_thread[static_cast<std::size_t>(t)];
      ready.arrive_and_wait();
      for (int n = 0; n < per; ++n) {
        auto begin = Clock::now();
        std::string problem = one(t, n);
        auto end = Clock::now();
        if (!problem.empty()) {
          ++mine.failures;
          if (mine.first_failure.empty()) mine.first_failure = problem;
          continue;
        }
        mine.ms.push_back(bench::millis(end - begin));
      }
    });
  }
  for (auto& th : pool) th.join();
  Timings all;
  for (auto& p : per_thread) {
    all.ms.insert(all.ms.end(), p.ms.begin(), p.ms.end());
    all.failures += p.failures;
    if (all.first_failure.empty()) all.first_failure = p.first_failure;
  }
  std::sort(all.ms.begin(), all.ms.end());
  return all;
}

bool report_failures(const char* what, const Timings& t) {
  if (t.failures == 0 && !t.ms.empty()) return true;
  std::fprintf(stderr, "%s: %llu failed of %zu; first: %s\n", what,
               static_cast<unsigned long long>(t.failures), t.ms.size() + t.failures,
               t.first_failure.c_str());
  return false;
}

// posix_spawn of `argv` with standard output on /dev/null, then waitpid; the
// child must exit 0.
std::string spawn_and_wait(std::vector<std::string> argv) {
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = ::posix_spawn(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "posix_spawn " + argv[0] + ": " + std::strerror(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return argv[0] + " did not exit 0";
  return {};
}

// How much of a replaced record reaches stable storage before the writer
// goes on: the two of files::replace's choices that a start uses.
enum class Flush { Nothing, FileAndDirectory };

// A small record replaced as the daemon and the supervisor child replace
// theirs: a temporary beside the target (mode 0600), written, flushed when
// asked, renamed over the target, then the directory flushed when asked.
std::string replace_record(const std::string& dir, const std::string& target,
                           const std::string& bytes, Flush flush) {
  const bool durable = flush == Flush::FileAndDirectory;
  const std::string tmp = target + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "open " + tmp + ": " + std::strerror(errno);
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && (!durable || ::fsync(fd) == 0);
  int err = errno;
  ::close(fd);
  if (!ok) return "write " + tmp + ": " + std::strerror(err);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return "rename: " + std::string(std::strerror(errno));
  if (!durable) return {};
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return "open " + dir + ": " + std::strerror(errno);
  ok = ::fsync(dfd) == 0;
  err = errno;
  ::close(dfd);
  if (!ok) return "fsync " + dir + ": " + std::strerror(err);
  return {};
}

struct FloorSetup {
  std::string radu;  // the tandor-radu binary
  std::string dir;   // in the tasks directory's file system
};

// The records a start replaces before the daemon answers, as task/start.cpp
// and the supervisor child (task/supervisor.cpp) write them, after creating
// <id>.log exclusively (not flushed).
struct StartRecord {
  const char* suffix;
  std::size_t bytes;  // about the size of the real record
  Flush flush;
};
constexpr StartRecord kStartRecords[] = {
    // the daemon: write_atomic, the file and the directory flushed
    {".request", 96, Flush::FileAndDirectory},
    // the supervisor child: replaced whole but not flushed (a crash of the
    // machine ends the process they describe anyway)
    {".pgid", 6, Flush::Nothing},
    {".meta", 160, Flush::Nothing},
};
// So: 1 plain creation, 1 flushed replacement (2 fsyncs), 2 unflushed
// replacements, and 2 spawns. Keep this table in step with those sources.

// The least a start can cost, measured with the same tools: the spawn of this
// binary (the supervisor child) and of `sh -c true` (the task), each waited
// for, and the start's record writes above. Here they run one after another,
// while a start lets the task run beside the supervisor's writes (and answers
// without waiting for it), so a start may come in under this floor.
std::string floor_once(const FloorSetup& setup, const std::string& name) {
  const std::string base = setup.dir + "/" + name;
  int fd = ::open((base + ".log").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "create " + base + ".log: " + std::strerror(errno);
  ::close(fd);
  for (const StartRecord& r : kStartRecords)
    if (auto problem =
            replace_record(setup.dir, base + r.suffix, std::string(r.bytes, 'x'), r.flush);
        !problem.empty())
      return problem;
  if (auto problem = spawn_and_wait({setup.radu, "version"}); !problem.empty()) return problem;
  return spawn_and_wait({"/bin/sh", "-c", "true"});
}

// Waits (up to `limit`) until every task whose id starts with `prefix` has
// its exit record, so that the next measurement finds the machine quiet.
void wait_for_exits(const std::string& tasks_dir, const std::string& prefix, std::size_t count,
                    std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    std::size_t ended = 0;
    if (DIR* dir = ::opendir(tasks_dir.c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name.starts_with(prefix) && name.ends_with(".exit")) ++ended;
      }
      ::closedir(dir);
    }
    if (ended >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "daemon_bench: not every task of %s ended within %llds\n", prefix.c_str(),
               static_cast<long long>(limit.count()));
}

int start_mode(const Args& args) {
  const std::string socket_path = args.require("socket");
  const std::string cwd = args.require("cwd");
  const std::string tasks_dir = args.require("tasks-dir");
  const FloorSetup floor{args.require("radu"), args.require("floor-dir")};
  const std::string prefix = args.get("id-prefix", "start-");
  const int single = static_cast<int>(args.integer("single", 100));
  const int clients = static_cast<int>(args.integer("clients", 8));
  const int per_client = static_cast<int>(args.integer("per-client", 25));

  auto starts = [&](const std::string& batch) {
    return [&, batch](int t, int n) {
      const std::string id = batch + std::to_string(t) + "-" + std::to_string(n);
      const std::string frame =
          "{\"op\":\"start\",\"id\":" + json_string(id) +
          ",\"command\":\"true\",\"cwd\":" + json_string(cwd) +
          ",\"max_lifetime_secs\":7200,\"stderr\":\"merge\",\"ring_session\":null,"
          "\"ship_url\":null,\"ship_stream\":null,\"ship_file\":[]}\n";
      std::string answer;
      std::string problem = round_trip(socket_path, frame, answer);
      if (problem.empty() && (answer.rfind("{\"id\":" + json_string(id), 0) != 0 ||
                              answer.find("\"pid\":") == std::string::npos))
        problem = "unexpected answer: " + shorten(answer);
      return problem;
    };
  };
  auto floors = [&](const std::string& batch) {
    return [&, batch](int t, int n) {
      return floor_once(floor, batch + std::to_string(t) + "-" + std::to_string(n));
    };
  };

  struct Batch {
    int threads, per;
    std::string label, id_prefix;
  };
  const Batch batches[] = {
      {1, single, "1 client", prefix + "one-"},
      {clients, per_client, std::to_string(clients) + " concurrent clients", prefix + "many-"},
  };
  for (const Batch& b : batches) {
    Timings daemon = run_timed(b.threads, b.per, starts(b.id_prefix));
    if (!report_failures("task start", daemon)) return 1;
    wait_for_exits(tasks_dir, b.id_prefix, static_cast<std::size_t>(b.threads * b.per),
                   std::chrono::seconds(30));
    Timings base = run_timed(b.threads, b.per, floors(b.id_prefix));
    if (!report_failures("start floor", base)) return 1;
    std::printf(
        "task start, %s (%d starts of true): median %s, p99 %s | start floor, same concurrency: "
        "median %s, p99 %s | ratio of medians %s, of p99s %s\n",
        b.label.c_str(), b.threads * b.per, ms(daemon.median()).c_str(), ms(daemon.p99()).c_str(),
        ms(base.median()).c_str(), ms(base.p99()).c_str(),
        fixed(daemon.median() / base.median(), 2).c_str(),
        fixed(daemon.p99() / base.p99(), 2).c_str());
    std::fflush(stdout);
  }
  return 0;
}

// `RADU version` and /bin/true in turn, so that a drift of the machine's
// speed touches both alike.
int spawn_mode(const Args& args) {
  const std::string radu = args.require("radu");
  const int runs = static_cast<int>(args.integer("runs", 300));
  Timings version, truth;
  for (int i = 0; i < runs; ++i) {
    for (auto [argv, out] : {std::pair{std::vector<std::string>{radu, "version"}, &version},
                             std::pair{std::vector<std::string>{"/bin/true"}, &truth}}) {
      auto begin = Clock::now();
      std::string problem = spawn_and_wait(argv);
      auto end = Clock::now();
      if (!problem.empty()) {
        ++out->failures;
        if (out->first_failure.empty()) out->first_failure = problem;
        continue;
      }
      out->ms.push_back(bench::millis(end - begin));
    }
  }
  if (!report_failures("tandor-radu version", version) || !report_failures("/bin/true", truth))
    return 1;
  std::sort(version.ms.begin(), version.ms.end());
  std::sort(truth.ms.begin(), truth.ms.end());
  std::printf(
      "tandor-radu version spawn+wait (%d runs): median %s, p99 %s | /bin/true spawn+wait: median "
      "%s, p99 %s | ratio of medians %s\n",
      runs, ms(version.median()).c_str(), ms(version.p99()).c_str(), ms(truth.median()).c_str(),
      ms(truth.p99()).c_str(), fixed(version.median() / truth.median(), 2).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes early gives EPIPE, not death.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Args args = parse_args(argc, argv);
    if (args.mode == "socket") return socket_mode(args);
    if (args.mode == "start") return start_mode(args);
    if (args.mode == "spawn") return spawn_mode(args);
    if (args.mode == "round-trip") return round_trip_mode(args);
    if (args.mode == "big-frames") return big_frames_mode(args);
    if (args.mode == "idle") return idle_mode(args);
    throw std::runtime_error("unknown mode: " + args.mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    return 2;
  }
}
