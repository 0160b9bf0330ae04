// Measures the ACP wire and the session reader, each figure beside a
// baseline measured in the same run:
//
//   acp_bench --fake <fake_acp.mjs> [--runtime node] [--requests 20000]
//             [--updates 200000] [--rounds 3]
//
// Round trips: `--requests` requests, one at a time, through acp_request to
// the fake adapter (which answers at once), beside the same request lines
// written to `cat` over two pipes and read back line by line on the same
// runtime. Prints round trips per second and the p50/p99 of one round trip.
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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/config.hpp"
#include "agent/manager.hpp"
#include "agent/translate.hpp"
#include "base/json_read.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using radu::agent::AcpConnection;

struct Options {
  std::string fake;
  std::string runtime = "node";  // searched in PATH unless absolute
  std::size_t requests = 20000, updates = 200000, rounds = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value for " + key);
    const std::string value = argv[i + 1];
    if (key == "--fake") o.fake = value;
    else if (key == "--runtime") o.runtime = value;
    else if (key == "--requests") o.requests = std::stoul(value);
    else if (key == "--updates") o.updates = std::stoul(value);
    else if (key == "--rounds") o.rounds = std::stoul(value);
    else throw std::runtime_error("unknown option " + key);
  }
  if (o.fake.empty()) throw std::runtime_error("--fake is required");
  if (o.requests < 100 || o.updates == 0 || o.rounds == 0)
    throw std::runtime_error("--requests must be at least 100, the other counts positive");
  return o;
}

struct Figures {
  double per_second = 0, p50_us = 0, p99_us = 0;
};

Figures figures(std::vector<double> micros, double seconds) {
  Figures f;
  f.per_second = static_cast<double>(micros.size()) / seconds;
  std::sort(micros.begin(), micros.end());
  f.p50_us = micros[micros.size() / 2];
  f.p99_us = micros[micros.size() * 99 / 100];
  return f;
}

// The program as the agent commands take it: absolute, or found in PATH.
std::string find_program(const std::string& name) {
  if (name.starts_with('/')) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (candidate.is_absolute() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  throw std::runtime_error(name + " is not in PATH");
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

json request_frame(std::uint64_t id) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "bench/echo"}, {"params", {{"n", id}}}};
}

// acp_request to the fake adapter, one request at a time.
asio::awaitable<Figures> fake_round_trips(const Options& o, const fs::path& dir) {
  auto ex = co_await asio::this_coro::executor;
  radu::agent::AgentConfig config;
  config.adapter = fs::canonical(o.fake).string();
  config.adapter_runtime = find_program(o.runtime);
  auto handles = radu::agent::spawn_adapter(ex, config, dir.string());
  if (!handles) throw std::runtime_error("cannot start the fake: " + handles.error().render());
  auto connection = std::make_shared<AcpConnection>(std::move(handles->writer));
  asio::co_spawn(ex, radu::agent::plain_reader_task(std::move(handles->output), connection),
                 asio::detached);
  std::vector<double> micros;
  micros.reserve(o.requests);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < o.requests; ++i) {
    const auto sent = Clock::now();
    json params = {{"n", i}};
    radu::agent::AcpReply reply = co_await radu::agent::acp_request(
        connection, "bench/echo", std::move(params), std::nullopt);
    if (!reply) throw std::runtime_error("the fake answered an error: " + reply.error());
    micros.push_back(micros_since(sent));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Releasing the child handle kills the fake.
  co_return figures(std::move(micros), seconds);
}

// The same request lines through `cat`: written, then read back as a line.
asio::awaitable<Figures> cat_round_trips(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  radu::rt::SpawnOptions spawn;
  spawn.program = "/bin/cat";
  spawn.stdin_mode = radu::rt::Stdio::pipe();
  spawn.stdout_mode = radu::rt::Stdio::pipe();
  auto child = radu::rt::spawn_process(spawn);
  if (!child) throw std::runtime_error("cannot start cat: " + child.error().render());
  asio::posix::stream_descriptor in(ex, child->stdin_pipe.release());
  asio::posix::stream_descriptor out(ex, child->stdout_pipe.release());
  asio::streambuf buffer;
  std::vector<double> micros;
  micros.reserve(o.requests);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < o.requests; ++i) {
    const auto sent = Clock::now();
    std::string line = radu::agent::frame_text(request_frame(i + 1)) + "\n";
    co_await asio::async_write(in, asio::buffer(line), asio::use_awaitable);
    std::size_t n = co_await asio::async_read_until(out, buffer, '\n', asio::use_awaitable);
    if (n != line.size()) throw std::runtime_error("cat echoed another line");
    buffer.consume(n);
    micros.push_back(micros_since(sent));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  in.close();
  out.close();
  int status = 0;
  waitpid(child->pid, &status, 0);
  co_return figures(std::move(micros), seconds);
}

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
  std::thread writer([&lines, fd = fds[1]] {
    std::string block;
    for (const auto& line : lines) {
      block += line;
      block += '\n';
      if (block.size() >= 65536) {
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        block.clear();
      }
    }
    if (!block.empty()) (void)!write(fd, block.data(), block.size());
    close(fd);
  });
  const auto start = Clock::now();
  radu::agent::AdapterOutput output(asio::posix::stream_descriptor(ex, fds[0]));
  co_await radu::agent::reader_task(session, std::move(output));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  if (live == 0) throw std::runtime_error("the live receiver got nothing");
  std::lock_guard guard(session->lock);
  if (session->state.next_seq < lines.size() / 10) {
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
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (objects != lines.size()) throw std::runtime_error("the strict reader refused a line");
  return static_cast<double>(lines.size()) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    auto runtime = radu::rt::Runtime::create();
    if (!runtime) throw std::runtime_error(runtime.error().render());
    const fs::path dir = fs::temp_directory_path() / ("acp-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<Figures> fake, cat;
    for (std::size_t r = 0; r < o.rounds; ++r) {
      fake.push_back(runtime->run(fake_round_trips(o, dir)));
      cat.push_back(runtime->run(cat_round_trips(o)));
    }
    fs::remove_all(dir);
    auto pick = [](std::vector<Figures> v) {
      std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.per_second < b.per_second; });
      return v[v.size() / 2];
    };
    const Figures f = pick(fake), c = pick(cat);
    std::printf("acp round trips/s %.0f | cat over two pipes %.0f | ratio %.2f\n", f.per_second,
                c.per_second, f.per_second / c.per_second);
    std::printf("acp round trip p50 %.1f us p99 %.1f us | cat p50 %.1f us p99 %.1f us\n", f.p50_us,
                f.p99_us, c.p50_us, c.p99_us);

    const auto lines = update_lines(o.updates);
    std::vector<double> reader, strict;
    for (std::size_t r = 0; r < o.rounds; ++r) {
      reader.push_back(runtime->run(reader_updates_per_second(lines)));
      strict.push_back(strict_reader_per_second(lines));
    }
    const double u = median(reader), s = median(strict);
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
