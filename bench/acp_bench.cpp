// Measures the ACP wire and the session reader, each figure beside a
// baseline measured in the same run:
//
//   acp_bench --fake <fake_acp.mjs> [--runtime node] [--requests 20000]
//             [--updates 200000] [--rounds 3] [--in-flight 8]
//
// Round trips: `--requests` requests through acp_request to the fake adapter,
// which answers its echo method at once, beside the same request lines
// written to `cat` over two pipes and read back line by line on the same
// runtime. Once with one request at a time (a turn's prompt), once with
// `--in-flight` requests outstanding (clients each sending one at a time to
// the fake; a window of that many unanswered lines to cat). Prints round
// trips per second and the p50/p99 of one round trip. As a reference, not a
// baseline: a bare node echo (read a line, JSON.parse, JSON.stringify, write)
// over the same pipes, the least a node adapter costs per line.
//
// Updates: `--updates` session/update lines (message chunks, ten per
// message, so every tenth line also makes an event) fed through a pipe into
// the session reader of a session built by hand, with one receiver draining
// the live channel; beside the strict JSON reader alone over the same lines.
// Each side runs `--rounds` times, alternating, and the median is printed.
//
// Nothing is asserted about speed; exits 1 when an answer is missing or
// wrong.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/config.hpp"
#include "agent/session/manager.hpp"
#include "agent/translate.hpp"
#include "base/gcc_warnings.hpp"
#include "base/json_read.hpp"
#include "bench_util.hpp"
#include "rt/process.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bench::Clock;
using nlohmann::json;
using radu::agent::AcpConnection;

struct Options {
  std::string fake;
  std::string runtime = "node";  // searched in PATH unless absolute
  std::size_t requests = 20000, updates = 200000, rounds = 3, in_flight = 8;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--fake", &o.fake},
                      {"--runtime", &o.runtime},
                      {"--requests", &o.requests},
                      {"--updates", &o.updates},
                      {"--rounds", &o.rounds},
                      {"--in-flight", &o.in_flight}});
  if (o.fake.empty()) throw std::runtime_error("--fake is required");
  if (o.requests < 100 || o.updates == 0 || o.rounds == 0 || o.in_flight == 0 ||
      o.in_flight > o.requests / 10)
    throw std::runtime_error(
        "--requests must be at least 100, --in-flight at most a tenth of it, the other counts "
        "positive");
  return o;
}

struct Figures {
  double per_second = 0, p50_us = 0, p99_us = 0;
  double cpu_us = 0;  // this thread's CPU time (user and system) per round trip
};

// CPU time of the calling thread (the runtime's one thread) so far, in
// microseconds: what this process spends per round trip, apart from the
// time it waits for the other side.
double thread_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

Figures figures(std::vector<double> micros, double seconds, double cpu_us) {
  Figures f;
  f.cpu_us = cpu_us / static_cast<double>(micros.size());
  f.per_second = static_cast<double>(micros.size()) / seconds;
  f.p50_us = bench::percentile(micros, 0.5);
  f.p99_us = bench::percentile(std::move(micros), 0.99);
  return f;
}

json request_frame(std::uint64_t id) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "bench/echo"}, {"params", {{"n", id}}}};
}

// One client of the round trips: `count` requests one after the other.
asio::awaitable<bool> fake_client(std::shared_ptr<AcpConnection> connection, std::size_t first,
                                  std::size_t count, std::vector<double>& micros) {
  for (std::size_t i = first; i < first + count; ++i) {
    const auto sent = Clock::now();
    json params = {{"n", i}};
    radu::agent::AcpReply reply = co_await radu::agent::acp_request(
        connection, "bench/echo", std::move(params), std::nullopt);
    if (!reply) throw std::runtime_error("the fake answered an error: " + reply.error());
    micros.push_back(bench::micros_since(sent));
  }
  co_return true;
}

// acp_request to the fake adapter: `in_flight` clients, each sending its
// share of the requests one at a time.
asio::awaitable<Figures> fake_round_trips(const Options& o, const fs::path& dir,
                                          std::size_t in_flight) {
  auto ex = co_await asio::this_coro::executor;
  radu::agent::AgentConfig config;
  config.adapter = fs::canonical(o.fake).string();
  config.adapter_runtime = bench::find_program(o.runtime);
  auto handles = radu::agent::spawn_adapter(ex, config, dir.string());
  if (!handles) throw std::runtime_error("cannot start the fake: " + handles.error().render());
  auto connection = std::make_shared<AcpConnection>(std::move(handles->writer));
  asio::co_spawn(ex, radu::agent::plain_reader_task(std::move(handles->output), connection),
                 asio::detached);
  // The first answer also waits for the fake's start-up: not measured.
  json params = {{"n", 0}};
  if (!co_await radu::agent::acp_request(connection, "bench/echo", std::move(params), std::nullopt))
    throw std::runtime_error("the fake did not answer");
  std::vector<double> micros;
  micros.reserve(o.requests);
  const std::size_t share = o.requests / in_flight;
  radu::rt::TaskSet<bool> clients(ex);
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_us();
  for (std::size_t c = 0; c < in_flight; ++c)
    clients.spawn(fake_client(connection, 1 + c * share, share, micros));
  while (auto ended = co_await clients.next())
    if (ended->error) std::rethrow_exception(ended->error);
  const double seconds = bench::seconds_since(start);
  const double cpu = thread_cpu_us() - cpu_start;
  if (micros.size() != share * in_flight) throw std::runtime_error("a client failed");
  // Releasing the child handle kills the fake.
  co_return figures(std::move(micros), seconds, cpu);
}

// A pipe baseline: the child echoes each line it reads with one line.
struct EchoChild {
  pid_t pid = -1;
  asio::posix::stream_descriptor in, out;
};

EchoChild start_echo(asio::any_io_executor ex, std::string program, std::vector<std::string> argv) {
  radu::rt::SpawnOptions spawn;
  spawn.program = std::move(program);
  spawn.argv = std::move(argv);
  spawn.stdin_mode = radu::rt::Stdio::pipe();
  spawn.stdout_mode = radu::rt::Stdio::pipe();
  auto child = radu::rt::spawn_process(spawn);
  if (!child)
    throw std::runtime_error("cannot start " + spawn.program + ": " + child.error().render());
  return EchoChild{child->pid, asio::posix::stream_descriptor(ex, child->stdin_pipe.release()),
                   asio::posix::stream_descriptor(ex, child->stdout_pipe.release())};
}

// Writes the request lines, at most `in_flight` ahead of the lines read
// back; each read line releases one more. With one in flight this is write,
// read, write, read.
asio::awaitable<void> echo_writer(asio::posix::stream_descriptor& in, std::size_t requests,
                                  std::size_t in_flight, radu::rt::Queue<bool>& credits,
                                  std::vector<Clock::time_point>& sent) {
  for (std::size_t i = 0; i < requests; ++i) {
    if (i >= in_flight && !co_await credits.pop()) co_return;
    std::string line = radu::agent::frame_text(request_frame(i + 1)) + "\n";
    sent[i] = Clock::now();
    co_await asio::async_write(in, asio::buffer(line), asio::use_awaitable);
  }
}

// Reads the answers back, one line each, and releases one more request per
// line read.
asio::awaitable<void> echo_reader(asio::posix::stream_descriptor& out, asio::streambuf& buffer,
                                  std::size_t requests, bool same_line,
                                  radu::rt::Queue<bool>& credits,
                                  const std::vector<Clock::time_point>& sent,
                                  std::vector<double>& micros) {
  for (std::size_t i = 0; i < requests; ++i) {
    std::size_t n = co_await asio::async_read_until(out, buffer, '\n', asio::use_awaitable);
    if (same_line && n != radu::agent::frame_text(request_frame(i + 1)).size() + 1)
      throw std::runtime_error("the child echoed another line");
    buffer.consume(n);
    micros.push_back(bench::micros_since(sent[i]));
    credits.push(true);
  }
}

// The same request lines through an echoing child over two pipes, at most
// `in_flight` unanswered; with `same_line` each answer must be the request
// line itself (cat).
asio::awaitable<Figures> pipe_round_trips(const Options& o, std::string program,
                                          std::vector<std::string> argv, bool same_line,
                                          std::size_t in_flight) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  EchoChild child = start_echo(ex, std::move(program), std::move(argv));
  asio::streambuf buffer;
  // The first echo also waits for the child's start-up: not measured.
  std::string first = radu::agent::frame_text(request_frame(0)) + "\n";
  co_await asio::async_write(child.in, asio::buffer(first), asio::use_awaitable);
  buffer.consume(co_await asio::async_read_until(child.out, buffer, '\n', asio::use_awaitable));

  std::vector<Clock::time_point> sent(o.requests);
  std::vector<double> micros;
  micros.reserve(o.requests);
  radu::rt::Queue<bool> credits;
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_us();
  co_await (echo_writer(child.in, o.requests, in_flight, credits, sent) &&
            echo_reader(child.out, buffer, o.requests, same_line, credits, sent, micros));
  const double seconds = bench::seconds_since(start);
  const double cpu = thread_cpu_us() - cpu_start;
  child.in.close();
  child.out.close();
  int status = 0;
  waitpid(child.pid, &status, 0);
  co_return figures(std::move(micros), seconds, cpu);
}

// The least a node adapter does per request: read a line, JSON.parse,
// JSON.stringify an answer, write it. A reference for the fake's share of a
// round trip, not a baseline.
constexpr const char* kNodeEcho = R"(
const fs = require('fs');
let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
  for (let nl; (nl = pending.indexOf(10)) >= 0;) {
    const message = JSON.parse(pending.subarray(0, nl).toString('utf8'));
    pending = pending.subarray(nl + 1);
    fs.writeSync(1, JSON.stringify({ id: message.id, jsonrpc: '2.0', result: {} }) + '\n');
  }
});
)";

RADU_FALSE_RESTRICT_WARNING_OFF
std::vector<std::string> update_lines(std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    json update = {{"content", {{"text", "chunk " + std::to_string(i) + " "}, {"type", "text"}}},
                   {"messageId", "m" + std::to_string(i / 10)},
                   {"sessionUpdate", "agent_message_chunk"}};
    json frame = {{"jsonrpc", "2.0"},
                  {"method", "session/update"},
                  {"params", {{"sessionId", "s"}, {"update", std::move(update)}}}};
    lines.push_back(frame.dump());
  }
  return lines;
}
RADU_FALSE_RESTRICT_WARNING_ON

asio::awaitable<void> drain_live(radu::rt::Broadcast<radu::agent::LiveText>::Receiver receiver,
                                 std::size_t& received) {
  for (;;) {
    auto item = co_await receiver.receive();
    if (std::holds_alternative<radu::rt::Closed>(item)) co_return;
    if (std::holds_alternative<radu::agent::LiveText>(item)) ++received;
  }
}

// The lines through reader_task of a session with no adapter behind it; the
// writer thread feeds the pipe and closes it, which ends the reader.
asio::awaitable<double> reader_updates_per_second(const std::vector<std::string>& lines) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<radu::agent::Session>(radu::agent::SessionInit{
      .id = "sesn_00000000000000000000",
      .cwd = "/",
      .system = "",
      .created_at = radu::agent::utc_timestamp(),
      .ledger_root = std::nullopt,
      .permission_mode = "default",
  });
  session->set_agent_session_id("s");
  radu::rt::Queue<std::string> queue;  // the adapter's stdin: nothing is written to it here
  session->acp = std::make_shared<AcpConnection>(queue.sender());
  std::size_t live = 0;
  asio::co_spawn(ex, drain_live(session->live.subscribe(), live), asio::detached);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::thread writer([&lines, fd = fds[1]] { bench::write_lines_and_close(fd, lines); });
  const auto start = Clock::now();
  radu::agent::AdapterOutput output(asio::posix::stream_descriptor(ex, fds[0]));
  co_await radu::agent::reader_task(session, std::move(output));
  const double seconds = bench::seconds_since(start);
  writer.join();
  if (live == 0) throw std::runtime_error("the live receiver got nothing");
  std::lock_guard guard(session->lock);
  if (session->state.events.next_seq() < lines.size() / 10) {
    throw std::runtime_error("the reader made fewer message events than messages");
  }
  co_return static_cast<double>(lines.size()) / seconds;
}

double strict_reader_per_second(const std::vector<std::string>& lines) {
  const auto start = Clock::now();
  std::size_t objects = 0;
  for (const auto& line : lines) {
    auto value = radu::json::read(line);
    if (value && value->is_object()) ++objects;
  }
  const double seconds = bench::seconds_since(start);
  if (objects != lines.size()) throw std::runtime_error("the strict reader refused a line");
  return static_cast<double>(lines.size()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    auto runtime = radu::rt::Runtime::create();
    if (!runtime) throw std::runtime_error(runtime.error().render());
    // The fake adapter's working directory, removed at the end.
    const bench::ScratchDir dir("acp-bench-");
    auto pick = [](std::vector<Figures> v) {
      std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.per_second < b.per_second; });
      return v[v.size() / 2];
    };
    const std::string node = bench::find_program(o.runtime);
    const std::vector<std::string> node_echo{node, "-e", kNodeEcho};
    for (std::size_t in_flight : {std::size_t{1}, o.in_flight}) {
      std::vector<Figures> fake, cat, bare;
      for (std::size_t r = 0; r < o.rounds; ++r) {
        fake.push_back(runtime->run(fake_round_trips(o, dir.path, in_flight)));
        cat.push_back(runtime->run(pipe_round_trips(o, "/bin/cat", {}, true, in_flight)));
        bare.push_back(runtime->run(pipe_round_trips(o, node, node_echo, false, in_flight)));
      }
      const Figures f = pick(fake), c = pick(cat), b = pick(bare);
      std::printf("acp round trips/s %.0f | cat over two pipes %.0f | ratio %.2f (%zu in flight)\n",
                  f.per_second, c.per_second, f.per_second / c.per_second, in_flight);
      std::printf(
          "acp round trip p50 %.1f us p99 %.1f us | cat p50 %.1f us p99 %.1f us (%zu in flight)\n",
          f.p50_us, f.p99_us, c.p50_us, c.p99_us, in_flight);
      std::printf(
          "this process's CPU per round trip: acp %.1f us | cat over two pipes %.1f us (%zu in "
          "flight)\n",
          f.cpu_us, c.cpu_us, in_flight);
      std::printf(
          "reference: bare node echo round trips/s %.0f | cat %.0f | ratio %.2f; acp | bare node "
          "echo ratio %.2f (%zu in flight)\n",
          b.per_second, c.per_second, b.per_second / c.per_second, f.per_second / b.per_second,
          in_flight);
      std::fflush(stdout);
    }

    const auto lines = update_lines(o.updates);
    std::vector<double> reader, strict;
    for (std::size_t r = 0; r < o.rounds; ++r) {
      reader.push_back(runtime->run(reader_updates_per_second(lines)));
      strict.push_back(strict_reader_per_second(lines));
    }
    const double u = bench::median(reader), s = bench::median(strict);
    std::printf(
        "session reader updates/s %.0f (live receiver on) | strict reader alone %.0f | "
        "ratio %.2f\n",
        u, s, u / s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "acp_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
