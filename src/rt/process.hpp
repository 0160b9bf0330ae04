// Starting child processes with posix_spawn. Every child starts with default
// signal dispositions, an empty signal mask and no descriptors but its three
// standard ones and those named in keep_fds. Also: decoding wait statuses,
// pidfds, and run_collect(), a blocking helper that runs a program and
// collects its standard output under a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/fd.hpp"

namespace radu::rt {

// How a child ended.
struct ChildStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int code = 0;    // exit code, when Exited
  int signal = 0;  // signal number, when Signaled
  bool core_dumped = false;

  static ChildStatus exited(int code) { return {Kind::Exited, code, 0, false}; }
  static ChildStatus killed(int signal, bool core_dumped = false) {
    return {Kind::Signaled, 0, signal, core_dumped};
  }
  bool success() const { return kind == Kind::Exited && code == 0; }
  // "exited with code 3", "killed by signal 9", "killed by signal 11 (core dumped)".
  std::string describe() const;
  bool operator==(const ChildStatus&) const = default;
};

// One status reported by waitpid(), including the non-final ones.
struct WaitEvent {
  enum class Kind { Exited, Signaled, Stopped, Continued };
  Kind kind = Kind::Exited;
  int code = 0;    // exit code, when Exited
  int signal = 0;  // terminating or stopping signal
  bool core_dumped = false;
  // The final status, for Exited and Signaled.
  std::optional<ChildStatus> final_status() const;
};
WaitEvent decode_wait_status(int raw);

// Where one of the child's standard descriptors comes from.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // for Fd: the parent's descriptor to give the child

  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio null() { return {Kind::Null, -1}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct SpawnOptions {
  std::string program{};            // path executed; no PATH search
  std::vector<std::string> argv{};  // argv[0] may differ from program; empty: {program}
  std::optional<std::vector<std::string>> env{};  // "KEY=value" entries; nullopt: inherit
  // Working directory of the child. A relative `program` is resolved in it.
  std::optional<std::string> cwd{};
  bool new_session = false;        // setsid(): the child leads a new session and group
  bool new_process_group = false;  // setpgid(0, 0); implied by new_session
  Stdio stdin_mode = Stdio::inherit();
  Stdio stdout_mode = Stdio::inherit();
  Stdio stderr_mode = Stdio::inherit();
  // Descriptors (>= 3) the child keeps under the same numbers. They need no
  // change in the parent: they stay close-on-exec there.
  std::vector<int> keep_fds{};
};

// A started child. The parent's ends of the pipes requested with
// Stdio::pipe() are close-on-exec. Nothing here waits for or kills the
// child: in the daemon, hand the pid to the Reaper right away.
struct Child {
  pid_t pid = -1;
  UniqueFd stdin_pipe;   // write end, when stdin_mode is Pipe
  UniqueFd stdout_pipe;  // read end, when stdout_mode is Pipe
  UniqueFd stderr_pipe;  // read end, when stderr_mode is Pipe
};

// A null-terminated array of pointers into `items`, as exec and posix_spawn
// take it; valid while `items` lives unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& items);

// Starts the child. A failure to start (missing program, not executable,
// bad cwd, a keep_fds entry that is not open) is Error::os with the errno,
// e.g. "No such file or directory (os error 2)".
Result<Child> spawn(const SpawnOptions& options);

// A pidfd for a child (close-on-exec). Fails with ESRCH once the child has
// been reaped.
Result<UniqueFd> open_pidfd(pid_t pid);
// Sends a signal through a pidfd: never reaches a process that reused the pid.
Status signal_pidfd(int pidfd, int signal);

// Gives the final status of a child of this process; blocks. In the daemon
// this goes through Reaper::wait_blocking, elsewhere through wait_for_child.
using ChildWaiter = std::function<Result<ChildStatus>(pid_t)>;

struct Collected {
  ChildStatus status;
  std::string output;      // standard output, up to max_output bytes
  bool timed_out = false;  // the time limit passed and the child was killed
  bool truncated = false;  // more output came than max_output; the rest was read and dropped
};

inline constexpr std::size_t kDefaultMaxOutput = std::size_t{16} << 20;

// Runs a program to its end and collects its standard output (stdout_mode is
// replaced by a pipe). The pipe is drained while waiting, so a child that
// writes more than a pipe holds does not stall. When `timeout` passes, the
// child is killed with SIGKILL (its whole process group too when it leads
// one). Collection stops when the child exits, even if a grandchild keeps the
// pipe open; what is already in the pipe is still read. Blocking: run it on
// the blocking pool.
Result<Collected> run_collect(SpawnOptions options, std::chrono::steady_clock::duration timeout,
                              const ChildWaiter& wait_child,
                              std::size_t max_output = kDefaultMaxOutput);

}  // namespace radu::rt
