// Event fan-out from `agent serve` (the built binary, driving the fake ACP
// adapter) to many server-sent event readers, beside a plain node server
// sending the same bytes (bench/fanout_node.js), both read by the same client:
//
//   fanout_bench --binary <tandor-radu> --fake <fake_acp.mjs>
//                --node-server <fanout_node.js> [--runtime node]
//                [--readers 1000] [--few 100] [--rounds 5] [--settle-seconds 5]
//
// Live turn: `--readers` readers hold GET /v1/sessions/{id}/events/stream
// open after the session's newest event; a posted message starts a turn in
// which the fake reports kToolCalls tool calls, each started and then
// completed (one event each), between the turn's running and idle events.
// The figure runs from the first byte of the turn's first event at any
// reader to the last reader holding the turn's last event. The same with
// `--few` readers, on a second turn of the session.
// Replay: with the session's start and its first turn retained, `--readers`
// readers connect at once asking from the start (no cursor); from the first
// connect to the last reader holding every retained event. Printed beside
// it: the SYNs the kernel dropped at a full accept queue meanwhile (each
// connection so dropped waits 1 s or more for its SYN to go again).
// Node serves the frames one of our readers got to the same number of
// readers, read alike: held on GET /live until POST /go, or GET /replay.
//
// Every round takes a fresh session, so that each replays the same retained
// events and numbers its turns alike (a new turn on one session would make
// the replay longer round by round); ours and node alternate figure by
// figure, and the medians over the rounds are printed.
// Memory: VmRSS of agent serve with the first session idle before any reader
// came, its peak (VmHWM, with a round's readers connected), and
// `--settle-seconds` after the last round's readers closed their
// connections (the rounds' sessions still open then), against 2 x idle +
// 10 MB, also with 20 % of that bound to spare.
//
// One thread reads every connection through epoll. Exits 1 when a reader
// misses, repeats or reorders a frame, or when two readers' frames differ;
// never because of a figure.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using nlohmann::json;
using namespace std::chrono_literals;

// Tool calls the fake reports in each turn: two events each (started,
// completed), with the turn's running and idle events 202 in all.
constexpr std::size_t kToolCalls = 100;
constexpr std::string_view kToken = "fanout-token";
// What the last event of a turn holds.
constexpr std::string_view kTurnEnd = "\"type\":\"session.status_idle\"";
// How long one phase (connecting, a turn, a replay) may take.
constexpr auto kPhaseLimit = 60s;
// Live readers connect in waves of this many, each wave answered before the
// next, so that none waits for a SYN to be sent again when the server's
// accept queue is full.
constexpr std::size_t kWave = 100;

struct Options {
  std::string binary, fake, node_server;
  std::string runtime = "node";
  std::size_t readers = 1000, few = 100, rounds = 5;
  double settle_seconds = 5;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--binary", &o.binary},
                      {"--fake", &o.fake},
                      {"--node-server", &o.node_server},
                      {"--runtime", &o.runtime},
                      {"--readers", &o.readers},
                      {"--few", &o.few},
                      {"--rounds", &o.rounds},
                      {"--settle-seconds", &o.settle_seconds}});
  if (o.binary.empty() || o.fake.empty() || o.node_server.empty())
    throw std::runtime_error(
        "usage: fanout_bench --binary <tandor-radu> --fake <fake_acp.mjs> --node-server "
        "<fanout_node.js> [--runtime node] [--readers 1000] [--few 100] [--rounds 5] "
        "[--settle-seconds 5]");
  if (o.readers == 0 || o.few == 0 || o.rounds == 0 || o.settle_seconds < 0)
    throw std::runtime_error("counts must be positive");
  return o;
}

// Lets this process (and the servers it starts) hold every connection.
void raise_descriptor_limit(std::size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit");
  const rlim_t wanted = connections + 256;
  if (limit.rlim_cur >= wanted) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) limit.rlim_max = wanted;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    throw std::runtime_error("cannot allow " + std::to_string(wanted) +
                             " descriptors: " + std::strerror(errno));
}

// A digest of frames read one after the other, `frame` added to `h`: the
// library's string hash of each (it reads 8 bytes a step, so that hashing
// what 1000 readers get stays a small part of the client's work), chained.
constexpr std::uint64_t kDigestStart = 14695981039346656037ULL;
std::uint64_t digest(std::uint64_t h, std::string_view frame) {
  return (h ^ std::hash<std::string_view>{}(frame)) * 1099511628211ULL;
}

std::string request_text(std::string_view method, std::string_view path, std::string_view body,
                         bool close) {
  std::string text(method);
  text += ' ';
  text += path;
  text += " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
  text += kToken;
  text += "\r\n";
  if (method == "POST") {
    text += "Content-Type: application/json\r\nContent-Length: ";
    text += std::to_string(body.size());
    text += "\r\n";
  }
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// ---- one event stream, parsed as it arrives --------------------------------

// What a phase's readers must receive: event frames numbered on from
// `first_id`, `count` of them, or when `count` is 0 up to the first frame
// holding `last_marker`.
struct Expect {
  std::uint64_t first_id = 1;
  std::size_t count = 0;
  std::string_view last_marker;
};

// A reader's HTTP/1.1 response: the head (a 200 with chunked transfer
// coding), then chunks holding server-sent event frames. Event frames are
// checked against the Expect as they complete; comment frames (keep-alives)
// pass.
class Reader {
 public:
  explicit Reader(std::size_t index) : index_(index) {}

  int fd = -1;
  bool sent = false;              // the request is out
  std::string* record = nullptr;  // when set, the event frames go here

  bool head_done() const { return head_done_; }
  bool done() const { return done_; }
  std::size_t events() const { return events_; }
  std::uint64_t frames_digest() const { return digest_; }
  Clock::time_point first_at() const { return first_at_; }
  Clock::time_point done_at() const { return done_at_; }

  // Takes `bytes`, read at `now`; throws at a fault.
  void feed(std::string_view bytes, Clock::time_point now, const Expect& expect) {
    while (!bytes.empty()) {
      if (!head_done_) {
        bytes = take_head(bytes);
        continue;
      }
      switch (body_) {
        case Body::Size: {
          const std::size_t nl = bytes.find('\n');
          line_.append(bytes.substr(0, nl));
          if (nl == std::string_view::npos) return;
          bytes.remove_prefix(nl + 1);
          chunk_left_ = std::stoul(line_, nullptr, 16);
          line_.clear();
          if (chunk_left_ == 0) fail("the server ended the stream after " + counted());
          body_ = Body::Data;
          break;
        }
        case Body::Data: {
          const std::string_view data = bytes.substr(0, chunk_left_);
          bytes.remove_prefix(data.size());
          chunk_left_ -= data.size();
          if (chunk_left_ == 0) body_ = Body::DataEnd;
          frames(data, now, expect);
          break;
        }
        case Body::DataEnd: {
          // The CRLF after a chunk's data.
          const std::size_t nl = bytes.find('\n');
          if (nl == std::string_view::npos) return;
          bytes.remove_prefix(nl + 1);
          body_ = Body::Size;
          break;
        }
      }
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("reader " + std::to_string(index_) + ": " + what);
  }

  std::string counted() const { return std::to_string(events_) + " event frames"; }

 private:
  enum class Body { Size, Data, DataEnd };

  std::string_view take_head(std::string_view bytes) {
    const std::size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
    head_.append(bytes);
    const std::size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) return {};
    const std::size_t used = end + 4 - (head_.size() - bytes.size());
    head_.resize(end + 4);
    std::string lower = head_;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!head_.starts_with("HTTP/1.1 200") ||
        lower.find("\r\ntransfer-encoding: chunked\r\n") == std::string::npos)
      fail("not a chunked 200 answer: " + head_);
    head_done_ = true;
    return bytes.substr(used);
  }

  // Chunk data: the frames it completes are checked.
  void frames(std::string_view data, Clock::time_point now, const Expect& expect) {
    while (!data.empty()) {
      if (frame_.empty()) frame_began_ = now;
      const std::size_t from = frame_.empty() ? 0 : frame_.size() - 1;
      frame_.append(data);
      const std::size_t end = frame_.find("\n\n", from);
      if (end == std::string::npos) return;
      const std::size_t used = end + 2 - (frame_.size() - data.size());
      frame_.resize(end + 2);
      data.remove_prefix(used);
      if (frame_.front() != ':') event(expect, now);
      frame_.clear();
    }
  }

  void event(const Expect& expect, Clock::time_point now) {
    if (!frame_.starts_with("id: ")) fail("a frame without an id: " + frame_);
    if (done_) fail("a frame after the last one: " + frame_);
    const std::uint64_t due = expect.first_id + events_;
    const std::uint64_t id = std::stoull(frame_.substr(4, frame_.find('\n') - 4));
    if (id != due)
      fail("frame " + std::to_string(id) + " where " + std::to_string(due) + " was due");
    if (events_ == 0) first_at_ = frame_began_;
    ++events_;
    digest_ = digest(digest_, frame_);
    if (record != nullptr) record->append(frame_);
    const bool last = expect.count != 0 ? events_ == expect.count
                                        : frame_.find(expect.last_marker) != std::string::npos;
    if (last) {
      done_ = true;
      done_at_ = now;
    }
  }

  std::size_t index_;
  bool head_done_ = false, done_ = false;
  std::string head_, line_, frame_;
  Body body_ = Body::Size;
  std::size_t chunk_left_ = 0;
  std::size_t events_ = 0;
  std::uint64_t digest_ = kDigestStart;
  Clock::time_point frame_began_{}, first_at_{}, done_at_{};
};

// A request whose whole answer (read until the server closes) is awaited
// beside the readers, so that sending it never holds up their reading.
struct Control {
  int fd = -1;
  std::string answer;
  bool closed = false;
};

// Connections to one server, every one read by one epoll loop.
class Fleet {
 public:
  Fleet(unsigned short port, std::string request, std::size_t capacity)
      : port_(port), request_(std::move(request)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
    readers_.reserve(capacity);
  }
  ~Fleet() {
    for (const Reader& r : readers_)
      if (r.fd >= 0) ::close(r.fd);
    if (control_.fd >= 0) ::close(control_.fd);
    ::close(epoll_);
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  std::vector<Reader>& readers() { return readers_; }

  // Starts `count` more connections without waiting; each sends its
  // request once connected.
  void connect(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
      readers_.emplace_back(readers_.size());
      readers_.back().fd = fd;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
          errno != EINPROGRESS)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
      watch(EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLOUT, readers_.size() - 1);
    }
  }

  // Sends `request` on a connection of its own, read beside the readers.
  void send_control(const std::string& request) {
    control_.fd = bench::connect_loopback(port_, true);
    bench::send_all(control_.fd, request);
    watch(EPOLL_CTL_ADD, control_.fd, EPOLLIN, kControlKey);
  }

  // Reads until every reader has its response head.
  void until_heads() {
    pump(Expect{}, [&] {
      return std::all_of(readers_.begin(), readers_.end(),
                         [](const Reader& r) { return r.head_done(); });
    });
  }

  // Reads until every reader holds its last frame and the control request,
  // when one was sent, has its whole answer; then checks that every reader
  // got the same frames and the control request a 2xx answer.
  void until_done(const Expect& expect) {
    pump(expect, [&] {
      return (control_.fd < 0 || control_.closed) &&
             std::all_of(readers_.begin(), readers_.end(),
                         [](const Reader& r) { return r.done(); });
    });
    if (control_.fd >= 0 && !control_.answer.starts_with("HTTP/1.1 2"))
      throw std::runtime_error("the request that starts the frames failed: " + control_.answer);
    for (const Reader& r : readers_) {
      if (r.events() != readers_[0].events() || r.frames_digest() != readers_[0].frames_digest())
        r.fail("other frames than reader 0's (" + r.counted() + ", reader 0 " +
               readers_[0].counted() + ")");
    }
  }

  Clock::time_point first_event() const {
    Clock::time_point first = Clock::time_point::max();
    for (const Reader& r : readers_) first = std::min(first, r.first_at());
    return first;
  }
  Clock::time_point last_done() const {
    Clock::time_point last = Clock::time_point::min();
    for (const Reader& r : readers_) last = std::max(last, r.done_at());
    return last;
  }

 private:
  static constexpr std::uint64_t kControlKey = ~std::uint64_t{0};

  void watch(int op, int fd, std::uint32_t events, std::uint64_t key) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = key;
    if (::epoll_ctl(epoll_, op, fd, &e) != 0)
      throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  }

  template <class Finished>
  void pump(const Expect& expect, Finished finished) {
    const auto until = Clock::now() + kPhaseLimit;
    std::vector<epoll_event> ready(1024);
    std::vector<char> buffer(1 << 16);
    while (!finished()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) throw std::runtime_error("a phase took over 60 s: " + progress());
      const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()),
                                 static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = ready[static_cast<std::size_t>(i)].data.u64;
        if (key == kControlKey) {
          read_control(buffer);
          continue;
        }
        Reader& r = readers_[key];
        if (!r.sent) {
          send_request(r, key);
          continue;
        }
        const ssize_t got = ::read(r.fd, buffer.data(), buffer.size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) r.fail("the connection ended after " + r.counted());
        r.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), Clock::now(),
               expect);
      }
    }
  }

  void send_request(Reader& r, std::uint64_t key) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) r.fail(std::string("connect: ") + std::strerror(error));
    // A request this small goes out whole on a fresh connection.
    const ssize_t n = ::send(r.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(request_.size())) r.fail("the request did not go out whole");
    r.sent = true;
    watch(EPOLL_CTL_MOD, r.fd, EPOLLIN, key);
  }

  void read_control(std::vector<char>& buffer) {
    const ssize_t got = ::read(control_.fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      control_.closed = true;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, control_.fd, nullptr);
      return;
    }
    control_.answer.append(buffer.data(), static_cast<std::size_t>(got));
  }

  std::string progress() const {
    std::size_t heads = 0, done = 0;
    for (const Reader& r : readers_) {
      heads += r.head_done() ? 1 : 0;
      done += r.done() ? 1 : 0;
    }
    return std::to_string(heads) + " heads and " + std::to_string(done) + " of " +
           std::to_string(readers_.size()) + " readers done";
  }

  unsigned short port_;
  std::string request_;
  int epoll_;
  std::vector<Reader> readers_;
  Control control_;
};

// What one phase measured: its span, and the frames reader 0 got.
struct Phase {
  double ms = 0;
  std::size_t events = 0;
  std::uint64_t frames_digest = 0;
  std::string frames;
  // Connections the kernel refused to queue meanwhile, machine-wide: each
  // waits for its SYN to be sent again (after 1 s, then 2 s more, ...).
  std::uint64_t listen_overflows = 0;
};

// The kernel's count of connections dropped at a full accept queue
// (TcpExt ListenOverflows in /proc/net/netstat); 0 when it cannot be read.
std::uint64_t listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream name_words(names), value_words(values);
    std::string name, value;
    while (name_words >> name && value_words >> value)
      if (name == "ListenOverflows") return std::stoull(value);
  }
  return 0;
}

Phase finish(Fleet& fleet, Clock::time_point from) {
  Phase phase;
  phase.ms = bench::millis(fleet.last_done() - from);
  phase.events = fleet.readers()[0].events();
  phase.frames_digest = fleet.readers()[0].frames_digest();
  return phase;
}

// `readers` readers of GET `path` connected and answered, then `trigger` sent;
// from the first byte of the first event frame to the last reader's last.
Phase live(unsigned short port, const std::string& path, std::size_t readers,
           const std::string& trigger, const Expect& expect) {
  std::string frames;
  Fleet fleet(port, request_text("GET", path, "", false), readers);
  for (std::size_t left = readers; left > 0;) {
    const std::size_t wave = std::min(left, kWave);
    fleet.connect(wave);
    fleet.until_heads();
    left -= wave;
  }
  fleet.readers()[0].record = &frames;
  fleet.send_control(trigger);
  fleet.until_done(expect);
  Phase phase = finish(fleet, fleet.first_event());
  phase.frames = std::move(frames);
  return phase;
}

// `readers` readers of GET `path` connecting at once; from the first
// connect to the last reader's last frame.
Phase replay(unsigned short port, const std::string& path, std::size_t readers,
             const Expect& expect) {
  std::string frames;
  Fleet fleet(port, request_text("GET", path, "", false), readers);
  const std::uint64_t overflows = listen_overflows();
  const auto start = Clock::now();
  fleet.connect(readers);
  fleet.readers()[0].record = &frames;
  fleet.until_done(expect);
  Phase phase = finish(fleet, start);
  phase.frames = std::move(frames);
  phase.listen_overflows = listen_overflows() - overflows;
  return phase;
}

// ---- the servers -----------------------------------------------------------

// The first line `fd` gives, without its newline.
std::string first_line(int fd, const std::string& what) {
  auto whole = [](const std::string& text) { return text.find('\n') != std::string::npos; };
  const std::string text = bench::read_until(fd, whole);
  if (!whole(text)) throw std::runtime_error(what + " ended before its first line: " + text);
  return text.substr(0, text.find('\n'));
}

// A server started as a child whose first line of output tells its port;
// SIGTERMed and reaped at the end.
class Child {
 public:
  Child(bench::Spawn spawn, const std::string& what, const fs::path& log) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    spawn.in = null_in;
    spawn.out = out[1];
    spawn.err = err;
    spawn.default_signals = true;
    try {
      pid_ = bench::spawn(spawn);
    } catch (...) {
      for (const int fd : {out[0], out[1], null_in, err}) ::close(fd);
      throw;
    }
    for (const int fd : {out[1], null_in, err}) ::close(fd);
    try {
      line_ = first_line(out[0], what);
    } catch (...) {
      ::close(out[0]);
      stop();
      throw;
    }
    ::close(out[0]);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& line() const { return line_; }

 private:
  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string line_;
};

// A whole exchange on a connection of its own (Connection: close): the
// status line's code and the body.
struct Answer {
  int status = 0;
  std::string body;
};

Answer ask(unsigned short port, const std::string& request) {
  const int fd = bench::connect_loopback(port, true);
  std::string text;
  try {
    bench::send_all(fd, request);
    text = bench::read_until(fd, [](const std::string&) { return false; });
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  const std::size_t body = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.1 ") || body == std::string::npos)
    throw std::runtime_error("not an HTTP answer: " + text);
  return {std::stoi(text.substr(9, 3)), text.substr(body + 4)};
}

// `agent serve` on loopback with the fake adapter, sessions in `work`.
class AgentServe {
 public:
  AgentServe(const Options& o, const fs::path& dir)
      : work_(make_dirs(dir)),
        env_(environment(dir / "home")),
        child_(bench::Spawn{.argv = {o.binary, "agent", "serve", "--listen", "127.0.0.1:0",
                                     "--token-file", dir / "token", "--dir", work_, "--adapter",
                                     o.fake, "--adapter-runtime", o.runtime},
                            .env = &env_},
               "agent serve", dir / "service.log") {
    const json line = json::parse(child_.line(), nullptr, false);
    const std::string address = line.is_object() ? line.value("listening", "") : "";
    if (address.empty()) throw std::runtime_error("agent serve did not start: " + child_.line());
    port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  unsigned short port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

  // A fresh session in its own directory, whose fake adapter answers each
  // prompt with the turn's tool calls; waits until it is ready and answers
  // its id and newest cursor.
  std::pair<std::string, std::uint64_t> new_session(const std::string& name) const {
    const fs::path cwd = work_ / name;
    fs::create_directories(cwd);
    bench::write_file(cwd / "fake_acp.json", fake_script().dump());
    const std::string body = json{{"cwd", cwd.string()}}.dump();
    const Answer created = ask(port_, request_text("POST", "/v1/sessions", body, true));
    if (created.status != 201) throw std::runtime_error("session create: " + created.body);
    const std::string id = json::parse(created.body).at("id").get<std::string>();
    // The session's events up to its "ready" stage, which numbers from 1.
    Fleet fleet(port_, request_text("GET", stream_path(id, std::nullopt), "", false), 1);
    fleet.connect(1);
    fleet.until_done(Expect{.first_id = 1, .count = 0, .last_marker = "\"stage\":\"ready\""});
    return {id, fleet.readers()[0].events()};
  }

  static std::string stream_path(const std::string& id, std::optional<std::uint64_t> after) {
    std::string path = "/v1/sessions/" + id + "/events/stream";
    if (after) path += "?after=" + std::to_string(*after);
    return path;
  }

 private:
  static fs::path make_dirs(const fs::path& dir) {
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "home");
    bench::write_file(dir / "token", std::string(kToken) + "\n");
    return fs::canonical(dir / "work");
  }

  // This process's environment with HOME in the scratch directory.
  static std::vector<std::string> environment(const fs::path& home) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) out.emplace_back(*e);
    out.push_back("HOME=" + home.string());
    return out;
  }

  // Each prompt: kToolCalls tool calls, each started (an agent.tool_use
  // event) and completed with some output (an agent.tool_result event).
  static json fake_script() {
    json steps = json::array();
    for (std::size_t i = 0; i < kToolCalls; ++i) {
      const std::string n = std::to_string(i);
      std::string call_id = "call_";
      call_id += n;
      std::string file = "src/module_";
      file += n;
      file += ".cpp";
      steps.push_back({{"update",
                        {{"sessionUpdate", "tool_call"},
                         {"toolCallId", call_id},
                         {"title", "Read " + file},
                         {"kind", "read"},
                         {"status", "in_progress"},
                         {"rawInput", {{"path", file}}},
                         {"locations", json::array({{{"path", file}}})}}}});
      steps.push_back({{"update",
                        {{"sessionUpdate", "tool_call_update"},
                         {"toolCallId", call_id},
                         {"status", "completed"},
                         {"rawOutput", "// " + file + "\n" + std::string(160, 'x') + "\n"}}}});
    }
    return json{{"methods", {{"session/prompt", {{"steps", std::move(steps)}}}}}};
  }

  fs::path work_;
  std::vector<std::string> env_;
  Child child_;
  unsigned short port_ = 0;
};

// bench/fanout_node.js serving the frames in `live` and `replay`.
class NodeServer {
 public:
  NodeServer(const Options& o, const fs::path& dir)
      : live_(dir / "live.frames"),
        replay_(dir / "replay.frames"),
        child_(bench::Spawn{.argv = {prepare(o, live_, replay_), o.node_server, live_, replay_}},
               "fanout_node.js", dir / "node.log") {
    const json line = json::parse(child_.line(), nullptr, false);
    if (!line.is_object() || !line.contains("port"))
      throw std::runtime_error("fanout_node.js did not start: " + child_.line());
    port_ = line["port"].get<unsigned short>();
  }

  unsigned short port() const { return port_; }

  // Frames for the next live or replay readers.
  void serve_live(const std::string& frames) { load(live_, frames); }
  void serve_replay(const std::string& frames) { load(replay_, frames); }

 private:
  static std::string prepare(const Options& o, const fs::path& live, const fs::path& replay) {
    bench::write_file(live, "");
    bench::write_file(replay, "");
    return bench::find_program(o.runtime);
  }

  void load(const fs::path& file, const std::string& frames) {
    bench::write_file(file, frames);
    const Answer loaded = ask(port_, request_text("POST", "/load", "", true));
    if (loaded.status != 204) throw std::runtime_error("fanout_node.js /load: " + loaded.body);
  }

  fs::path live_, replay_;
  Child child_;
  unsigned short port_ = 0;
};

// ---- rounds ----------------------------------------------------------------

struct Figures {
  std::vector<double> ours, node;
  std::size_t events = 0;
  std::uint64_t ours_overflows = 0, node_overflows = 0;
};

// Our phase and node's on the same frames, into `f`; node's readers must
// have got exactly the frames ours got.
void add(Figures& f, const Phase& ours, const Phase& node) {
  if (node.events != ours.events || node.frames_digest != ours.frames_digest)
    throw std::runtime_error("node's readers got other frames than ours");
  f.ours.push_back(ours.ms);
  f.node.push_back(node.ms);
  f.events = ours.events;
  f.ours_overflows += ours.listen_overflows;
  f.node_overflows += node.listen_overflows;
}

// A turn of session `id`, whose newest event is `after`, to `readers`
// readers of ours, then its frames to as many of node's; answers the turn's
// number of events.
std::size_t live_pair(const AgentServe& ours, NodeServer& node, const std::string& id,
                      std::uint64_t after, std::size_t readers, Figures& f) {
  const std::string message =
      json{{"events",
            json::array({{{"type", "user.message"},
                          {"content", json::array({{{"type", "text"}, {"text", "go"}}})}}})}}
          .dump();
  const Phase our_turn = live(ours.port(), AgentServe::stream_path(id, after), readers,
                              request_text("POST", "/v1/sessions/" + id + "/events", message, true),
                              Expect{.first_id = after + 1, .count = 0, .last_marker = kTurnEnd});
  node.serve_live(our_turn.frames);
  const Phase node_turn =
      live(node.port(), "/live", readers, request_text("POST", "/go", "", true),
           Expect{.first_id = after + 1, .count = our_turn.events, .last_marker = {}});
  add(f, our_turn, node_turn);
  return our_turn.events;
}

// The `retained` events of session `id` from the start to `readers` readers
// of ours, then the same frames to as many of node's.
void replay_pair(const AgentServe& ours, NodeServer& node, const std::string& id,
                 std::uint64_t retained, std::size_t readers, Figures& f) {
  const Expect all{.first_id = 1, .count = retained, .last_marker = {}};
  const Phase our_replay =
      replay(ours.port(), AgentServe::stream_path(id, std::nullopt), readers, all);
  node.serve_replay(our_replay.frames);
  add(f, our_replay, replay(node.port(), "/replay", readers, all));
}

void print_figure(const char* what, const Figures& f, std::size_t rounds, const char* note = "") {
  const double ours = bench::median_averaged(f.ours), node = bench::median_averaged(f.node);
  std::printf("%s, median of %zu: %.1f ms | node: %.1f ms | ratio %.2f%s\n", what, rounds, ours,
              node, ours / node, note);
}

// The number of descriptors process `pid` holds.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ignored;
  const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ignored);
  return static_cast<std::size_t>(std::distance(fds, fs::directory_iterator()));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ::signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    raise_descriptor_limit(o.readers + o.few);
    const bench::ScratchDir scratch("fanout-bench-");
    AgentServe ours(o, scratch.path / "service");
    fs::create_directories(scratch.path / "node");
    NodeServer node(o, scratch.path / "node");

    Figures many, few, replayed;
    long rss_before = 0;
    for (std::size_t round = 0; round < o.rounds; ++round) {
      std::string name = "round";
      name += std::to_string(round);
      const auto [id, start_events] = ours.new_session(name);
      if (round == 0) {
        // The fresh session idle, before any reader came.
        std::this_thread::sleep_for(200ms);
        rss_before = bench::vm_rss_kib(ours.pid());
      }

      const std::size_t turn = live_pair(ours, node, id, start_events, o.readers, many);
      const std::uint64_t retained = start_events + turn;
      replay_pair(ours, node, id, retained, o.readers, replayed);
      live_pair(ours, node, id, retained, o.few, few);
    }
    // Every reader has closed its connection.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_seconds));
    const long rss_after = bench::vm_rss_kib(ours.pid());
    // The peak: the readers of a round were all connected then.
    const auto status = bench::read_proc_status(ours.pid());
    const double peak_kib = status ? static_cast<double>(status->hwm_kib) : -1;
    const std::size_t descriptors = open_descriptors(ours.pid());

    char what[160];
    std::snprintf(what, sizeof what, "live turn, %zu events to %zu readers, first to last arrival",
                  many.events, o.readers);
    print_figure(what, many, o.rounds);
    std::snprintf(what, sizeof what, "live turn, %zu events to %zu readers, first to last arrival",
                  few.events, o.few);
    print_figure(what, few, o.rounds);
    std::snprintf(what, sizeof what,
                  "replay of %zu events to %zu readers, first connect to last complete",
                  replayed.events, o.readers);
    char note[160];
    std::snprintf(note, sizeof note,
                  " (SYNs dropped at a full accept queue, machine-wide, in the replays: ours %llu, "
                  "node %llu)",
                  static_cast<unsigned long long>(replayed.ours_overflows),
                  static_cast<unsigned long long>(replayed.node_overflows));
    print_figure(what, replayed, o.rounds, note);
    // 10 MB = 10^7 bytes; 20 % to spare: the bound is at least 1.2 times
    // the figure.
    const double bound = 2.0 * static_cast<double>(rss_before) + 1e7 / 1024.0;
    const double after = static_cast<double>(rss_after);
    std::printf(
        "agent serve VmRSS: %.1f MiB idle before the readers, peak %.1f MiB with the readers, "
        "%.1f MiB %.0f s after the last left (%zu sessions open, %zu descriptors) | after <= 2 x "
        "before + 10 MB = %.1f MiB: %s, with 20 %% to spare: %s\n",
        static_cast<double>(rss_before) / 1024, peak_kib / 1024, after / 1024, o.settle_seconds,
        o.rounds, descriptors, bound / 1024, after <= bound ? "yes" : "no",
        1.2 * after <= bound ? "yes" : "no");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fanout_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
