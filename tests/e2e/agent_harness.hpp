// Helpers for the end-to-end tests of the agent commands: a temporary setup
// for `agent serve` with the fake adapter (tests/fakes/fake_acp.mjs), a
// running `agent serve` read from its listening line, requests to it over a
// bare socket or through curl, and the records the fake and the service
// leave behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace radu::e2e {

// The fake adapter's entry script.
extern const std::string kFakeAdapter;

// `path` with every link resolved; `path` itself when that fails.
std::string real_path(const std::string& path);

// A temporary setup for `agent serve`: one registered directory (`work`,
// canonical) whose subdirectories are the sessions' working directories,
// each with its own fake script; a home without a plugin registry; a token
// file (the bearer "tok" unless told otherwise); the fake run through a
// runtime script that can be taken away. Other files of a test go beside
// them (`path`).
class AgentHome {
 public:
  explicit AgentHome(const std::string& token_text = "tok\n");

  // A file or directory name in the setup's own directory.
  std::string path(std::string_view name) const { return dir_ / name; }
  std::string work() const { return real_path(dir_ / "work"); }
  std::string runtime() const { return dir_ / "node-runtime"; }
  std::string token_file() const { return dir_ / "token"; }
  // A session directory under `work` with the fake's script.
  std::string session_dir(const std::string& name,
                          const nlohmann::json& script = nlohmann::json::object()) const;
  // `agent serve` on `listen` with the bearer read from `token_file` (the
  // setup's one by default), this setup's directory and adapter.
  std::vector<std::string> serve_on(const std::string& listen) const;
  std::vector<std::string> serve_on(const std::string& listen, const std::string& token_file) const;
  // `agent serve` on 127.0.0.1:0 with the setup's token, then `extra`.
  std::vector<std::string> serve_args(const std::vector<std::string>& extra = {}) const;
  // HOME set to the setup's empty home.
  EnvChanges env() const;

 private:
  TempDir dir_;
};

// One HTTP answer: its status and body.
struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json value() const { return nlohmann::json::parse(body, nullptr, false); }
  // "<status> <accepted list>" or "<status> <error type>: <message>".
  std::string text() const;
};

// A connection to `port` on the loopback address; -1 when it is refused.
// With `receive_buffer`, its receive buffer is set to about that many bytes
// before it connects, so that the window it offers stays that small.
int connect_loopback(int port, int receive_buffer = 0);

// The final answer among the bytes an HTTP/1.1 client read to the end: its
// status and its body (chunks decoded), and how many interim (1xx) answers
// came before it; status 0 when none reads.
struct HttpAnswer {
  int interim = 0;
  Reply reply;
};
HttpAnswer read_answer(std::string bytes);

// One request on a fresh loopback connection to `port` with the bearer
// "tok", read to the end (a chunked body decoded); status 0 when the
// exchange failed.
Reply http(int port, const std::string& method, const std::string& path,
           const std::string& body = "");

// A running `agent serve` (or a program that becomes it, such as a shell
// that execs it), its standard output read up to the listening line and its
// standard error kept as its log. At the end it gets SIGTERM, so that the
// service stops its adapters, and SIGKILL when it has not ended after a
// generous wait; unless it ended before.
class Served {
 public:
  explicit Served(const std::vector<std::string>& args, const EnvChanges& env = {},
                  const std::string& program = RADU_BINARY);
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  pid_t pid() const { return pid_; }
  // The first line of standard output, with its newline.
  const std::string& line() const { return line_; }
  // The address of the listening line; "" when there is none.
  const std::string& address() const { return address_; }
  // The port of that address; 0 when there is none.
  int port() const { return port_; }
  std::string url(std::string_view path) const { return "http://" + address_ + std::string(path); }
  std::string log() const;
  // The log's JSON lines whose message is `message`.
  std::vector<nlohmann::json> log_lines(const std::string& message) const;

  // Ends the process at once with SIGKILL.
  void kill();
  // Waits for the process to end; its wait status.
  int wait();

  // Session calls over `http`.
  Reply create(const nlohmann::json& body) const;
  // The session's event page; empty when it is not a page.
  std::vector<nlohmann::json> events(const std::string& id) const;
  Reply post(const std::string& id, const nlohmann::json& events) const;

 private:
  TempDir io_;
  pid_t pid_ = -1;
  std::string line_;
  std::string address_;
  int port_ = 0;
};

// curl with a bound on the whole transfer (and no URL globbing) and `args`.
RunResult curl(std::vector<std::string> args);

// One answer as curl reports it.
struct Answer {
  std::string status;   // the HTTP status code as curl prints it, "000" without one
  nlohmann::json body;  // discarded when not JSON
  int code() const { return std::stoi(status.empty() ? "0" : status); }
};

// One request to `served` through curl with the bearer "tok", a JSON body
// when one is given.
Answer call(const Served& served, const std::string& method, const std::string& path,
            const std::optional<nlohmann::json>& body = std::nullopt);

// The JSON objects among the lines of `text`, in order.
std::vector<nlohmann::json> json_lines(const std::string& text);

// The frames the fakes started in `dir` received, in order (each fake
// appends to the same record, received.jsonl).
std::vector<nlohmann::json> received_frames(const std::string& dir);

// The pids of live (not zombie) processes in process group `pgid`.
std::vector<pid_t> live_members(pid_t pgid);

}  // namespace radu::e2e
