// Starting child processes with posix_spawn. Every child starts with default
// signal dispositions, an empty signal mask and no descriptors but its three
// standard ones and those named in keep_fds. Also: decoding wait statuses
// and opening pidfds. (Running a program to its end and collecting its
// output is rt/collect.hpp.)
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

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
Result<Child> spawn_process(const SpawnOptions& options);

// A pidfd for a child (close-on-exec). Fails with ESRCH once the child has
// been reaped.
Result<UniqueFd> open_pidfd(pid_t pid);

}  // namespace radu::rt
