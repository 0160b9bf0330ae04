// Session start through `agent serve` (the built binary) with the fake ACP
// adapter: the time from POST /v1/sessions to the session's "ready" stage
// event (read from its server-sent event stream), beside the fake started
// directly and asked `initialize` and `session/new` over two pipes; and the
// service's resident memory per idle session (VmRSS with 16 live sessions
// minus VmRSS with none, over 16), beside one fake adapter's own VmRSS. The
// two starts alternate, one of each per session, so that both see the same
// machine. Plain POSIX; prints one line per figure and exits 0 whatever the
// numbers are.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using namespace std::chrono_literals;

struct Options {
  std::string binary;
  std::string fake;
  std::string runtime = "node";
  std::size_t sessions = 16;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--binary", &o.binary},
                      {"--fake", &o.fake},
                      {"--runtime", &o.runtime},
                      {"--sessions", &o.sessions}});
  if (o.binary.empty() || o.fake.empty())
    throw std::runtime_error(
        "usage: session_start_bench --binary <tandor-radu> --fake <fake_acp.mjs> "
        "[--runtime node] [--sessions 16]");
  return o;
}

using bench::find_program;
using bench::read_until;
using bench::vm_rss_kib;
using bench::write_file;

void write_all(int fd, const std::string& bytes) {
  if (!bench::write_all(fd, bytes))
    throw std::runtime_error(std::string("write: ") + std::strerror(errno));
}

std::string request_head(const std::string& method, const std::string& path, std::size_t length) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// The text of the first `"key":"<text>"` in `json`.
std::string string_field(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const std::size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  return json.substr(start, json.find('"', start) - start);
}

std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, (name + "=").c_str(), name.size() + 1) != 0) out.emplace_back(*e);
  out.push_back(name + "=" + value);
  return out;
}

// The environment the service gives its adapters, so that both starts run
// the fake alike: HOME, PATH, USER, LANG, TERM, SHELL, TMPDIR and LC_*
// (none whose name holds a secret's word), and MCP_TIMEOUT=60000. Node reads
// some variables at start-up (NODE_EXTRA_CA_CERTS costs it a CA bundle).
std::vector<std::string> adapter_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool listed = name == "HOME" || name == "PATH" || name == "USER" || name == "LANG" ||
                        name == "TERM" || name == "SHELL" || name == "TMPDIR" ||
                        name.rfind("LC_", 0) == 0;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool secret = upper.rfind("TANDOR_", 0) == 0;
    for (const char* word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL"})
      secret = secret || upper.find(word) != std::string::npos;
    if (listed && !secret) out.push_back(entry);
  }
  out.push_back("MCP_TIMEOUT=60000");
  return out;
}

// One `agent serve` on loopback, SIGTERMed at the end.
class Service {
 public:
  Service(const Options& o, const fs::path& dir) {
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "home");
    write_file(dir / "token", "tok\n");
    work_ = fs::canonical(dir / "work");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int err = ::open((dir / "service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> args = {
        o.binary,      "agent", "serve", "--listen",  "127.0.0.1:0", "--token-file",
        dir / "token", "--dir", work_,   "--adapter", o.fake,        "--adapter-runtime",
        o.runtime};
    const std::vector<std::string> env = environment_with("HOME", dir / "home");
    // Standard error goes to the log file.
    try {
      pid_ = bench::spawn({.argv = args, .env = &env, .in = null_in, .out = out[1], .err = err});
    } catch (...) {
      ::close(out[0]);
      ::close(out[1]);
      ::close(null_in);
      ::close(err);
      throw;
    }
    ::close(out[1]);
    ::close(null_in);
    ::close(err);
    const std::string line =
        read_until(out[0], [](const std::string& b) { return b.find('\n') != std::string::npos; });
    ::close(out[0]);
    const std::string address = string_field(line, "listening");
    if (address.empty()) throw std::runtime_error("agent serve did not start: " + line);
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  const fs::path& work() const { return work_; }

  // POST /v1/sessions for `cwd`, then the session's event stream until its
  // "ready" stage event: the time from the request to that event.
  double start_ms(const fs::path& cwd) const {
    const auto start = Clock::now();
    const std::string body = "{\"cwd\":\"" + cwd.string() + "\"}";
    int fd = bench::connect_loopback(static_cast<unsigned short>(port_), false);
    write_all(fd, request_head("POST", "/v1/sessions", body.size()) + body);
    const std::string reply = read_until(fd, [](const std::string&) { return false; });
    ::close(fd);
    if (reply.rfind("HTTP/1.1 201", 0) != 0) throw std::runtime_error("create: " + reply);
    const std::string id = string_field(reply.substr(reply.find("\r\n\r\n")), "id");
    fd = bench::connect_loopback(static_cast<unsigned short>(port_), false);
    write_all(fd, request_head("GET", "/v1/sessions/" + id + "/events/stream", 0));
    const std::string stream = read_until(fd, [](const std::string& b) {
      return b.find("\"stage\":\"ready\"") != std::string::npos ||
             b.find("session.status_terminated") != std::string::npos;
    });
    const auto end = Clock::now();
    ::close(fd);
    if (stream.find("\"stage\":\"ready\"") == std::string::npos)
      throw std::runtime_error("session " + id + " did not become ready: " + stream);
    return bench::millis(end - start);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  fs::path work_;
};

// The fake started directly in `cwd`, asked `initialize` then `session/new`
// over pipes. Answers the time to the second answer and the fake's VmRSS
// then; the fake is stopped before returning.
struct DirectStart {
  double ms;
  long rss_kib;
};

DirectStart direct_start(const std::string& node, const Options& o, const fs::path& cwd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto start = Clock::now();
  const std::vector<std::string> env = adapter_environment();
  const pid_t pid = bench::spawn({.argv = {node, o.fake},
                                  .env = &env,
                                  .in = in[0],
                                  .out = out[1],
                                  .cwd = cwd.c_str(),
                                  .default_signals = true});
  ::close(in[0]);
  ::close(out[1]);
  std::string seen;
  auto answer = [&](const std::string& id) {
    const std::string marker = "\"id\":" + id;
    seen += read_until(
        out[0], [&](const std::string& b) { return (seen + b).find(marker) != std::string::npos; });
    if (seen.find(marker) == std::string::npos) throw std::runtime_error("the fake did not answer");
  };
  write_all(
      in[1],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"protocolVersion":1}})"
      "\n");
  answer("1");
  write_all(in[1], R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" +
                       cwd.string() + R"(","mcpServers":[]}})" + "\n");
  answer("2");
  const auto end = Clock::now();
  const long rss = vm_rss_kib(pid);
  ::close(in[1]);
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  return {bench::millis(end - start), rss};
}

using bench::percentile;

}  // namespace

int main(int argc, char** argv) {
  try {
    ::signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    const std::string node = find_program(o.runtime);
    const bench::ScratchDir scratch("session-start-bench-");
    const fs::path& dir = scratch.path;
    fs::create_directories(dir / "direct");
    std::vector<double> service_ms, direct_ms;
    std::vector<double> fake_rss;
    long rss_none = 0, rss_live = 0;
    {
      Service service(o, dir / "service");
      // Let the fresh service settle before its resting size is read.
      std::this_thread::sleep_for(200ms);
      rss_none = vm_rss_kib(service.pid());
      for (std::size_t i = 0; i < o.sessions; ++i) {
        // Built by appending: g++ 12 misreads "s" + std::to_string(i) here
        // (a false -Wrestrict).
        const std::string name = std::string("s").append(std::to_string(i));
        const fs::path direct_dir = dir / "direct" / name;
        fs::create_directories(direct_dir);
        write_file(direct_dir / "fake_acp.json", "{}");
        const fs::path cwd = service.work() / name;
        fs::create_directories(cwd);
        write_file(cwd / "fake_acp.json", "{}");
        // Each goes first every other time.
        auto direct = [&] {
          const DirectStart d = direct_start(node, o, direct_dir);
          direct_ms.push_back(d.ms);
          fake_rss.push_back(static_cast<double>(d.rss_kib));
        };
        if (i % 2 == 0) direct();
        service_ms.push_back(service.start_ms(cwd));
        if (i % 2 == 1) direct();
      }
      // Every session is ready and idle now.
      std::this_thread::sleep_for(200ms);
      rss_live = vm_rss_kib(service.pid());
    }

    const double s50 = percentile(service_ms, 0.5), s99 = percentile(service_ms, 0.99);
    const double d50 = percentile(direct_ms, 0.5), d99 = percentile(direct_ms, 0.99);
    std::printf(
        "session start POST->ready p50 %.1f ms p99 %.1f ms | fake started directly "
        "(initialize + session/new over pipes) p50 %.1f ms p99 %.1f ms | ratio p50 %.2f "
        "(%zu sessions, one after the other)\n",
        s50, s99, d50, d99, s50 / d50, o.sessions);
    const double per_session =
        static_cast<double>(rss_live - rss_none) / static_cast<double>(o.sessions);
    const double fake = percentile(fake_rss, 0.5);
    std::printf(
        "agent serve memory per idle session %.0f KiB (VmRSS %ld KiB with %zu live - %ld KiB "
        "with none, / %zu) | one fake adapter VmRSS %.0f KiB | ratio %.3f\n",
        per_session, rss_live, o.sessions, rss_none, o.sessions, fake, per_session / fake);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_start_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
