// Helpers for end-to-end tests: run the built binary with arguments and an
// environment, start a daemon on a temporary machine home, and talk to its
// socket directly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace radu::e2e {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  nlohmann::json json() const;  // the stdout line parsed
};

using radu::test_support::TempDir;

// Environment changes for a child: a value sets, nullopt unsets.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `program` (the built binary by default) with args and waits for it.
RunResult run(const std::vector<std::string>& args, const EnvChanges& env = {},
              const std::string& program = RADU_BINARY, const std::string& stdin_text = "");

// Starts `program` with args and environment changes as `run` does, without
// waiting for it: standard input from /dev/null, standard output and error
// written to the files `out_path` and `err_path` (made anew). Throws when it
// cannot start.
pid_t spawn_to_files(const std::string& program, const std::vector<std::string>& args,
                     const EnvChanges& env, const std::string& out_path,
                     const std::string& err_path);

// A daemon (`serve`) on its own machine home, stopped with SIGINT at the end.
class Daemon {
 public:
  // Starts `program serve` (or `program args…` when args are given) with
  // TANDOR_HOME=<home> and waits for the socket.
  explicit Daemon(const std::string& home, const std::string& program = RADU_BINARY,
                  const EnvChanges& env = {}, const std::vector<std::string>& args = {"serve"});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& home() const { return home_; }
  std::string socket() const { return home_ + "/run/tandor-radu.sock"; }
  std::string tasks_dir() const { return home_ + "/tasks"; }
  // Runs the client binary against this daemon's home.
  RunResult client(const std::vector<std::string>& args, const EnvChanges& env = {}) const;
  // `task start --id <id> --command <command> --cwd <cwd>` and `extra`.
  RunResult start_task(const std::string& id, const std::string& command, const std::string& cwd,
                       const std::vector<std::string>& extra = {}) const;
  // Sends SIGINT and waits; returns the exit status.
  int stop();
  // What the daemon wrote to standard error so far.
  std::string log() const;

 private:
  std::string home_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Under AddressSanitizer a process keeps freed memory in a quarantine
// (256 MiB by default): `env` with a small one and early release, so that a
// child's resident memory stays about the program's own. Unchanged in other
// builds.
EnvChanges small_quarantine(EnvChanges env);

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 if unreadable.
long status_kib(pid_t pid, const std::string& field);

// Connects to a Unix socket; -1 on failure.
int connect_unix(const std::string& path);
using test_support::send_all;
// Reads until end of input or `timeout`.
std::string read_to_end(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// One request line and its answer over a fresh connection.
std::string request(const std::string& socket, const std::string& line);

// Polls `pred` every 20 ms until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

using test_support::read_file;
// Files laid out for the binary get `mode` (0644 unless said), whatever the umask.
inline void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  test_support::write_file(path, bytes, mode);
}

}  // namespace radu::e2e

#include <thread>

namespace radu::e2e {
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}
}  // namespace radu::e2e
