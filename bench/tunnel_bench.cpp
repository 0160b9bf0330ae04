// Measures the tunnel of `agent connect` in process, each figure beside a
// minimal Beast WebSocket client over the same TLS on the same platform
// server, in one run:
//
//   tunnel_bench [--dials 50] [--warm-up 5] [--requests 20000] [--in-flight 32]
//                [--rounds 5] [--events 10000] [--event-rounds 20]
//                [--platform bench/tunnel_platform.js]
//
// Dial to ready, against the fake platform of the tests (a node `ws` server
// over HTTPS with the test CA's certificate, tests/fakes/platform). Ours:
// tunnel_session from its call until it returns. The silence limit is zero,
// so the connection ends as Dead on its first pass once live: the figure
// covers the dial (URL, resolve, TCP, TLS, the upgrade with the credential),
// the hello, the wait for the fake's ready frame, going live (the status file
// written, the link made) and dropping the connection. Baseline: a minimal
// Beast client of the same URL: resolve, TCP connect, TLS handshake (SNI, the
// host name checked against the certificate), the upgrade with the same
// credential header, then one echo: the same hello text sent and the fake's
// ready answer read. Dials run one at a time, ours and the baseline's
// alternating (which one goes first swaps every pair), each starting once the
// fake has seen the previous connection close; `--warm-up` dials of each come
// first and are not counted. Median and p90 of `--dials`.
//
// Request round trips and events pumped, against bench/tunnel_platform.js:
// the same server stack, which drives the load itself and times it with its
// own clock (the tests' fake reports every frame through a pipe, which would
// weigh on both sides alike and hide the difference).
// - Requests: after ready the platform keeps `--in-flight` "ma.request"
//   frames (GET of a session's view) unanswered until `--requests` are
//   answered; round trips per second. Ours: tunnel_session answering through
//   its request tasks and the session API. Baseline: a bare echo that reads
//   each request and writes the "ma.response" text the session API gives
//   for that view (made once before the clock starts, the id spliced in),
//   one at a time.
// - Events: the platform times from its ready until it has every item of a
//   session's `--events` retained events; events per second. Ours: the
//   session's pump, started when the connection goes live, from the oldest
//   retained event. Baseline: writes the same "ma.events" frames (batches of
//   100, serialised before the clock starts) one after the other.
// So the baseline pays for neither the session API nor the serialising.
// Rounds alternate ours and the baseline's (which one goes first swaps every
// round); the first round of each is a warm-up; medians. A note goes to
// standard error when ours sent other frames than the baseline's.
//
// Needs a build with RADU_TEST_HOOKS, where the client trusts the extra root
// named by TANDOR_RADU_TEST_ROOT_CA. Prints one line per figure; nothing is
// asserted about speed. Exits 1 when a dial or a load fails or ends in
// another way than expected.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/events.hpp"
#include "agent/session/manager.hpp"
#include "agent/route.hpp"
#include "agent/tunnel/connection.hpp"
#include "agent/tunnel/frames.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_platform.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/task_handle.hpp"

#include "bench_util.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace agent = radu::agent;
namespace tunnel = radu::agent::tunnel;
using tcp = asio::ip::tcp;
using bench::Clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCredential = "bench-device-credential";
constexpr const char* kTarget = "/v1/agent/tunnel?device=bench";
constexpr const char* kViewSession = "sesn_000000000000000000a1";
constexpr const char* kEventSession = "sesn_000000000000000000e1";
constexpr std::size_t kBatch = 100;  // events per "ma.events" frame

struct Options {
  std::size_t dials = 50, warm_up = 5;
  std::size_t requests = 20000, in_flight = 32, rounds = 5;
  std::size_t events = 10000, event_rounds = 20;
  std::string platform_script =
      (std::filesystem::path(RADU_BENCH_DIR) / "tunnel_platform.js").string();
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--platform", &o.platform_script},
                      {"--dials", &o.dials},
                      {"--warm-up", &o.warm_up},
                      {"--requests", &o.requests},
                      {"--in-flight", &o.in_flight},
                      {"--rounds", &o.rounds},
                      {"--events", &o.events},
                      {"--event-rounds", &o.event_rounds}});
  if (o.dials == 0 || o.requests == 0 || o.in_flight == 0 || o.rounds == 0 || o.events == 0 ||
      o.event_rounds == 0)
    throw std::runtime_error("every count must be positive");
  return o;
}

using bench::millis;

double median(std::vector<double> values) { return bench::median_averaged(std::move(values)); }

// The nearest-rank 90th percentile.
double p90(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return bench::nearest_rank(values, 0.9);
}

std::string describe(const tunnel::TunnelEnd& end) {
  if (const auto* closed = std::get_if<tunnel::Closed>(&end))
    return closed->code ? "Closed(" + std::to_string(*closed->code) + ")" : "Closed";
  if (const auto* rejected = std::get_if<tunnel::UpgradeRejected>(&end))
    return "UpgradeRejected(" + std::to_string(rejected->status) + ")";
  if (std::holds_alternative<tunnel::Dead>(end)) return "Dead";
  return "Io(" + std::get<tunnel::Io>(end).text + ")";
}

// bench/tunnel_platform.js as a child: commands go to its standard input,
// its reports are read from its standard output (blocking; run them on the
// blocking pool).
class LoadPlatform {
 public:
  LoadPlatform(const std::string& script, const std::string& dir) {
    const std::string cert = dir + "/load-cert.pem", key = dir + "/load-key.pem";
    bench::write_file(cert, radu::fakes::TestCa::instance().cert_pem());
    bench::write_file(key, radu::fakes::TestCa::instance().key_pem());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe2");
    // Every signal at its default in the child, SIGPIPE included, whatever
    // this process ignores.
    try {
      pid_ = bench::spawn({.argv = {"node", script, "--cert", cert, "--key", key},
                           .in = in[0],
                           .out = out[1],
                           .default_signals = true,
                           .search_path = true});
    } catch (...) {
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    auto listening = next_report("listening", 20s);
    if (!listening) throw std::runtime_error("bench/tunnel_platform.js did not start");
    port_ = (*listening)["port"].get<std::uint16_t>();
  }
  ~LoadPlatform() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  LoadPlatform(const LoadPlatform&) = delete;
  LoadPlatform& operator=(const LoadPlatform&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "wss://localhost:" + std::to_string(port_) + kTarget; }

  void command(const json& command) {
    const std::string line = command.dump() + "\n";
    if (::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot write to bench/tunnel_platform.js");
  }

  // The next report whose "event" is `event` (others are skipped), waiting
  // up to `limit`; nullopt when none came.
  std::optional<json> next_report(std::string_view event, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::size_t newline;
      while ((newline = pending_.find('\n')) != std::string::npos) {
        json report = json::parse(pending_.substr(0, newline), nullptr, false);
        pending_.erase(0, newline + 1);
        if (report.is_object() && report.value("event", "") == event) return report;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buffer[65536];
      const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;
};

struct Bench {
  Options options;
  radu::fakes::FakePlatform* platform = nullptr;
  LoadPlatform* load = nullptr;
  std::shared_ptr<agent::SessionManager> manager;        // no sessions: the dials
  std::shared_ptr<agent::SessionManager> view_manager;   // one session without events
  std::shared_ptr<agent::SessionManager> event_manager;  // one session with the events
  std::string status_file;
  std::string hello_text;  // what both sides send
  ssl::context* baseline_tls = nullptr;
  std::size_t connections = 0;  // opened on the fake so far
  // The baseline's answer to a view request, split around its id.
  std::string response_prefix, response_suffix;
  // The frames our pump should send for the event session.
  std::vector<std::string> event_frames;
  std::size_t event_frame_bytes = 0;
};

// ---- our side ---------------------------------------------------------------

// One tunnel_session, its outcome kept in `out`.
asio::awaitable<void> run_session(std::shared_ptr<agent::SessionManager> manager, std::string url,
                                  std::optional<std::string> status_file,
                                  tunnel::TunnelTiming timing,
                                  std::shared_ptr<std::optional<tunnel::SessionOutcome>> out) {
  auto acked = tunnel::AckedCursors::create(manager);
  auto session = tunnel::tunnel_session(manager, tunnel::Endpoint{std::move(url), kCredential},
                                        acked, std::move(status_file), timing);
  *out = co_await std::move(session);
}

// Ours: one tunnel_session, from the call to its return.
asio::awaitable<Clock::duration> dial_ours(Bench& bench) {
  tunnel::TunnelTiming timing;
  timing.ready_timeout = 20s;
  timing.silence_limit = radu::rt::Duration::zero();  // ends the connection once live
  auto out = std::make_shared<std::optional<tunnel::SessionOutcome>>();
  const auto started = Clock::now();
  co_await run_session(bench.manager, bench.platform->url(kTarget), bench.status_file, timing, out);
  const auto elapsed = Clock::now() - started;
  const tunnel::SessionOutcome& outcome = **out;
  if (!outcome.reached_ready || !std::holds_alternative<tunnel::Dead>(outcome.end))
    throw std::runtime_error("our dial ended with " + describe(outcome.end) +
                             (outcome.reached_ready
                                  ? " after ready"
                                  : " before ready (the client trusts the test CA only in builds "
                                    "with RADU_TEST_HOOKS=ON)"));
  co_return elapsed;
}

// Waits on the blocking pool for the load platform's next `event` report.
asio::awaitable<json> await_report(LoadPlatform& load, std::string event) {
  auto read = [&load, event] { return load.next_report(event, 60s); };
  auto report = co_await radu::rt::run_blocking(std::move(read));
  if (!report) throw std::runtime_error("no " + event + " report from the load platform in 60 s");
  co_return std::move(*report);
}

// The load platform's `event` report, then the end of `task`, the side that
// serves the load; the task is aborted when no report comes.
asio::awaitable<json> report_then_join(LoadPlatform& load, const radu::rt::TaskHandle& task,
                                       std::string event) {
  json report;
  try {
    report = co_await await_report(load, std::move(event));
  } catch (...) {
    task.abort();
    throw;
  }
  co_await task.wait();
  co_return report;
}

// Ours under one load: the command goes to the platform, then a connection
// of ours serves it until the platform closes it after its report.
asio::awaitable<json> load_ours(Bench& bench, std::shared_ptr<agent::SessionManager> manager,
                                json command) {
  auto ex = co_await asio::this_coro::executor;
  bench.load->command(command);
  tunnel::TunnelTiming timing;
  timing.ready_timeout = 20s;
  auto out = std::make_shared<std::optional<tunnel::SessionOutcome>>();
  auto task = radu::rt::TaskHandle::spawn(
      ex, run_session(std::move(manager), bench.load->url(), std::nullopt, timing, out),
      "the tunnel session failed");
  json report = co_await report_then_join(*bench.load, task, command["cmd"].get<std::string>());
  if (!*out || !(*out)->reached_ready ||
      (*out)->end != tunnel::TunnelEnd(tunnel::Closed{std::uint16_t{1000}}))
    throw std::runtime_error("our connection under load ended with " +
                             (*out ? describe((*out)->end) : std::string("nothing")));
  co_return report;
}

// ---- the baseline -------------------------------------------------------------

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The credential header of the baseline's upgrade, as ours sends it.
struct SetAuthorization {
  std::string value;
  void operator()(websocket::request_type& request) const { request.set("authorization", value); }
};

// Resolve, TCP, TLS (SNI, host name checked) and the upgrade.
asio::awaitable<std::unique_ptr<Ws>> baseline_connect(Bench& bench, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const std::string host = "localhost";
  const std::string service = std::to_string(port);
  tcp::resolver resolver(ex);
  const auto addresses = co_await resolver.async_resolve(host, service, asio::use_awaitable);
  auto ws = std::make_unique<Ws>(ex, *bench.baseline_tls);
  co_await beast::get_lowest_layer(*ws).async_connect(addresses, asio::use_awaitable);
  SSL* native = ws->next_layer().native_handle();
  if (SSL_set_tlsext_host_name(native, host.c_str()) != 1 ||
      SSL_set1_host(native, host.c_str()) != 1)
    throw std::runtime_error("the baseline cannot set the server name");
  co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
  ws->set_option(
      websocket::stream_base::decorator(SetAuthorization{std::string("Bearer ") + kCredential}));
  co_await ws->async_handshake(host + ":" + service, kTarget, asio::use_awaitable);
  ws->text(true);
  co_return ws;
}

// Sends the hello and reads one message, which must be the ready frame.
asio::awaitable<void> baseline_hello(Bench& bench, Ws& ws) {
  co_await ws.async_write(asio::buffer(bench.hello_text), asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  const json answer = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  if (!answer.is_object() || answer.value("op", "") != "ready")
    throw std::runtime_error("the baseline's echo was not the ready frame");
}

// The baseline's dial: connect, upgrade and one echo (hello -> ready).
asio::awaitable<Clock::duration> dial_baseline(Bench& bench) {
  const auto started = Clock::now();
  auto ws = co_await baseline_connect(bench, bench.platform->port());
  co_await baseline_hello(bench, *ws);
  const auto elapsed = Clock::now() - started;
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
  co_return elapsed;
}

// Reads until the platform closes the connection.
asio::awaitable<void> baseline_drain(Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) co_return;
    if (ec) throw boost::system::system_error(ec, "the baseline's read failed");
    buffer.consume(n);
  }
}

// The bare echo of requests: each one answered with the same bytes ours
// gave, its id spliced in, until the platform closes.
asio::awaitable<void> baseline_requests(Bench& bench) {
  auto ws = co_await baseline_connect(bench, bench.load->port());
  co_await baseline_hello(bench, *ws);
  beast::flat_buffer buffer;
  std::string answer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) co_return;
    if (ec) throw boost::system::system_error(ec, "the baseline's read failed");
    const auto data = buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const std::size_t at = text.find("\"id\":");
    if (at == std::string_view::npos) throw std::runtime_error("a request without an id");
    const std::size_t end = text.find_first_of(",}", at + 5);
    answer.assign(bench.response_prefix);
    answer.append(text.substr(at + 5, end - at - 5));
    answer.append(bench.response_suffix);
    buffer.consume(n);
    co_await ws->async_write(asio::buffer(answer), asio::use_awaitable);
  }
}

// The bare writer of the event frames, one after the other.
asio::awaitable<void> baseline_events(Bench& bench) {
  auto ws = co_await baseline_connect(bench, bench.load->port());
  co_await baseline_hello(bench, *ws);
  for (const std::string& frame : bench.event_frames)
    co_await ws->async_write(asio::buffer(frame), asio::use_awaitable);
  co_await baseline_drain(*ws);
}

// The baseline under one load.
asio::awaitable<json> load_baseline(Bench& bench, json command) {
  auto ex = co_await asio::this_coro::executor;
  bench.load->command(command);
  const bool requests = command["cmd"] == "requests";
  auto task = radu::rt::TaskHandle::spawn(
      ex, requests ? baseline_requests(bench) : baseline_events(bench), "the baseline failed");
  json report = co_await report_then_join(*bench.load, task, command["cmd"].get<std::string>());
  co_return report;
}

// ---- measuring ----------------------------------------------------------------

// Waits (on the blocking pool) until the fake has seen the close of the
// connection just made, so that the next dial finds it idle.
asio::awaitable<void> await_closed(Bench& bench) {
  const std::size_t id = ++bench.connections;
  radu::fakes::FakePlatform* platform = bench.platform;
  auto wait = [platform, id] {
    return platform
        ->wait_for(
            [id](const json& e) {
              return e.value("event", "") == "close" && e.value("connection", std::size_t{0}) == id;
            },
            20s)
        .has_value();
  };
  if (!co_await radu::rt::run_blocking(std::move(wait)))
    throw std::runtime_error("the fake platform did not see connection " + std::to_string(id) +
                             " close");
}

struct Figures {
  std::vector<double> dial_ours, dial_baseline;          // milliseconds
  std::vector<double> requests_ours, requests_baseline;  // round trips per second
  std::vector<double> events_ours, events_baseline;      // events per second
  json requests_sample, events_frames_ours;              // what ours sent, to compare
};

asio::awaitable<void> measure_dials(Bench& bench, Figures& figures) {
  const Options& o = bench.options;
  for (std::size_t i = 0; i < o.warm_up + o.dials; ++i) {
    const bool counted = i >= o.warm_up;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        const auto elapsed = co_await dial_ours(bench);
        co_await await_closed(bench);
        if (counted) figures.dial_ours.push_back(millis(elapsed));
      } else {
        const auto elapsed = co_await dial_baseline(bench);
        co_await await_closed(bench);
        if (counted) figures.dial_baseline.push_back(millis(elapsed));
      }
    }
  }
}

// Checks a load's report and answers its rate (units per second).
double rate_of(const json& report, std::size_t units, const char* who) {
  if (!report.value("faults", json::array()).empty())
    throw std::runtime_error(std::string(who) + ": " + report["faults"].dump());
  const double ms = report.at("ms").get<double>();
  return static_cast<double>(units) / (ms / 1000.0);
}

asio::awaitable<void> measure_requests(Bench& bench, Figures& figures) {
  const Options& o = bench.options;
  const std::string path = std::string("/v1/sessions/") + kViewSession;
  for (std::size_t round = 0; round <= o.rounds; ++round) {
    const std::size_t count = round == 0 ? std::min<std::size_t>(o.requests, 2000) : o.requests;
    const json command = {
        {"cmd", "requests"}, {"count", count}, {"in_flight", o.in_flight}, {"path", path}};
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        const json report = co_await load_ours(bench, bench.view_manager, command);
        const double rate = rate_of(report, count, "our answers");
        if (round == 0) figures.requests_sample = report.value("sample", json());
        else figures.requests_ours.push_back(rate);
      } else {
        const json report = co_await load_baseline(bench, command);
        const double rate = rate_of(report, count, "the echo's answers");
        if (round > 0) figures.requests_baseline.push_back(rate);
      }
    }
  }
}

asio::awaitable<void> measure_events(Bench& bench, Figures& figures) {
  const Options& o = bench.options;
  const json command = {{"cmd", "events"}, {"session", kEventSession}, {"count", o.events}};
  for (std::size_t round = 0; round <= o.event_rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        const json report = co_await load_ours(bench, bench.event_manager, command);
        const double rate = rate_of(report, o.events, "our events");
        if (round == 0)
          figures.events_frames_ours = {{"frames", report["frames"]}, {"bytes", report["bytes"]}};
        else figures.events_ours.push_back(rate);
      } else {
        const json report = co_await load_baseline(bench, command);
        const double rate = rate_of(report, o.events, "the baseline's events");
        if (round > 0) figures.events_baseline.push_back(rate);
      }
    }
  }
}

asio::awaitable<void> measure(Bench& bench, Figures& figures) {
  co_await measure_dials(bench, figures);
  co_await measure_requests(bench, figures);
  co_await measure_events(bench, figures);
}

// ---- set-up -------------------------------------------------------------------

std::shared_ptr<agent::Session> make_session(const std::string& id) {
  agent::SessionInit init;
  init.id = id;
  init.cwd = "/";
  init.created_at = "2026-01-02T03:04:05.678Z";
  init.permission_mode = "default";
  return std::make_shared<agent::Session>(std::move(init));
}

json bench_event(std::size_t i) {
  return json{
      {"content", json::array({{{"text", "event " + std::to_string(i)}, {"type", "text"}}})},
      {"message_id", "m" + std::to_string(i)},
      {"type", "agent.message"}};
}

// The sessions, the baseline's view answer and its event frames.
asio::awaitable<void> prepare(Bench& bench, const radu::agent::AgentConfig& config) {
  bench.view_manager = agent::SessionManager::create(config);
  bench.view_manager->insert_session(make_session(kViewSession));
  bench.event_manager = agent::SessionManager::create(config);
  auto events = make_session(kEventSession);
  bench.event_manager->insert_session(events);
  {
    std::vector<json> batch;
    for (std::size_t i = 1; i <= bench.options.events; ++i) batch.push_back(bench_event(i));
    std::lock_guard guard(events->lock);
    agent::append_events(*events, events->state, std::move(batch));
  }

  // The view answer as the session API gives it, with a placeholder id.
  const std::string path = std::string("/v1/sessions/") + kViewSession;
  agent::RouteRequest request{agent::match_route("GET", path), agent::RouteBody(), std::nullopt};
  agent::RouteReply reply = co_await agent::dispatch(bench.view_manager, std::move(request));
  if (reply.status != 200)
    throw std::runtime_error("the view request answered " + std::to_string(reply.status));
  const std::string text =
      tunnel::frame_text(tunnel::response_frame(json(0), reply.status, std::move(reply.body)));
  const std::string marker = "\"id\":0,";
  const std::size_t at = text.rfind(marker);
  if (at == std::string::npos) throw std::runtime_error("unexpected answer " + text);
  bench.response_prefix = text.substr(0, at + 5);
  bench.response_suffix = text.substr(at + 6);

  auto retained = agent::replay_after(*events, std::nullopt);
  if (!retained || retained->size() != bench.options.events)
    throw std::runtime_error("the event session does not hold its events");
  for (std::size_t at = 0; at < retained->size(); at += kBatch) {
    const std::size_t n = std::min(kBatch, retained->size() - at);
    const std::span<const agent::SequencedEvent> batch(retained->data() + at, n);
    bench.event_frames.push_back(tunnel::events_frame_text(kEventSession, batch, false));
    bench.event_frame_bytes += bench.event_frames.back().size();
  }
}

asio::awaitable<void> run_all(Bench& bench, const radu::agent::AgentConfig& config,
                              Figures& figures) {
  co_await prepare(bench, config);
  co_await measure(bench, figures);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Bench bench;
    bench.options = parse(argc, argv);
    const Options& o = bench.options;
    const std::string ca = radu::fakes::TestCa::instance().ca_pem_path();
    // Read once, when our client's TLS context is built on the first dial.
    ::setenv("TANDOR_RADU_TEST_ROOT_CA", ca.c_str(), 1);

    radu::fakes::FakePlatform platform;
    bench::ScratchDir dir("radu-tunnel-bench-");
    LoadPlatform load(o.platform_script, dir.path.string());
    radu::agent::AgentConfig config;
    config.dirs = {"/"};
    bench.platform = &platform;
    bench.load = &load;
    bench.manager = agent::SessionManager::create(config);
    bench.status_file = (dir.path / "status.json").string();
    bench.hello_text = tunnel::frame_text(tunnel::hello_frame(bench.manager->config()));

    // Built once, as ours is: TLS 1.2 or newer, the peer checked against the
    // test CA.
    ssl::context baseline_tls(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(baseline_tls.native_handle(), TLS1_2_VERSION);
    baseline_tls.set_verify_mode(ssl::verify_peer);
    baseline_tls.load_verify_file(ca);
    bench.baseline_tls = &baseline_tls;

    auto runtime = radu::rt::Runtime::create();
    if (!runtime) throw std::runtime_error(runtime.error().render());
    Figures f;
    runtime->run(run_all(bench, config, f));

    const double dial = median(f.dial_ours), dial_base = median(f.dial_baseline);
    std::printf(
        "tunnel dial-to-ready median %.2f ms (p90 %.2f) | Beast wss connect + one echo median "
        "%.2f ms (p90 %.2f) | ratio %.2f\n",
        dial, p90(f.dial_ours), dial_base, p90(f.dial_baseline), dial / dial_base);
    const double rtt = median(f.requests_ours), rtt_base = median(f.requests_baseline);
    std::printf(
        "tunnel ma.request->ma.response %.0f/s (session view, %zu in flight) | bare wss echo of "
        "the same frames %.0f/s | ratio %.2f\n",
        rtt, o.in_flight, rtt_base, rtt / rtt_base);
    const double events = median(f.events_ours), events_base = median(f.events_baseline);
    std::printf(
        "tunnel events pumped %.0f/s (%zu retained) | bare wss writer of the same frames %.0f/s "
        "| ratio %.2f\n",
        events, o.events, events_base, events / events_base);

    // The figures compare like with like only when ours sent what the
    // baseline sends.
    const std::string expected_answer = bench.response_prefix + "1" + bench.response_suffix;
    const json sample = f.requests_sample;
    if (sample.is_string()) {
      json got = json::parse(sample.get<std::string>(), nullptr, false);
      json want = json::parse(expected_answer);
      if (got.is_object()) got["id"] = 1;
      if (got != want)
        std::fprintf(stderr, "tunnel_bench: note: our answer %s differs from the echo's %s\n",
                     sample.get<std::string>().c_str(), expected_answer.c_str());
    }
    if (f.events_frames_ours.value("bytes", std::size_t{0}) != bench.event_frame_bytes ||
        f.events_frames_ours.value("frames", std::size_t{0}) != bench.event_frames.size())
      std::fprintf(
          stderr, "tunnel_bench: note: our pump sent %s, the baseline %zu frames of %zu bytes\n",
          f.events_frames_ours.dump().c_str(), bench.event_frames.size(), bench.event_frame_bytes);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_bench: %s\n", e.what());
    return 1;
  }
}
