// The events page of a session that retains a great deal of text, through
// the `agent serve` binary (release build) and the fake ACP adapter:
//
//   page_bench --binary <tandor-radu> --fake <fake_acp.mjs> [--runtime node]
//              [--mib 200]
//
// The session's adapter streams one message of `--mib` MiB, which the service
// retains in parts of 8 MiB. Then:
//   - one reader takes the whole page as fast as it can (first byte of the
//     request to the last byte of the body) | a plain server in this process
//     writing the same bytes from memory to the same reader; beside it the
//     slowest of the token holder's views of the session asked meanwhile,
//     one after another (bound printed: 250 ms);
//   - 8 HTTP/1.1 readers and 8 HTTP/2 streams (two connections whose windows
//     are 0 from the start) ask for the page and never read: the service's
//     VmRSS growth (bound 64 MiB), the slowest view meanwhile (bound 1 s),
//     and when the service let go of the HTTP/1.1 connections and of the
//     HTTP/2 ones (bound 40 s; the send limit is 30 s).
// Exits 1 when the service misbehaves (no page, a short one, a refused
// view); never because of a figure.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "support/tcp_peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace test_support = radu::test_support;
using bench::Clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "page-token";
constexpr int kHttp1Readers = 8;
constexpr int kH2Connections = 2;
constexpr int kStreamsPerConnection = 4;

struct Options {
  std::string binary, fake;
  std::string runtime = "node";
  std::size_t mib = 200;
};

std::string request(std::string_view method, const std::string& path, const std::string& body,
                    bool close) {
  std::string text = std::string(method) + " " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     std::string(kToken) + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) text += "Connection: close\r\n";
  return text + "\r\n" + body;
}

// One exchange on a connection of its own: the status and the body.
std::pair<int, std::string> ask(unsigned short port, const std::string& text) {
  const int fd = bench::connect_loopback(port, true);
  bench::send_all(fd, text);
  const std::string answer = bench::read_until(fd, [](const std::string&) { return false; });
  ::close(fd);
  const std::size_t body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || body == std::string::npos) return {0, answer};
  return {std::stoi(answer.substr(9, 3)), answer.substr(body + 4)};
}

// `agent serve` on a scratch directory, its listening line read; SIGTERMed
// at the end.
class Service {
 public:
  Service(const Options& o, const fs::path& dir) : work_(dir / "work") {
    fs::create_directories(work_);
    fs::create_directories(dir / "home");
    bench::write_file(dir / "token", std::string(kToken) + "\n");
    work_ = fs::canonical(work_);
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) env_.emplace_back(*e);
    env_.push_back("HOME=" + (dir / "home").string());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int err = ::open((dir / "service.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    pid_ = bench::spawn(bench::Spawn{.argv = {o.binary, "agent", "serve", "--listen", "127.0.0.1:0",
                                              "--token-file", dir / "token", "--dir", work_,
                                              "--adapter", o.fake, "--adapter-runtime", o.runtime},
                                     .env = &env_,
                                     .out = out[1],
                                     .err = err,
                                     .default_signals = true});
    ::close(out[1]);
    ::close(err);
    const std::string line = bench::read_until(
        out[0], [](const std::string& b) { return b.find('\n') != std::string::npos; });
    ::close(out[0]);
    const json listening = json::parse(line.substr(0, line.find('\n')), nullptr, false);
    const std::string address = listening.is_object() ? listening.value("listening", "") : "";
    if (address.empty()) throw std::runtime_error("agent serve did not start: " + line);
    port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }

  // A session whose adapter sends `mib` MiB of one message once it is
  // ready, then a title: its id, once the title is in.
  std::string filled_session(std::size_t mib) const {
    const fs::path cwd = work_ / "big";
    fs::create_directories(cwd);
    const json script = {
        {"start",
         json::array(
             {{{"wait_file", "go"}},
              {{"chunks", {{"count", mib}, {"bytes", 1 << 20}, {"message_id", "m"}}}},
              {{"update", {{"sessionUpdate", "session_info_update"}, {"title", "full"}}}}})}};
    bench::write_file(cwd / "fake_acp.json", script.dump());
    const auto [status, body] =
        ask(port_, request("POST", "/v1/sessions", json{{"cwd", cwd.string()}}.dump(), true));
    if (status != 201) throw std::runtime_error("session create: " + body);
    const std::string id = json::parse(body).at("id").get<std::string>();
    const auto until = Clock::now() + 300s;
    bool released = false;
    std::uint64_t seen = 0;
    while (Clock::now() < until) {
      const auto [code, page] = ask(
          port_,
          request("GET", "/v1/sessions/" + id + "/events?after=" + std::to_string(seen), "", true));
      if (code != 200) throw std::runtime_error("events page: " + page);
      const json parsed = json::parse(page);
      for (const json& e : parsed.at("data")) {
        seen = std::stoull(e.at("cursor").get<std::string>());
        if (e.value("stage", "") == "ready" && !released) {
          bench::write_file(cwd / "go", "");
          released = true;
        }
        if (e.value("type", "") == "session.title_updated") return id;
      }
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("the session was not filled within 300 s");
  }

 private:
  fs::path work_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// Reads an HTTP/1.1 answer with a content length to its end: its size in
// bytes (head and body) and the time from `asked` to its last byte.
std::pair<std::size_t, Clock::duration> read_answer(int fd, Clock::time_point asked,
                                                    std::string* keep = nullptr) {
  std::vector<char> chunk(1 << 20);
  std::string head;
  std::size_t total = 0, expected = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) throw std::runtime_error("the answer ended after " + std::to_string(total));
    if (keep != nullptr) keep->append(chunk.data(), static_cast<std::size_t>(n));
    if (expected == 0) {
      head.append(chunk.data(), static_cast<std::size_t>(n));
      const std::size_t end = head.find("\r\n\r\n");
      const std::size_t length = head.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos)
        expected = end + 4 + std::stoull(head.substr(length + 16));
    }
    total += static_cast<std::size_t>(n);
    if (expected != 0 && total >= expected) return {total, Clock::now() - asked};
  }
}

// Views of the session, one after another on connections of their own,
// until stopped: the slowest.
class Views {
 public:
  Views(unsigned short port, const std::string& id)
      : thread_([this, port, id] {
          while (!stop_) {
            const auto asked = Clock::now();
            if (ask(port, request("GET", "/v1/sessions/" + id, "", true)).first != 200)
              failed_ = true;
            slowest_ = std::max(slowest_.load(), Clock::now() - asked);
            ++count_;
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Views() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (failed_) throw std::runtime_error("a view was refused");
  }
  double slowest_ms() const { return bench::millis(slowest_.load()); }
  int count() const { return count_; }

 private:
  std::atomic<bool> stop_ = false, failed_ = false;
  std::atomic<Clock::duration> slowest_{};
  std::atomic<int> count_ = 0;
  std::thread thread_;
};

// The same bytes from a plain server: one connection accepted, the bytes
// written whole from memory.
Clock::duration plain_server(const std::string& bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("plain server");
  std::thread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char request[4096];
    (void)::recv(fd, request, sizeof request, 0);
    bench::send_all(fd, bytes);
    ::close(fd);
  });
  const int fd = bench::connect_loopback(ntohs(address.sin_port), true);
  const auto asked = Clock::now();
  bench::send_all(fd, "GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto [got, took] = read_answer(fd, asked);
  ::close(fd);
  server.join();
  ::close(listener);
  if (got != bytes.size()) throw std::runtime_error("the plain server's answer was short");
  return took;
}

// HTTP/2 frames for the zero-window readers: the preface, SETTINGS with
// INITIAL_WINDOW_SIZE 0, and HEADERS of GET requests (HPACK literals).
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     const std::string& payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
  return out + payload;
}
std::string zero_window_requests(const std::string& path, int streams) {
  std::string out = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                    h2_frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  const auto literal = [](std::string_view name, std::string_view value) {
    return std::string(1, '\x10') + static_cast<char>(name.size()) + std::string(name) +
           static_cast<char>(value.size()) + std::string(value);
  };
  for (int i = 0; i < streams; ++i) {
    const std::string block = literal(":method", "GET") + literal(":scheme", "http") +
                              literal(":authority", "127.0.0.1") + literal(":path", path) +
                              literal("authorization", "Bearer " + std::string(kToken));
    out += h2_frame(0x1, 0x5, static_cast<std::uint32_t>(2 * i + 1), block);
  }
  return out;
}

void run(const Options& o) {
  bench::ScratchDir dir("radu-page-bench-");
  Service service(o, dir.path);
  const std::string id = service.filled_session(o.mib);
  const std::string page_path = "/v1/sessions/" + id + "/events";

  // One reader at full speed, views meanwhile.
  std::string answer;
  answer.reserve((o.mib + 16) << 20);
  Views reading_views(service.port(), id);
  const int fd = bench::connect_loopback(service.port(), true);
  const auto asked = Clock::now();
  bench::send_all(fd, request("GET", page_path, "", false));
  const auto [got, took] = read_answer(fd, asked, &answer);
  ::close(fd);
  reading_views.finish();
  if (got < (o.mib << 20)) throw std::runtime_error("the page was short");
  const Clock::duration plain = plain_server(answer);
  std::printf(
      "events page of %zu MiB to one reader, request to last byte: %.1f ms (%.0f MiB/s) | "
      "a plain server writing the same bytes from memory: %.1f ms | ratio %.2f\n",
      o.mib, bench::millis(took),
      static_cast<double>(got) / (1 << 20) / std::chrono::duration<double>(took).count(),
      bench::millis(plain), bench::millis(took) / bench::millis(plain));
  std::printf(
      "token holder's views while the page was read: %d, the slowest %.1f ms (bound "
      "250 ms)\n",
      reading_views.count(), reading_views.slowest_ms());
  std::string().swap(answer);

  // Readers that never read.
  const long before_kib = bench::vm_rss_kib(service.pid());
  std::vector<int> held;
  std::set<int> http1_ports, h2_ports;
  for (int i = 0; i < kHttp1Readers; ++i) {
    const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(service.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(reader, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("connect");
    bench::send_all(reader, request("GET", page_path, "", false));
    http1_ports.insert(test_support::local_port(reader));
    held.push_back(reader);
  }
  for (int i = 0; i < kH2Connections; ++i) {
    const int reader = bench::connect_loopback(service.port(), true);
    bench::send_all(reader, zero_window_requests(page_path, kStreamsPerConnection));
    h2_ports.insert(test_support::local_port(reader));
    held.push_back(reader);
  }
  const auto opened = Clock::now();
  // Every connection taken in by the service first.
  for (;;) {
    const std::set<int> ports = test_support::tcp_peer_ports(service.pid());
    const auto all_held = [&](const std::set<int>& mine) {
      return std::all_of(mine.begin(), mine.end(), [&](int p) { return ports.contains(p); });
    };
    if (all_held(http1_ports) && all_held(h2_ports)) break;
    if (bench::seconds_since(opened) > 10)
      throw std::runtime_error("the readers were not taken in");
    std::this_thread::sleep_for(10ms);
  }
  Views stalled_views(service.port(), id);
  long peak_kib = before_kib;
  double http1_gone = -1, h2_gone = -1;
  while (bench::seconds_since(opened) < 60 && (http1_gone < 0 || h2_gone < 0)) {
    peak_kib = std::max(peak_kib, bench::vm_rss_kib(service.pid()));
    const std::set<int> ports = test_support::tcp_peer_ports(service.pid());
    const auto none_held = [&](const std::set<int>& mine) {
      return std::none_of(mine.begin(), mine.end(), [&](int p) { return ports.contains(p); });
    };
    if (http1_gone < 0 && none_held(http1_ports)) http1_gone = bench::seconds_since(opened);
    if (h2_gone < 0 && none_held(h2_ports)) h2_gone = bench::seconds_since(opened);
    std::this_thread::sleep_for(100ms);
  }
  stalled_views.finish();
  for (const int reader : held) ::close(reader);
  std::printf(
      "%d HTTP/1.1 readers and %d HTTP/2 streams that never read: VmRSS grew by %.1f MiB "
      "(%.1f MiB before; bound 64 MiB); slowest of %d views %.1f ms (bound 1000 ms); "
      "HTTP/1.1 let go after %.1f s, HTTP/2 after %.1f s (bound 40 s; -1: not within "
      "60 s)\n",
      kHttp1Readers, kH2Connections * kStreamsPerConnection,
      static_cast<double>(peak_kib - before_kib) / 1024, static_cast<double>(before_kib) / 1024,
      stalled_views.count(), stalled_views.slowest_ms(), http1_gone, h2_gone);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o;
    bench::parse_flags(argc, argv,
                       {{"--binary", &o.binary},
                        {"--fake", &o.fake},
                        {"--runtime", &o.runtime},
                        {"--mib", &o.mib}});
    if (o.binary.empty() || o.fake.empty() || o.mib == 0)
      throw std::runtime_error(
          "usage: page_bench --binary <tandor-radu> --fake <fake_acp.mjs> [--runtime node] "
          "[--mib 200]");
    std::signal(SIGPIPE, SIG_IGN);
    run(o);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_bench: %s\n", e.what());
    return 1;
  }
}
