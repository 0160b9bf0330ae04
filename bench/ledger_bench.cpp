// Measures the session ledger, each figure beside a baseline measured in the
// same run:
//
//   ledger_bench [--sessions 100] [--updates 100000] [--appends 20000]
//                [--samples 2000] [--busy 8] [--rounds 3]
//
// Restore: the `agent serve` endpoint in process, one keep-alive client.
// `--sessions` times, alternating, a POST /v1/sessions (the baseline) and
// the first GET /v1/sessions/<id> of a session that only the ledger holds
// (the lookup restores it). Both start an adapter the same way (a shell
// script that reads its standard input and answers nothing), so both pay one
// spawn; the medians of the request round trips are printed.
//
// Appends: events appended to a session whose agent session id is known,
// with the ledger on (a ledger root; every batch rewrites the file) beside
// the same session without a ledger root. Two ways:
//   - through the session reader: `--updates` session/update lines (each a
//     new session title, so one event per line) fed through a pipe into
//     reader_task, as an adapter that streams updates does;
//   - one batch per scheduler turn: `--appends` single events, the producer
//     yielding after each, as a producer handling one adapter message per
//     turn does.
// Each side runs `--rounds` times, alternating, and the median is printed.
//
// Delay to the reader: one event stream waits in next() on a session whose
// agent session id is known; the time from append_events returning to
// next() resuming with that event, over `--samples` events one at a time,
// with the ledger on and off (alternating, `--rounds` times each, the
// median of each percentile printed). Twice: on a quiet process, and while
// `--busy` other ledgered sessions each append an event every millisecond,
// so that the ledger's thread has other files to write.
//
// Prints one line per figure; nothing is asserted about speed. Exits 1 when
// a request fails or an append went missing.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/session/events.hpp"
#include "agent/http/front.hpp"
#include "agent/http/server.hpp"
#include "agent/ledger.hpp"
#include "agent/lifetime.hpp"
#include "agent/session/manager.hpp"
#include "agent/restore.hpp"
#include "agent/translate.hpp"
#include "base/log.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"

#include "agent_endpoint.hpp"
#include "bench_util.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using radu::agent::Session;
using radu::agent::SessionInit;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "bench-token";

struct Options {
  std::size_t sessions = 100, updates = 100000, appends = 20000, samples = 2000, busy = 8,
              rounds = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--sessions", &o.sessions},
                      {"--updates", &o.updates},
                      {"--appends", &o.appends},
                      {"--samples", &o.samples},
                      {"--busy", &o.busy},
                      {"--rounds", &o.rounds}});
  if (o.sessions < 10 || o.updates == 0 || o.appends == 0 || o.samples == 0 || o.rounds == 0)
    throw std::runtime_error("every count must be positive (--sessions at least 10)");
  return o;
}

// ---- restore beside creation ------------------------------------------------

// Reads one answer with a Content-Length body; answers its status code.
int read_answer(int fd, std::string& pending) {
  for (;;) {
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t at = pending.find("content-length: ");
      if (at == std::string::npos) at = pending.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) throw std::runtime_error("no content-length");
      const std::size_t total = head_end + 4 + std::stoul(pending.substr(at + 16));
      if (pending.size() >= total) {
        const int status = std::stoi(pending.substr(9, 3));
        pending.erase(0, total);
        return status;
      }
    }
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the endpoint closed the connection");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string request(std::string_view method, const std::string& path, const std::string& body) {
  std::string text = std::string(method) + " " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     std::string(kToken) + "\r\n";
  if (!body.empty())
    text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

struct LookupFigures {
  double restore_us = 0, create_us = 0;
};

// Runs `fn` on the endpoint's scheduler thread and waits for it.
template <class F>
void on_scheduler(const asio::any_io_executor& executor, F fn) {
  std::promise<void> done;
  asio::post(executor, [&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

LookupFigures lookups(const Options& o, const fs::path& dir) {
  const fs::path work = dir / "work";
  const fs::path state = dir / "state";
  fs::create_directories(work);
  const fs::path adapter = dir / "adapter.sh";
  std::ofstream(adapter) << "exec cat >/dev/null\n";

  radu::agent::AgentConfig config;
  config.dirs = {work.string()};
  config.adapter = adapter.string();
  config.adapter_runtime = "/bin/sh";
  config.ledger_root = state.string();
  config.max_live = config.max_total = 4 * o.sessions + 16;

  // Sessions that only the ledger holds, as a killed process leaves them.
  std::vector<std::string> ledgered;
  for (std::size_t i = 0; i < o.sessions; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "sesn_%020zx", i + 1);
    ledgered.emplace_back(id);
    const radu::agent::LedgerEntry entry{.id = id,
                                         .acp_session_id = "acp-" + std::to_string(i),
                                         .cwd = work.string(),
                                         .mode = "default",
                                         .system = "be brief",
                                         .next_seq = 40,
                                         .created_at = radu::agent::utc_timestamp()};
    const std::string path = radu::agent::ledger_path(state.string(), id);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << radu::agent::encode_ledger_entry(entry);
  }

  // Serves until the process ends, as in `agent serve`: never destroyed.
  auto created = radu::rt::Runtime::create();
  if (!created) throw std::runtime_error(created.error().render());
  auto* runtime = new radu::rt::Runtime(std::move(*created));
  const asio::any_io_executor executor = runtime->executor();
  radu::agent::AgentCollaborators collaborators;
  collaborators.ledger_writer = &radu::agent::write_ledger;
  auto manager = radu::agent::SessionManager::create(
      config, radu::agent::ledger_restore_hook(executor), {}, std::move(collaborators));
  auto endpoint = std::make_shared<radu::agent::http::EndpointState>();
  endpoint->token = std::make_shared<const std::string>(kToken);
  endpoint->manager = manager;
  std::promise<unsigned short> bound;
  auto bound_port = bound.get_future();
  std::thread server([runtime, endpoint, &bound] {
    try {
      runtime->run(bench::serve_loopback(endpoint, bound));
    } catch (const std::exception&) {
      // cancelled at exit
    }
  });
  server.detach();  // serves until the process ends
  const unsigned short port = bound_port.get();

  const std::string create_body = json{{"cwd", work.string()}}.dump();
  std::vector<double> restore, create;
  int fd = bench::connect_loopback(port, true);
  std::string pending;
  auto timed = [&](const std::string& bytes, int expected) {
    const auto start = Clock::now();
    bench::send_all(fd, bytes);
    const int status = read_answer(fd, pending);
    const double us = bench::micros_since(start);
    if (status != expected)
      throw std::runtime_error("status " + std::to_string(status) + " for " +
                               bytes.substr(0, bytes.find('\r')));
    return us;
  };
  for (std::size_t i = 0; i < o.sessions; ++i) {
    create.push_back(timed(request("POST", "/v1/sessions", create_body), 201));
    restore.push_back(timed(request("GET", "/v1/sessions/" + ledgered[i], ""), 200));
  }
  ::close(fd);
  // Every adapter and its group stopped before the next figures.
  on_scheduler(executor, [] { radu::agent::stop_all_sessions(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return {bench::median(restore), bench::median(create)};
}

// ---- appends with and without the ledger -----------------------------------

constexpr const char* kAppendSession = "sesn_0123456789abcdef0123";

std::shared_ptr<Session> append_session(const std::optional<std::string>& ledger_root,
                                        std::uint64_t retained,
                                        const std::string& id = kAppendSession) {
  auto session = std::make_shared<Session>(SessionInit{
      .id = id,
      .cwd = "/",
      .system = "be brief",
      .created_at = radu::agent::utc_timestamp(),
      .ledger_root = ledger_root,
      .permission_mode = "default",
      .retained_events = retained,
      .ledger_writer = &radu::agent::write_ledger,
  });
  session->set_agent_session_id("acp-session");
  return session;
}

std::vector<std::string> title_lines(std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    json frame = {
        {"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params",
         {{"sessionId", "acp-session"},
          {"update",
           {{"sessionUpdate", "session_info_update"}, {"title", "title " + std::to_string(i)}}}}}};
    lines.push_back(frame.dump());
  }
  return lines;
}

std::uint64_t appended(Session& session) {
  std::lock_guard guard(session.lock);
  return session.state.events.next_seq() - 1;
}

// The lines through reader_task; the writer thread feeds the pipe and
// closes it, which ends the reader. Events appended per second.
asio::awaitable<double> reader_appends(const std::vector<std::string>& lines,
                                       std::optional<std::string> ledger_root) {
  auto ex = co_await asio::this_coro::executor;
  auto session = append_session(ledger_root, 10000);
  radu::rt::Queue<std::string> queue;  // the adapter's stdin: nothing is written to it here
  session->acp = std::make_shared<radu::agent::AcpConnection>(queue.sender());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::thread writer([&lines, fd = fds[1]] { bench::write_lines_and_close(fd, lines); });
  const auto start = Clock::now();
  radu::agent::AdapterOutput output(asio::posix::stream_descriptor(ex, fds[0]));
  co_await radu::agent::reader_task(session, std::move(output));
  const double seconds = bench::seconds_since(start);
  writer.join();
  // The end of the adapter's output ends the session with events of its own.
  if (appended(*session) < lines.size())
    throw std::runtime_error("the reader appended " + std::to_string(appended(*session)) +
                             " events for " + std::to_string(lines.size()) + " lines");
  co_return static_cast<double>(lines.size()) / seconds;
}

// Single events, one batch per scheduler turn. Events appended per second.
asio::awaitable<double> turn_appends(std::size_t count, std::optional<std::string> ledger_root) {
  auto ex = co_await asio::this_coro::executor;
  auto session = append_session(ledger_root, 10000);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::lock_guard guard(session->lock);
      std::vector<json> batch;
      batch.push_back(
          json{{"title", "title " + std::to_string(i)}, {"type", "session.title_updated"}});
      radu::agent::append_events(*session, session->state, std::move(batch));
    }
    co_await asio::post(ex, asio::use_awaitable);
  }
  const double seconds = bench::seconds_since(start);
  if (appended(*session) != count) throw std::runtime_error("an append went missing");
  co_return static_cast<double>(count) / seconds;
}

struct AppendFigures {
  double reader_on = 0, reader_off = 0, turn_on = 0, turn_off = 0;
};

AppendFigures appends(const Options& o, const fs::path& dir) {
  const std::string root = (dir / "append-state").string();
  auto runtime = radu::rt::Runtime::create();
  if (!runtime) throw std::runtime_error(runtime.error().render());
  const auto lines = title_lines(o.updates);
  std::vector<double> reader_on, reader_off, turn_on, turn_off;
  for (std::size_t round = 0; round < o.rounds; ++round) {
    reader_off.push_back(runtime->run(reader_appends(lines, std::nullopt)));
    reader_on.push_back(runtime->run(reader_appends(lines, root)));
    turn_off.push_back(runtime->run(turn_appends(o.appends, std::nullopt)));
    turn_on.push_back(runtime->run(turn_appends(o.appends, root)));
  }
  // Every write reached the file.
  radu::agent::flush_ledger();
  const std::string path = radu::agent::ledger_path(root, kAppendSession);
  std::ifstream in(path);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto entry = radu::agent::decode_ledger_entry(bytes);
  if (!entry || entry->next_seq != o.appends + 1)
    throw std::runtime_error("the ledger does not hold the last batch: " + bytes);
  return {bench::median(reader_on), bench::median(reader_off), bench::median(turn_on),
          bench::median(turn_off)};
}

// ---- an event's delay to its reader ---------------------------------------

struct Delays {
  double p50 = 0, p99 = 0;
};

// Shared by the reader and the appending coroutine. The appender sleeps on
// `arrived` until the reader cancels it: a coroutine that polled instead
// would keep the scheduler thread busy, and the ledger's thread, woken on
// the same CPU, would wait for the end of its time slice (milliseconds)
// rather than for an idle scheduler, as it does in a running server.
struct Probe {
  explicit Probe(const asio::any_io_executor& ex) : arrived(ex) {}
  Clock::time_point sent;
  std::vector<double> micros;
  std::string failure;
  bool done = false;
  asio::steady_timer arrived;
};

asio::awaitable<void> delay_reader(radu::agent::EventStream stream, std::size_t count,
                                   Probe& probe) {
  for (std::size_t i = 0; i < count; ++i) {
    auto item = co_await stream.next();
    const double micros = bench::micros_since(probe.sent);
    if (!item || !*item) {
      probe.failure = "the stream ended or failed";
      break;
    }
    probe.micros.push_back(micros);
    probe.arrived.cancel();
  }
  probe.done = true;
  probe.arrived.cancel();
}

// One title event into `session`, under its lock, as producers append.
void append_title(Session& session, std::size_t n) {
  std::lock_guard guard(session.lock);
  std::vector<json> batch;
  batch.push_back(json{{"title", "title " + std::to_string(n)}, {"type", "session.title_updated"}});
  radu::agent::append_events(session, session.state, std::move(batch));
}

// Appends an event to `session` every millisecond until `stop` is set.
asio::awaitable<void> busy_appender(std::shared_ptr<Session> session, const bool& stop,
                                    std::size_t& running) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (std::size_t n = 0; !stop; ++n) {
    append_title(*session, n);
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  --running;
}

// The first samples warm the caches, the allocator and the ledger's file,
// and are left out.
constexpr std::size_t kWarmUp = 200;

asio::awaitable<Delays> reader_delays(std::size_t samples, std::size_t busy,
                                      std::optional<std::string> ledger_root) {
  auto ex = co_await asio::this_coro::executor;
  bool stop = false;
  std::size_t running = busy;
  for (std::size_t i = 0; i < busy; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "sesn_busy%015zx", i);
    asio::co_spawn(ex, busy_appender(append_session(ledger_root, 10000, id), stop, running),
                   asio::detached);
  }
  auto session = append_session(ledger_root, 10000);
  auto stream = radu::agent::open_event_stream(session, std::nullopt);
  if (!stream) throw std::runtime_error("cannot open a stream: " + stream.error().message);
  const std::size_t total = kWarmUp + samples;
  Probe probe(ex);
  probe.micros.reserve(total);
  asio::co_spawn(ex, delay_reader(std::move(*stream), total, probe), asio::detached);
  asio::steady_timer pause(ex);
  for (std::size_t i = 0; i < total && !probe.done; ++i) {
    // The reader is back in next() before each append, and a short pause
    // lets the ledger's thread finish what the last event started.
    while (session->newest_cursor.waiting() < 1 && !probe.done)
      co_await asio::post(ex, asio::use_awaitable);
    pause.expires_after(std::chrono::microseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    probe.arrived.expires_after(std::chrono::seconds(10));
    append_title(*session, i);
    probe.sent = Clock::now();
    while (probe.micros.size() <= i && !probe.done) {
      boost::system::error_code ignored;
      co_await probe.arrived.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (probe.micros.size() <= i && !probe.done && !ignored)
        throw std::runtime_error("no event reached the reader within 10 s");
    }
  }
  stop = true;
  while (running > 0) co_await asio::post(ex, asio::use_awaitable);
  if (!probe.failure.empty()) throw std::runtime_error(probe.failure);
  if (probe.micros.size() != total) throw std::runtime_error("the stream missed events");
  std::vector<double> kept(probe.micros.begin() + kWarmUp, probe.micros.end());
  co_return Delays{bench::percentile(kept, 0.5), bench::percentile(kept, 0.99)};
}

struct DelayFigures {
  Delays quiet_on, quiet_off, busy_on, busy_off;
};

DelayFigures delays(const Options& o, const fs::path& dir) {
  const std::string root = (dir / "delay-state").string();
  auto runtime = radu::rt::Runtime::create();
  if (!runtime) throw std::runtime_error(runtime.error().render());
  std::vector<Delays> quiet_on, quiet_off, busy_on, busy_off;
  for (std::size_t round = 0; round < o.rounds; ++round) {
    quiet_off.push_back(runtime->run(reader_delays(o.samples, 0, std::nullopt)));
    quiet_on.push_back(runtime->run(reader_delays(o.samples, 0, root)));
    busy_off.push_back(runtime->run(reader_delays(o.samples, o.busy, std::nullopt)));
    busy_on.push_back(runtime->run(reader_delays(o.samples, o.busy, root)));
  }
  auto medians = [](const std::vector<Delays>& runs) {
    std::vector<double> p50, p99;
    for (const Delays& d : runs) {
      p50.push_back(d.p50);
      p99.push_back(d.p99);
    }
    return Delays{bench::median(p50), bench::median(p99)};
  };
  radu::agent::flush_ledger();
  return {medians(quiet_on), medians(quiet_off), medians(busy_on), medians(busy_off)};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The sessions' start and stop lines are not part of the figures.
    radu::log::set_sink([](std::string_view) {});
    const Options o = parse(argc, argv);
    AppendFigures a;
    DelayFigures d;
    LookupFigures l;
    {
      bench::ScratchDir scratch("ledger-bench-");
      a = appends(o, scratch.path);
      d = delays(o, scratch.path);
      l = lookups(o, scratch.path);
    }
    std::printf(
        "appends/s through the session reader, ledger on %.0f | ledger off %.0f | ratio %.2f\n",
        a.reader_on, a.reader_off, a.reader_on / a.reader_off);
    std::printf("appends/s one batch per turn, ledger on %.0f | ledger off %.0f | ratio %.2f\n",
                a.turn_on, a.turn_off, a.turn_on / a.turn_off);
    auto print_delays = [](const char* what, const Delays& on, const Delays& off) {
      std::printf(
          "append-to-reader delay %s, ledger on p50/p99 %.0f / %.0f us | ledger off %.0f / %.0f "
          "us | p99 grows by %.0f us\n",
          what, on.p50, on.p99, off.p50, off.p99, on.p99 - off.p99);
    };
    print_delays("quiet", d.quiet_on, d.quiet_off);
    char busy[64];
    std::snprintf(busy, sizeof busy, "beside %zu busy sessions", o.busy);
    print_delays(busy, d.busy_on, d.busy_off);
    std::printf(
        "first lookup of a ledgered session (restore) median %.0f us | POST /v1/sessions median "
        "%.0f us | ratio %.2f\n",
        l.restore_us, l.create_us, l.restore_us / l.create_us);
    std::fflush(stdout);
    std::_Exit(0);  // the endpoint's thread still runs
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ledger_bench: %s\n", e.what());
    std::_Exit(1);
  }
  return 0;
}
