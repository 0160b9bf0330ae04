// Measures the `agent serve` endpoint in process, each figure beside a
// minimal Beast server (bench/mini_http.*) that answers the same bytes, in
// the same run:
//
//   agent_http_bench [--seconds 5] [--connections 64] [--readers 100]
//                    [--events 20000] [--samples 2000]
//
// Views: `--connections` keep-alive connections, each on a thread of its own
// with blocking sockets, send GET /v1/sessions/<id> one after the other for
// `--seconds`; views per second over all of them. The minimal server answers
// the response bytes our endpoint gave to the first request.
//
// Events: `--readers` event streams of one session; the producer appends
// `--events` single events as fast as the scheduler lets it (yielding after
// each), and the rate counts the events every reader received, up to the
// last reader's last frame. The minimal server writes the same frames (the
// session's retained events as event frames) to as many chunked responses.
// Latency: `--samples` events appended one per millisecond, the time from the
// append (our endpoint) or the first write (the minimal server) to each
// reader's reading of its frame; p50 and p99 over all readers.
//
// Nothing is asserted about speed; exits 1 when a reader misses a frame.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/http/stream.hpp"
#include "agent/session/manager.hpp"
#include "agent_endpoint.hpp"
#include "bench_util.hpp"
#include "mini_http.hpp"

namespace {

using bench::Clock;
using nlohmann::json;
using namespace std::chrono_literals;
using radu::agent::Session;

constexpr std::string_view kToken = bench::kAgentToken;
constexpr std::string_view kSessionId = bench::kAgentSessionId;

struct Options {
  double seconds = 5;
  std::size_t connections = 64, readers = 100, events = 20000, samples = 2000;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--seconds", &o.seconds},
                      {"--connections", &o.connections},
                      {"--readers", &o.readers},
                      {"--events", &o.events},
                      {"--samples", &o.samples}});
  if (o.seconds <= 0 || o.connections == 0 || o.readers == 0 || o.events == 0 || o.samples < 10)
    throw std::runtime_error("every count must be positive (--samples at least 10)");
  return o;
}

// ---- blocking loopback clients --------------------------------------------

// Reads one response with a Content-Length body; answers its whole bytes.
std::string read_response(int fd, std::string& pending) {
  for (;;) {
    std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t at = pending.find("content-length: ");
      if (at == std::string::npos) at = pending.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) throw std::runtime_error("no content-length");
      const std::size_t length = std::stoul(pending.substr(at + 16));
      const std::size_t total = head_end + 4 + length;
      if (pending.size() >= total) {
        std::string response = pending.substr(0, total);
        pending.erase(0, total);
        return response;
      }
    }
    char buffer[16384];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the server closed a view connection");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string view_request() {
  return "GET /v1/sessions/" + std::string(kSessionId) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
         "\r\n\r\n";
}

// Views per second from `connections` keep-alive clients.
double views_per_second(unsigned short port, const Options& o) {
  const std::string request = view_request();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < o.connections; ++c) {
    clients.emplace_back([&] {
      try {
        int fd = bench::connect_loopback(port, true);
        std::string pending;
        std::uint64_t done = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          bench::send_all(fd, request);
          read_response(fd, pending);
          ++done;
        }
        total += done;
        close(fd);
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& t : clients) t.join();
  if (failed) throw std::runtime_error("a view client failed");
  return static_cast<double>(total.load()) / o.seconds;
}

// A stream that starts after `after`, so that no reader replays the events
// of an earlier round.
std::string stream_request(std::uint64_t after) {
  return "GET /v1/sessions/" + std::string(kSessionId) +
         "/events/stream?after=" + std::to_string(after) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
         "\r\n\r\n";
}

// One stream reader: reads until the frame with id `last`, noting when each
// frame id in [first, last] arrived.
struct Reader {
  int fd = -1;
  std::vector<Clock::time_point> arrived;  // by id - first
  bool ok = false;
};

void read_stream(Reader& r, std::uint64_t first, std::uint64_t last) {
  std::string pending;
  char buffer[65536];
  std::uint64_t expected = first;
  for (;;) {
    ssize_t n = recv(r.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    const auto now = Clock::now();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (pending.compare(at, 4, "id: ") != 0) continue;
      const std::uint64_t id = std::stoull(pending.substr(at + 4, nl - at - 4));
      if (id < first) continue;  // retained before this round
      if (id != expected) return;
      r.arrived[id - first] = now;
      if (id == last) {
        r.ok = true;
        return;
      }
      ++expected;
    }
    pending.erase(0, at);
  }
}

// Readers connected and past their response head, ready for frames.
std::vector<std::unique_ptr<Reader>> open_readers(unsigned short port, std::size_t count,
                                                  std::size_t frames, std::uint64_t after) {
  const std::string request = stream_request(after);
  std::vector<std::unique_ptr<Reader>> readers;
  for (std::size_t i = 0; i < count; ++i) {
    auto r = std::make_unique<Reader>();
    r->fd = bench::connect_loopback(port, true);
    r->arrived.resize(frames);
    bench::send_all(r->fd, request);
    readers.push_back(std::move(r));
  }
  return readers;
}

struct EventFigures {
  double per_second = 0;
};

struct Latency {
  double p50_us = 0, p99_us = 0;
};

Latency latency_of(const std::vector<std::unique_ptr<Reader>>& readers,
                   const std::vector<Clock::time_point>& sent) {
  std::vector<double> micros;
  for (const auto& r : readers) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      micros.push_back(std::chrono::duration<double, std::micro>(r->arrived[i] - sent[i]).count());
    }
  }
  return {bench::percentile(micros, 0.5), bench::percentile(micros, 0.99)};
}

// ---- our endpoint, in process ----------------------------------------------

// Events/s and latency against our endpoint; leaves the session holding
// the events that were appended.
std::pair<double, Latency> our_events(bench::AgentEndpoint& ours, const Options& o) {
  double rate = 0;
  {
    const std::uint64_t first = bench::newest_cursor(*ours.session) + 1;
    const std::uint64_t last = first + o.events - 1;
    auto readers = open_readers(ours.port, o.readers, o.events, first - 1);
    std::vector<std::thread> threads;
    for (auto& r : readers) threads.emplace_back(read_stream, std::ref(*r), first, last);
    std::this_thread::sleep_for(300ms);  // every stream subscribed
    std::vector<Clock::time_point> sent(o.events);
    const auto start = Clock::now();
    bench::produce_events(ours, o.events, 0us, &sent, first);
    for (auto& t : threads) t.join();
    Clock::time_point end = start;
    for (auto& r : readers) {
      if (!r->ok) throw std::runtime_error("an event stream missed a frame");
      end = std::max(end, r->arrived.back());
      close(r->fd);
    }
    rate = static_cast<double>(o.events) / std::chrono::duration<double>(end - start).count();
  }
  const std::uint64_t first = bench::newest_cursor(*ours.session) + 1;
  const std::uint64_t last = first + o.samples - 1;
  auto readers = open_readers(ours.port, o.readers, o.samples, first - 1);
  std::vector<std::thread> threads;
  for (auto& r : readers) threads.emplace_back(read_stream, std::ref(*r), first, last);
  std::this_thread::sleep_for(300ms);
  std::vector<Clock::time_point> sent(o.samples);
  bench::produce_events(ours, o.samples, 1000us, &sent, first);
  for (auto& t : threads) t.join();
  for (auto& r : readers) {
    if (!r->ok) throw std::runtime_error("an event stream missed a frame");
    close(r->fd);
  }
  return {rate, latency_of(readers, sent)};
}

// The event frames the endpoint sent for the newest `count` retained events.
std::vector<std::string> retained_frames(Session& session, std::size_t count) {
  std::lock_guard guard(session.lock);
  std::vector<std::string> frames;
  const auto& retained = session.state.events.retained();
  for (std::size_t i = retained.size() - count; i < retained.size(); ++i) {
    frames.push_back(retained[i]->frame);
  }
  return frames;
}

std::pair<double, Latency> mini_events(bench::MiniHttp& mini, const Options& o,
                                       const std::vector<std::string>& rate_frames,
                                       const std::vector<std::string>& latency_frames,
                                       std::uint64_t rate_first, std::uint64_t latency_first) {
  double rate = 0;
  {
    auto readers = open_readers(mini.port(), o.readers, rate_frames.size(), rate_first - 1);
    std::vector<std::thread> threads;
    for (auto& r : readers) {
      threads.emplace_back(read_stream, std::ref(*r), rate_first, rate_first + o.events - 1);
    }
    mini.wait_for_streams(o.readers);
    std::vector<Clock::time_point> sent(rate_frames.size());
    const auto start = Clock::now();
    mini.broadcast(rate_frames, 0us, sent);
    for (auto& t : threads) t.join();
    Clock::time_point end = start;
    for (auto& r : readers) {
      if (!r->ok) throw std::runtime_error("a minimal server's stream missed a frame");
      end = std::max(end, r->arrived.back());
      close(r->fd);
    }
    mini.end_streams();
    rate = static_cast<double>(o.events) / std::chrono::duration<double>(end - start).count();
  }
  auto readers = open_readers(mini.port(), o.readers, latency_frames.size(), latency_first - 1);
  std::vector<std::thread> threads;
  for (auto& r : readers) {
    threads.emplace_back(read_stream, std::ref(*r), latency_first, latency_first + o.samples - 1);
  }
  mini.wait_for_streams(o.readers);
  std::vector<Clock::time_point> sent(latency_frames.size());
  mini.broadcast(latency_frames, 1000us, sent);
  for (auto& t : threads) t.join();
  for (auto& r : readers) {
    if (!r->ok) throw std::runtime_error("a minimal server's stream missed a frame");
    close(r->fd);
  }
  mini.end_streams();
  return {rate, latency_of(readers, sent)};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    bench::AgentEndpoint ours =
        bench::start_agent_endpoint(std::max<std::uint64_t>(o.events + o.samples, 10000));

    // The bytes the minimal server answers: our endpoint's answer.
    std::string view_bytes;
    {
      int fd = bench::connect_loopback(ours.port, true);
      bench::send_all(fd, view_request());
      std::string pending;
      view_bytes = read_response(fd, pending);
      close(fd);
    }
    bench::MiniHttp mini(view_bytes,
                         "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                         "cache-control: no-cache\r\ntransfer-encoding: chunked\r\n\r\n");

    const double our_views = views_per_second(ours.port, o);
    const double mini_views = views_per_second(mini.port(), o);
    std::printf(
        "session views/s (%zu keep-alive connections) %.0f | minimal Beast server %.0f | "
        "ratio %.2f\n",
        o.connections, our_views, mini_views, our_views / mini_views);

    const std::uint64_t rate_first = bench::newest_cursor(*ours.session) + 1;
    auto [our_rate, our_latency] = our_events(ours, o);
    const std::uint64_t latency_first = rate_first + o.events;
    const auto all = retained_frames(*ours.session, o.events + o.samples);
    const std::vector<std::string> rate_frames(all.begin(), all.begin() + o.events);
    const std::vector<std::string> latency_frames(all.begin() + o.events, all.end());
    auto [mini_rate, mini_latency] =
        mini_events(mini, o, rate_frames, latency_frames, rate_first, latency_first);
    std::printf("events/s to %zu streams %.0f | minimal Beast server %.0f | ratio %.2f\n",
                o.readers, our_rate, mini_rate, our_rate / mini_rate);
    std::printf(
        "append-to-frame p50 %.1f us p99 %.1f us | minimal server send-to-receive p50 "
        "%.1f us p99 %.1f us | p50 ratio %.2f\n",
        our_latency.p50_us, our_latency.p99_us, mini_latency.p50_us, mini_latency.p99_us,
        our_latency.p50_us / mini_latency.p50_us);
    // The endpoint serves until the process ends, as in `agent serve`.
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent_http_bench: %s\n", e.what());
    std::_Exit(1);
  }
  return 0;
}
