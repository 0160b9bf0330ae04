// Load generator for the daemon's Unix socket, with the baselines its figures
// are read against. Each mode prints one human-readable line and exits
// non-zero if any request failed or got an unexpected answer, so a broken
// daemon never shows up as a fast one.
//
//   daemon_bench round-trip --socket PATH --echo-socket PATH --request LINE
//                           [--expect TEXT] [--label TEXT] [--clients 64]
//                           [--seconds 5] [--warmup-seconds 0.5]
//     CLIENTS threads each run sequential round trips (connect, write one
//     request line, read the answer line, close) against the daemon for
//     SECONDS, then against a bare epoll echo server on ECHO-SOCKET served
//     from this process. Prints requests/s and median latency of both and
//     daemon/echo throughput.
//
//   daemon_bench start --socket PATH --cwd DIR [--id-prefix P]
//                      [--threads 8] [--per-thread 25]
//     THREADS threads each send PER-THREAD start frames for `true` (ids
//     P<thread>-<n>) and time each round trip; then the same threads time
//     posix_spawn of /bin/true plus waitpid. Prints median and p99 of both
//     and the ratio of the medians.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
    long v = 0;
    auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
    if (ec != std::errc() || p != it->second.data() + it->second.size() || v <= 0)
      throw std::runtime_error("--" + name + " wants a positive integer");
    return v;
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
};

Args parse_args(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: daemon_bench round-trip|start --option value ...");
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
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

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

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to and including the first newline; stops early at end of stream.
bool read_line(int fd, std::string& out) {
  out.clear();
  char buf[4096];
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
  double median_ms() const { return percentile(latencies_ms, 0.5); }
};

// CLIENTS threads doing sequential round trips until `duration` has passed.
// A thread stops at its first failure so a dead server is not hammered.
Load run_load(const std::string& socket_path, const std::string& request,
              const std::function<bool(const std::string&)>& answer_ok, int clients,
              std::chrono::duration<double> duration) {
  struct PerThread {
    std::vector<double> latencies_ms;
    std::uint64_t failures = 0;
    std::string first_failure;
  };
  std::vector<PerThread> per(static_cast<std::size_t>(clients));
  std::latch ready(clients + 1);
  Clock::time_point until;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      PerThread& mine = per[static_cast<std::size_t>(t)];
      mine.latencies_ms.reserve(1 << 16);
      std::string answer;
      ready.arrive_and_wait();
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (;;) {
        auto begin = Clock::now();
        if (begin >= until) break;
        std::string problem = round_trip(socket_path, request, answer);
        auto end = Clock::now();
        if (problem.empty() && !answer_ok(answer))
          problem = "unexpected answer: " + shorten(answer);
        if (!problem.empty()) {
          ++mine.failures;
          mine.first_failure = problem;
          break;
        }
        mine.latencies_ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
      }
    });
  }
  ready.arrive_and_wait();
  auto start = Clock::now();
  until = start + std::chrono::duration_cast<Clock::duration>(duration);
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  auto stop = Clock::now();

  Load load;
  load.elapsed_secs = std::chrono::duration<double>(stop - start).count();
  for (auto& p : per) {
    load.done += p.latencies_ms.size();
    load.latencies_ms.insert(load.latencies_ms.end(), p.latencies_ms.begin(), p.latencies_ms.end());
    load.failures += p.failures;
    if (load.first_failure.empty()) load.first_failure = p.first_failure;
  }
  std::sort(load.latencies_ms.begin(), load.latencies_ms.end());
  return load;
}

// ---------------------------------------------------------------------------
// Baseline: a bare echo server on one thread with epoll. Accepts, reads one
// line, writes it back and closes, which is the shape of the daemon's own
// exchange without any of its work.

class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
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
    thread_ = std::thread([this] { run(); });
  }

  ~EchoServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, conn] : conns_) ::close(fd);
    ::close(wake_fd_);
    ::close(epoll_fd_);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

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
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::unordered_map<int, Conn> conns_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Modes

bool report_failures(const char* what, const Load& load) {
  if (load.failures == 0 && load.done > 0) return true;
  std::fprintf(stderr, "%s: %llu failed request(s), %llu completed; first: %s\n", what,
               static_cast<unsigned long long>(load.failures),
               static_cast<unsigned long long>(load.done), load.first_failure.c_str());
  return false;
}

int round_trip_mode(const Args& args) {
  const std::string socket_path = args.require("socket");
  const std::string echo_path = args.require("echo-socket");
  std::string request = args.require("request");
  if (request.empty() || request.back() != '\n') request += '\n';
  const std::string expect = args.get("expect");
  const std::string label = args.get("label", "request");
  const int clients = static_cast<int>(args.integer("clients", 64));
  const std::chrono::duration<double> duration(args.seconds("seconds", 5));
  const std::chrono::duration<double> warmup(args.seconds("warmup-seconds", 0.5));

  // The daemon closes after its answer; an error answer is an object with
  // "error", which must not count as a served request.
  auto daemon_ok = [&](const std::string& a) {
    return !a.empty() && a.back() == '\n' && a.rfind("{\"error\"", 0) != 0 &&
           (expect.empty() || a.find(expect) != std::string::npos);
  };
  auto echo_ok = [&](const std::string& a) { return a == request; };

  if (warmup.count() > 0) {
    Load w = run_load(socket_path, request, daemon_ok, clients, warmup);
    if (!report_failures("daemon warm-up", w)) return 1;
  }
  Load daemon = run_load(socket_path, request, daemon_ok, clients, duration);
  if (!report_failures("daemon", daemon)) return 1;

  Load echo;
  {
    EchoServer server(echo_path);
    if (warmup.count() > 0) {
      Load w = run_load(echo_path, request, echo_ok, clients, warmup);
      if (!report_failures("echo warm-up", w)) return 1;
    }
    echo = run_load(echo_path, request, echo_ok, clients, duration);
  }
  if (!report_failures("echo", echo)) return 1;

  std::printf(
      "socket round trip (%s, %d clients): %.0f req/s, median %s ms | bare unix echo: %.0f req/s, "
      "median %s ms | ratio %s\n",
      label.c_str(), clients, daemon.per_sec(), fixed(daemon.median_ms(), 3).c_str(),
      echo.per_sec(), fixed(echo.median_ms(), 3).c_str(),
      fixed(daemon.per_sec() / echo.per_sec(), 2).c_str());
  return 0;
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

struct Timings {
  std::vector<double> ms;  // sorted
  std::uint64_t failures = 0;
  std::string first_failure;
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
        mine.ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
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

std::string spawn_true() {
  static char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  pid_t pid;
  int rc = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
  if (rc != 0) return std::string("posix_spawn: ") + std::strerror(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "/bin/true did not exit 0";
  return {};
}

int start_mode(const Args& args) {
  const std::string socket_path = args.require("socket");
  const std::string cwd = args.require("cwd");
  const std::string prefix = args.get("id-prefix", "start-");
  const int threads = static_cast<int>(args.integer("threads", 8));
  const int per = static_cast<int>(args.integer("per-thread", 25));

  auto start_one = [&](int t, int n) {
    const std::string id = prefix + std::to_string(t) + "-" + std::to_string(n);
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

  Timings daemon = run_timed(threads, per, start_one);
  if (!report_failures("task start", daemon)) return 1;
  Timings spawn = run_timed(threads, per, [](int, int) { return spawn_true(); });
  if (!report_failures("posix_spawn", spawn)) return 1;

  const double dm = percentile(daemon.ms, 0.5), sm = percentile(spawn.ms, 0.5);
  std::printf(
      "task start round trip (true, %d threads x %d): median %s ms, p99 %s ms | bare "
      "posix_spawn+waitpid "
      "of /bin/true (%d threads x %d): median %s ms, p99 %s ms | ratio of medians %s\n",
      threads, per, fixed(dm, 3).c_str(), fixed(percentile(daemon.ms, 0.99), 3).c_str(), threads,
      per, fixed(sm, 3).c_str(), fixed(percentile(spawn.ms, 0.99), 3).c_str(),
      fixed(dm / sm, 2).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes early gives EPIPE, not death.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Args args = parse_args(argc, argv);
    if (args.mode == "round-trip") return round_trip_mode(args);
    if (args.mode == "start") return start_mode(args);
    throw std::runtime_error("unknown mode: " + args.mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    return 2;
  }
}
