// Measures the `agent serve` endpoint over plain-text HTTP/2 in process,
// each figure beside its baseline in the same run:
//
//   h2_bench [--seconds 3] [--rounds 5] [--connections 16] [--streams 32]
//            [--readers 100] [--events 5000]
//
// Views: h2load (Debian nghttp2-client) sends GET /v1/sessions/<id> over
// `--connections` connections with `--streams` streams each for `--seconds`;
// views per second against our endpoint beside a minimal libnghttp2 server
// (bench/mini_h2.*) that answers the status, content type and body our
// endpoint gave to the first request. Both servers run one thread each and
// are CPU-bound, so a busy machine moves single runs a lot: `--rounds` runs
// of each alternate (which one goes first swaps every round) and the
// medians are compared.
//
// Events: `--readers` event streams of one session on ONE HTTP/2 connection
// (a libnghttp2 client on a thread of its own, with large windows), the
// producer appending `--events` single events as fast as the scheduler lets
// it; the rate counts the events every stream received, up to the last
// stream's last frame. Beside it the same figure for `--readers` HTTP/1.1
// connections, one stream each (the approach of agent_http_bench).
//
// Nothing is asserted about speed; exits 1 when a reader misses a frame.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session/manager.hpp"
#include "agent_endpoint.hpp"
#include "bench_util.hpp"
#include "mini_h2.hpp"

namespace {

using bench::Clock;
using nlohmann::json;
using namespace std::chrono_literals;
using radu::agent::Session;

constexpr std::string_view kToken = bench::kAgentToken;
constexpr std::string_view kSessionId = bench::kAgentSessionId;

struct Options {
  double seconds = 3;
  std::size_t rounds = 5, connections = 16, streams = 32, readers = 100, events = 5000;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--seconds", &o.seconds},
                      {"--rounds", &o.rounds},
                      {"--connections", &o.connections},
                      {"--streams", &o.streams},
                      {"--readers", &o.readers},
                      {"--events", &o.events}});
  if (o.seconds <= 0 || o.rounds == 0 || o.connections == 0 || o.streams == 0 || o.readers == 0 ||
      o.events == 0)
    throw std::runtime_error("every count must be positive");
  if (o.readers > 100)
    throw std::runtime_error("--readers is at most 100 (streams per connection)");
  return o;
}

// ---- blocking loopback clients --------------------------------------------

std::string head_fields() {
  return "Host: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n\r\n";
}

// One view over HTTP/1.1: the status, the content type and the body.
struct View {
  unsigned status = 0;
  std::string content_type, body;
};

View one_view(unsigned short port) {
  const int fd = bench::connect_loopback(port, true);
  bench::send_all(fd,
                  "GET /v1/sessions/" + std::string(kSessionId) + " HTTP/1.1\r\n" + head_fields());
  std::string got;
  char buffer[16384];
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = got.substr(0, head_end + 2);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const std::size_t length_at = head.find("\r\ncontent-length: ");
      const std::size_t type_at = head.find("\r\ncontent-type: ");
      if (length_at == std::string::npos || type_at == std::string::npos)
        throw std::runtime_error("a view without content-length or content-type");
      const std::size_t length = std::stoul(head.substr(length_at + 18));
      if (got.size() >= head_end + 4 + length) {
        View view;
        view.status = static_cast<unsigned>(std::stoul(got.substr(9, 3)));
        const std::size_t type_end = got.find("\r\n", type_at + 2);
        view.content_type = got.substr(type_at + 16, type_end - type_at - 16);
        view.body = got.substr(head_end + 4, length);
        close(fd);
        return view;
      }
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the server closed a view connection");
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs h2load against `port`; its requests per second. Throws when a
// request failed.
double h2load_views(unsigned short port, const Options& o) {
  char command[1024];
  std::snprintf(command, sizeof command,
                "/usr/bin/h2load -c %zu -m %zu -t %zu -D %.0f -H 'authorization: Bearer %s' "
                "http://127.0.0.1:%u/v1/sessions/%s 2>&1",
                o.connections, o.streams, std::min<std::size_t>(o.connections, 4),
                std::max(1.0, o.seconds), std::string(kToken).c_str(), port,
                std::string(kSessionId).c_str());
  FILE* pipe = popen(command, "r");
  if (!pipe) throw std::runtime_error("cannot run h2load");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  const std::size_t finished = out.find("finished in ");
  const std::size_t counts = out.find("requests: ");
  const std::size_t codes = out.find("status codes: ");
  if (finished == std::string::npos || counts == std::string::npos || codes == std::string::npos)
    throw std::runtime_error("unexpected h2load output:\n" + out);
  unsigned long total = 0, started = 0, done = 0, succeeded = 0, failed = 0;
  std::sscanf(out.c_str() + counts,
              "requests: %lu total, %lu started, %lu done, %lu succeeded, %lu failed", &total,
              &started, &done, &succeeded, &failed);
  unsigned long ok2xx = 0;
  std::sscanf(out.c_str() + codes, "status codes: %lu 2xx", &ok2xx);
  if (succeeded == 0 || failed != 0 || ok2xx != succeeded)
    throw std::runtime_error("h2load saw failed requests:\n" + out);
  const std::size_t comma = out.find(", ", finished);
  return std::stod(out.substr(comma + 2));
}

// ---- event readers ----------------------------------------------------------

// Tracks the frames of one stream: ids first..last in order.
struct Tracker {
  std::uint64_t first = 0, last = 0, expected = 0;
  std::string pending;
  bool ok = false, broken = false;
  Clock::time_point finished;

  void take(const char* data, std::size_t n) {
    if (ok || broken) return;
    pending.append(data, n);
    std::size_t at = 0;
    for (std::size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (pending.compare(at, 4, "id: ") != 0) continue;
      const std::uint64_t id = std::stoull(pending.substr(at + 4, nl - at - 4));
      if (id < first) continue;
      if (id != expected) {
        broken = true;
        return;
      }
      if (id == last) {
        ok = true;
        finished = Clock::now();
        return;
      }
      ++expected;
    }
    pending.erase(0, at);
  }
};

std::string stream_path(std::uint64_t after) {
  return "/v1/sessions/" + std::string(kSessionId) +
         "/events/stream?after=" + std::to_string(after);
}

// `count` HTTP/1.1 connections, one stream each, read on a thread each.
class Http1Readers {
 public:
  Http1Readers(unsigned short port, std::size_t count, std::uint64_t first, std::uint64_t last) {
    const std::string request = "GET " + stream_path(first - 1) + " HTTP/1.1\r\n" + head_fields();
    trackers_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      trackers_[i].first = first;
      trackers_[i].last = last;
      trackers_[i].expected = first;
      const int fd = bench::connect_loopback(port, true);
      fds_.push_back(fd);
      bench::send_all(fd, request);
      threads_.emplace_back([this, fd, i] {
        char buffer[65536];
        Tracker& t = trackers_[i];
        while (!t.ok && !t.broken) {
          const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) return;
          t.take(buffer, static_cast<std::size_t>(n));
        }
      });
    }
  }
  ~Http1Readers() {
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (int fd : fds_) close(fd);
  }
  // Waits for every reader; the time the last one finished.
  Clock::time_point join() {
    for (auto& t : threads_) t.join();
    Clock::time_point end{};
    for (const auto& t : trackers_) {
      if (!t.ok) throw std::runtime_error("an HTTP/1.1 event stream missed a frame");
      end = std::max(end, t.finished);
    }
    return end;
  }

 private:
  std::vector<Tracker> trackers_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// `count` streams on one HTTP/2 connection, read by one libnghttp2 client
// on a thread of its own.
class Http2Readers {
 public:
  Http2Readers(unsigned short port, std::size_t count, std::uint64_t first, std::uint64_t last)
      : fd_(bench::connect_loopback(port, true)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 24}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    const std::string path = stream_path(first - 1);
    const std::string authorization = "Bearer " + std::string(kToken);
    auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv nva[] = {nv(":method", "GET"), nv(":scheme", "http"),
                              nv(":authority", "127.0.0.1"), nv(":path", path),
                              nv("authorization", authorization)};
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t id =
          nghttp2_submit_request(session_, nullptr, nva, std::size(nva), nullptr, nullptr);
      Tracker& t = trackers_[id];
      t.first = first;
      t.last = last;
      t.expected = first;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Http2Readers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    nghttp2_session_del(session_);
    close(fd_);
  }
  Clock::time_point join() {
    thread_.join();
    if (failed_) throw std::runtime_error("the HTTP/2 reader connection failed");
    Clock::time_point end{};
    for (const auto& [id, t] : trackers_) {
      if (!t.ok) throw std::runtime_error("an HTTP/2 event stream missed a frame");
      end = std::max(end, t.finished);
    }
    return end;
  }

 private:
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    auto* self = static_cast<Http2Readers*>(user);
    auto it = self->trackers_.find(id);
    if (it == self->trackers_.end()) return 0;
    Tracker& t = it->second;
    const bool was_done = t.ok || t.broken;
    t.take(reinterpret_cast<const char*>(data), len);
    if (!was_done && (t.ok || t.broken)) ++self->done_;
    return 0;
  }

  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      bench::send_all(
          fd_, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
    }
  }

  void run() {
    std::vector<std::uint8_t> buffer(1 << 18);
    while (!stop_ && done_ < trackers_.size()) {
      if (!flush()) break;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0 ||
          nghttp2_session_mem_recv(session_, buffer.data(), static_cast<std::size_t>(n)) < 0) {
        failed_ = done_ < trackers_.size();
        return;
      }
    }
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Tracker> trackers_;
  std::size_t done_ = 0;
  std::atomic<bool> stop_{false};
  bool failed_ = false;
  std::thread thread_;
};

// ---- our endpoint, in process ----------------------------------------------

// Waits until the session has exactly `count` subscribed streams.
void wait_for_readers(Session& session, std::size_t count) {
  const auto until = Clock::now() + 20s;
  while (session.newest_cursor.receiver_count() != count) {
    if (Clock::now() > until) throw std::runtime_error("the event streams did not (un)subscribe");
    std::this_thread::sleep_for(1ms);
  }
}

// Events per second to `readers` streams, over HTTP/2 (one connection) or
// HTTP/1.1 (a connection each).
template <class Readers>
double events_per_second(bench::AgentEndpoint& ours, const Options& o) {
  wait_for_readers(*ours.session, 0);  // the streams of an earlier round are gone
  const std::uint64_t first = bench::newest_cursor(*ours.session) + 1;
  const std::uint64_t last = first + o.events - 1;
  Readers readers(ours.port, o.readers, first, last);
  wait_for_readers(*ours.session, o.readers);
  const auto start = Clock::now();
  bench::produce_events(ours, o.events);
  const Clock::time_point end = readers.join();
  return static_cast<double>(o.events) / std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    bench::AgentEndpoint ours =
        bench::start_agent_endpoint(std::max<std::uint64_t>(4 * o.events, 10000));

    const View view = one_view(ours.port);
    bench::MiniH2 mini(view.status, {{"content-type", view.content_type}}, view.body);
    if (access("/usr/bin/h2load", X_OK) != 0) {
      std::printf("session views/s over HTTP/2: h2load not found (Debian nghttp2-client)\n");
    } else {
      std::vector<double> our_views, mini_views;
      for (std::size_t round = 0; round < o.rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
          if ((turn == 0) == (round % 2 == 0)) our_views.push_back(h2load_views(ours.port, o));
          else mini_views.push_back(h2load_views(mini.port(), o));
        }
      }
      const double ours_median = bench::median(our_views);
      const double mini_median = bench::median(mini_views);
      std::printf(
          "session views/s over HTTP/2 (h2load, %zu connections x %zu streams, median of %zu) "
          "%.0f | minimal libnghttp2 server %.0f | ratio %.2f\n",
          o.connections, o.streams, o.rounds, ours_median, mini_median, ours_median / mini_median);
    }
    std::fflush(stdout);

    const double h2_rate = events_per_second<Http2Readers>(ours, o);
    const double h1_rate = events_per_second<Http1Readers>(ours, o);
    std::printf(
        "events/s to %zu streams on one HTTP/2 connection %.0f | %zu HTTP/1.1 readers %.0f | "
        "ratio %.2f\n",
        o.readers, h2_rate, o.readers, h1_rate, h2_rate / h1_rate);
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "h2_bench: %s\n", e.what());
    std::_Exit(1);
  }
  return 0;
}
