/*
 * Test harness for driving the `agent serve` binary end to end. AgentHome lays out a scratch tree
 * (token file, a `node` runtime shim, a work directory holding one scripted directory per session)
 * and builds the server's arguments and HOME. Served spawns the binary with stdout and stderr
 * going to files and learns its port from the first stdout line. Tests then call create, post and
 * events over raw loopback HTTP/1.1 (or curl through `call`). They read back what the fake adapter
 * recorded in `received.jsonl`, and can check a process group's live members through `/proc`.
 */
#include "e2e/agent_harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "support/chunked.hpp"

namespace radu::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kFakeAdapter = std::string(RADU_SOURCE_DIR) + "/tests/fakes/fake_acp.mjs";

// `realpath` with a null buffer allocates the result; when resolution fails, the path is returned
// unchanged, and `free(nullptr)` does nothing.
std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  ::free(resolved);
  return out;
}

// `work` is the `--dir` the server serves and `home` becomes HOME. The runtime is a mode-0755
// shell script that runs node on whatever the server passes it, so the `.mjs` adapter can be
// launched as a program.
AgentHome::AgentHome(const std::string& token_text) {
  ::mkdir((dir_ / "work").c_str(), 0700);
  ::mkdir((dir_ / "home").c_str(), 0700);
  write_file(token_file(), token_text);
  write_file(runtime(), "#!/bin/sh\nexec node \"$@\"\n", 0755);
}

// The returned directory is used both as the session's `cwd` and as the place to read the frames
// the fake recorded. The script goes in `fake_acp.json` beside it.
std::string AgentHome::session_dir(const std::string& name, const json& script) const {
  const std::string dir = work() + "/" + name;
  ::mkdir(dir.c_str(), 0700);
  write_file(dir + "/fake_acp.json", script.dump());
  return dir;
}

std::vector<std::string> AgentHome::serve_on(const std::string& listen) const {
  return serve_on(listen, token_file());
}

std::vector<std::string> AgentHome::serve_on(const std::string& listen,
                                             const std::string& token_file) const {
  return {"agent", "serve", "--listen",  listen,       "--token-file",      token_file,
          "--dir", work(),  "--adapter", kFakeAdapter, "--adapter-runtime", runtime()};
}

std::vector<std::string> AgentHome::serve_args(const std::vector<std::string>& extra) const {
  // Port 0 lets the kernel choose a free port; Served learns the real one from the server's
  // `listening` line.
  std::vector<std::string> all = serve_on("127.0.0.1:0");
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

EnvChanges AgentHome::env() const { return {{"HOME", dir_ / "home"}}; }

// Reduces a reply to one comparable line. For example, status 200 with `{"accepted":[7]}` gives
// "200 [7]", and a 409 error object gives "409 conflict_error: <message>". Anything else gives the
// status and the raw body.
std::string Reply::text() const {
  const json v = value();
  if (v.is_object() && v.contains("accepted"))
    return std::to_string(status) + " " + v["accepted"].dump();
  if (v.is_object() && v.contains("error"))
    return std::to_string(status) + " " + v["error"].value("type", "") + ": " +
           v["error"].value("message", "");
  return std::to_string(status) + " " + body;
}

int connect_loopback(int port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_RCVBUF is set before `connect` so it applies from the handshake on; zero or negative leaves
  // the kernel default.
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Interim 1xx answers are skipped and counted. If any head is incomplete, the default reply is
// returned. The status is the three bytes after "HTTP/1.1 ", so "HTTP/1.1 409 Conflict" gives 409.
// The head is lowercased only so the header search is case-blind; the body keeps its bytes.
HttpAnswer read_answer(std::string bytes) {
  HttpAnswer answer;
  while (bytes.starts_with("HTTP/1.1 1")) {
    ++answer.interim;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    bytes.erase(0, end + 4);
  }
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return answer;
  answer.reply.status = std::stoi(bytes.substr(9, 3));
  std::string head = bytes.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.reply.body = bytes.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos)
    answer.reply.body = test_support::decode_chunked(answer.reply.body);
  return answer;
}

Reply http(int port, const std::string& method, const std::string& path, const std::string& body) {
  const int fd = connect_loopback(port);
  if (fd < 0) return Reply{};
  // `Connection: close` makes the server end the stream, which is what lets `read_to_end` return
  // before its 60 s limit.
  const std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send_all(fd, request);
  const std::string answer = read_to_end(fd, 60s);
  ::close(fd);
  return read_answer(answer).reply;
}

Served::Served(const std::vector<std::string>& args, const EnvChanges& env,
               const std::string& program) {
  const std::string out = io_ / "out";
  // If spawning throws, pid_ and port_ keep their initial values and the destructor skips the
  // kill.
  try {
    pid_ = spawn_to_files(program, args, env, out, io_ / "err");
  } catch (const std::exception&) {
    // No process: every address stays empty and the test says so.
    return;
  }
  eventually([&] { return read_file(out).find('\n') != std::string::npos; }, 30s);
  line_ = read_file(out);
  const json line = json::parse(line_, nullptr, false);
  if (line.is_object() && line.contains("listening")) {
    address_ = line["listening"];
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
  }
}

Served::~Served() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  // SIGTERM first for a clean shutdown, polling without blocking for up to 20 s. Then SIGKILL and
  // a blocking wait, so no zombie is left behind.
  if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::string Served::log() const { return read_file(io_ / "err"); }

// Stderr is read as one JSON object per line, and a line is kept when its `fields.message` matches
// exactly.
std::vector<json> Served::log_lines(const std::string& message) const {
  std::vector<json> out;
  for (json& line : json_lines(log()))
    if (line["fields"].value("message", "") == message) out.push_back(std::move(line));
  return out;
}

void Served::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  // Clearing pid_ keeps the destructor from signalling a process that has already been reaped.
  pid_ = -1;
}

// Blocks until the server exits by itself and returns the raw wait status for the
// WIFEXITED/WEXITSTATUS macros.
int Served::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

Reply Served::create(const json& body) const {
  return http(port_, "POST", "/v1/sessions", body.dump());
}

std::vector<json> Served::events(const std::string& id) const {
  const Reply r = http(port_, "GET", "/v1/sessions/" + id + "/events");
  const json page = r.value();
  // A failed request or a malformed page yields an empty list rather than throwing. Only the page
  // returned without `after` is read.
  if (r.status != 200 || !page.is_object() || !page["data"].is_array()) return {};
  return page["data"].get<std::vector<json>>();
}

Reply Served::post(const std::string& id, const json& events) const {
  return http(port_, "POST", "/v1/sessions/" + id + "/events", json{{"events", events}}.dump());
}

RunResult curl(std::vector<std::string> args) {
  // `-g` stops curl from treating brackets and braces in URLs as globs, and `--max-time` bounds a
  // hung request at 20 s.
  args.insert(args.begin(), {"-sS", "-g", "--max-time", "20"});
  return run(args, {}, "/usr/bin/curl");
}

Answer call(const Served& served, const std::string& method, const std::string& path,
            const std::optional<json>& body) {
  TempDir scratch;
  const std::string out = scratch / "body";
  // The body goes to a scratch file and `-w` prints only the status code to stdout. The Answer
  // pairs the two, and the body is a discarded JSON value when it doesn't parse.
  std::vector<std::string> args = {"-o", out,    "-w", "%{http_code}",
                                   "-X", method, "-H", "Authorization: Bearer tok"};
  if (body) {
    args.insert(args.end(),
                {"-H", "Content-Type: application/json", "--data-binary", body->dump()});
  }
  args.push_back(served.url(path));
  RunResult r = curl(args);
  return Answer{r.out, json::parse(read_file(out), nullptr, false)};
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Blank lines, a half-written last line and any non-object value are skipped, so a file still
    // being appended to can be read at any time.
    json line = json::parse(text.substr(start, end - start), nullptr, false);
    if (line.is_object()) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

std::vector<json> received_frames(const std::string& dir) {
  return json_lines(read_file(dir + "/received.jsonl"));
}

std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file("/proc/" + name + "/stat");
    // Parsing starts after the last ") " because the command name in parentheses may itself
    // contain spaces or parentheses. The fields that follow are state, parent pid and process
    // group.
    const std::size_t paren = stat.rfind(") ");
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // Zombies are excluded, since they have exited and only await reaping.
    if (pgrp == pgid && state != 'Z') out.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return out;
}

}  // namespace radu::e2e
