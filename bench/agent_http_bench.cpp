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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/events.hpp"
#include "agent/http/routes.hpp"
#include "agent/http/server.hpp"
#include "agent/http/stream.hpp"
#include "agent/manager.hpp"
#include "mini_http.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using radu::agent::Session;
using radu::agent::SessionInit;

constexpr std::string_view kToken = "bench-token";
constexpr std::string_view kSessionId = "sesn_0123456789abcdef0123";

struct Options {
  double seconds = 5;
  std::size_t connections = 64, readers = 100, events = 20000, samples = 2000;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value for " + key);
    const std::string value = argv[i + 1];
    if (key == "--seconds") o.seconds = std::stod(value);
    else if (key == "--connections") o.connections = std::stoul(value);
    else if (key == "--readers") o.readers = std::stoul(value);
    else if (key == "--events") o.events = std::stoul(value);
    else if (key == "--samples") o.samples = std::stoul(value);
    else throw std::runtime_error("unknown option " + key);
  }
  if (o.seconds <= 0 || o.connections == 0 || o.readers == 0 || o.events == 0 || o.samples < 10)
    throw std::runtime_error("every count must be positive (--samples at least 10)");
  return o;
}

// ---- blocking loopback clients --------------------------------------------

int connect_to(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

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
        int fd = connect_to(port);
        std::string pending;
        std::uint64_t done = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          send_all(fd, request);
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
    r->fd = connect_to(port);
    r->arrived.resize(frames);
    send_all(r->fd, request);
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
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// ---- our endpoint, in process ----------------------------------------------

struct Ours {
  std::shared_ptr<radu::agent::SessionManager> manager;
  std::shared_ptr<Session> session;
  unsigned short port = 0;
  radu::rt::Runtime* runtime = nullptr;
  asio::any_io_executor executor;
};

asio::awaitable<void> serve(std::shared_ptr<const radu::agent::http::EndpointState> state,
                            std::promise<unsigned short>& bound) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = radu::agent::http::bind_listener(
      ex, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  if (!acceptor) throw std::runtime_error("bind failed: " + acceptor.error().render());
  bound.set_value(acceptor->local_endpoint().port());
  co_await radu::agent::http::serve_connections(*acceptor, state);
}

json bench_event(std::size_t i) {
  return json{
      {"content", json::array({{{"text", "event " + std::to_string(i)}, {"type", "text"}}})},
      {"message_id", "m" + std::to_string(i)},
      {"type", "agent.message"}};
}

// Appends `count` events one at a time, yielding between them; with a
// `pace`, one per pace. Records when each append returned.
asio::awaitable<void> produce(std::shared_ptr<Session> session, std::size_t count,
                              std::chrono::microseconds pace, std::vector<Clock::time_point>& sent,
                              std::size_t offset) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::lock_guard guard(session->lock);
      std::vector<json> batch;
      batch.push_back(bench_event(offset + i));
      radu::agent::append_events(*session, session->state, std::move(batch));
    }
    sent[i] = Clock::now();
    if (pace.count() > 0) {
      co_await radu::rt::sleep(pace);
    } else {
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

// Runs `produce` on the endpoint's thread and waits for it.
void produce_on(Ours& ours, std::size_t count, std::chrono::microseconds pace,
                std::vector<Clock::time_point>& sent, std::size_t offset) {
  std::promise<void> done;
  asio::co_spawn(ours.executor, produce(ours.session, count, pace, sent, offset),
                 [&](std::exception_ptr e) {
                   if (e) done.set_exception(e);
                   else done.set_value();
                 });
  done.get_future().get();
}

// The newest cursor of the session.
std::uint64_t newest(Session& session) {
  std::lock_guard guard(session.lock);
  return session.state.next_seq - 1;
}

// Events/s and latency against our endpoint; leaves the session holding
// the events that were appended.
std::pair<double, Latency> our_events(Ours& ours, const Options& o) {
  double rate = 0;
  {
    const std::uint64_t first = newest(*ours.session) + 1;
    const std::uint64_t last = first + o.events - 1;
    auto readers = open_readers(ours.port, o.readers, o.events, first - 1);
    std::vector<std::thread> threads;
    for (auto& r : readers) threads.emplace_back(read_stream, std::ref(*r), first, last);
    std::this_thread::sleep_for(300ms);  // every stream subscribed
    std::vector<Clock::time_point> sent(o.events);
    const auto start = Clock::now();
    produce_on(ours, o.events, 0us, sent, first);
    for (auto& t : threads) t.join();
    Clock::time_point end = start;
    for (auto& r : readers) {
      if (!r->ok) throw std::runtime_error("an event stream missed a frame");
      end = std::max(end, r->arrived.back());
      close(r->fd);
    }
    rate = static_cast<double>(o.events) / std::chrono::duration<double>(end - start).count();
  }
  const std::uint64_t first = newest(*ours.session) + 1;
  const std::uint64_t last = first + o.samples - 1;
  auto readers = open_readers(ours.port, o.readers, o.samples, first - 1);
  std::vector<std::thread> threads;
  for (auto& r : readers) threads.emplace_back(read_stream, std::ref(*r), first, last);
  std::this_thread::sleep_for(300ms);
  std::vector<Clock::time_point> sent(o.samples);
  produce_on(ours, o.samples, 1000us, sent, first);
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
  const auto& retained = session.state.retained;
  for (std::size_t i = retained.size() - count; i < retained.size(); ++i) {
    frames.push_back(radu::agent::http::event_frame(retained[i].first, retained[i].second));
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
    radu::agent::AgentConfig config;
    config.dirs = {"/"};
    config.retained_events = std::max<std::uint64_t>(o.events + o.samples, 10000);
    Ours ours;
    ours.manager = radu::agent::SessionManager::create(config);
    ours.session = std::make_shared<Session>(SessionInit{
        .id = std::string(kSessionId),
        .cwd = "/",
        .system = "",
        .created_at = radu::agent::utc_timestamp(),
        .ledger_root = std::nullopt,
        .permission_mode = "default",
        .retained_events = config.retained_events,
    });
    ours.manager->insert_session(ours.session);
    auto state = std::make_shared<radu::agent::http::EndpointState>();
    state->token = std::make_shared<const std::string>(kToken);
    state->manager = ours.manager;

    auto runtime = radu::rt::Runtime::create();
    if (!runtime) throw std::runtime_error(runtime.error().render());
    ours.executor = runtime->executor();
    std::promise<unsigned short> bound;
    auto bound_port = bound.get_future();
    std::thread server([&] {
      try {
        runtime->run(serve(state, bound));
      } catch (const std::exception&) {
        // cancelled at exit
      }
    });
    server.detach();  // serves until the process ends
    ours.port = bound_port.get();

    // The bytes the minimal server answers: our endpoint's answer.
    std::string view_bytes;
    {
      int fd = connect_to(ours.port);
      send_all(fd, view_request());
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

    const std::uint64_t rate_first = newest(*ours.session) + 1;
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
