#include "rt/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace radu::rt {

std::string ChildStatus::describe() const {
  if (kind == Kind::Exited) return "exited with code " + std::to_string(code);
  std::string s = "killed by signal " + std::to_string(signal);
  if (core_dumped) s += " (core dumped)";
  return s;
}

std::optional<ChildStatus> WaitEvent::final_status() const {
  switch (kind) {
    case Kind::Exited: return ChildStatus::exited(code);
    case Kind::Signaled: return ChildStatus::killed(signal, core_dumped);
    case Kind::Stopped:
    case Kind::Continued: return std::nullopt;
  }
  return std::nullopt;
}

WaitEvent decode_wait_status(int raw) {
  WaitEvent e;
  if (WIFEXITED(raw)) {
    e.kind = WaitEvent::Kind::Exited;
    e.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    e.kind = WaitEvent::Kind::Signaled;
    e.signal = WTERMSIG(raw);
    e.core_dumped = WCOREDUMP(raw);
  } else if (WIFSTOPPED(raw)) {
    e.kind = WaitEvent::Kind::Stopped;
    e.signal = WSTOPSIG(raw);
  } else if (WIFCONTINUED(raw)) {
    e.kind = WaitEvent::Kind::Continued;
  }
  return e;
}

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
  posix_spawnattr_t attr;
  bool live = false;
  ~SpawnAttr() {
    if (live) posix_spawnattr_destroy(&attr);
  }
};
struct FileActions {
  posix_spawn_file_actions_t actions;
  bool live = false;
  ~FileActions() {
    if (live) posix_spawn_file_actions_destroy(&actions);
  }
};

// A descriptor the child's stdio is copied from. Sources below 3 are first
// copied above 2 in the parent, so that the action for one standard
// descriptor cannot overwrite the source of another.
Result<int> stdio_source(int fd, int target, std::vector<UniqueFd>& temps) {
  if (fd < 0) return fail_os(EBADF);
  if (fd >= 3 || fd == target) return fd;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail_errno();
  temps.emplace_back(copy);
  return copy;
}

}  // namespace

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<Child> spawn_process(const SpawnOptions& options) {
  Child child;
  std::vector<UniqueFd> temps;  // the parent's copies of the child's ends; closed on return

  FileActions fa;
  if (int rc = posix_spawn_file_actions_init(&fa.actions); rc != 0) return fail_os(rc);
  fa.live = true;
  SpawnAttr sa;
  if (int rc = posix_spawnattr_init(&sa.attr); rc != 0) return fail_os(rc);
  sa.live = true;

  // Standard descriptors first: their sources must still be open when copied.
  const std::array<const Stdio*, 3> modes{&options.stdin_mode, &options.stdout_mode,
                                          &options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    const Stdio& mode = *modes[static_cast<std::size_t>(target)];
    int rc = 0;
    switch (mode.kind) {
      case Stdio::Kind::Inherit: break;
      case Stdio::Kind::Null:
        rc = posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::Pipe: {
        Pipe p = TRY(make_pipe());
        UniqueFd& child_end = target == 0 ? p.read : p.write;
        UniqueFd& parent_end = target == 0 ? p.write : p.read;
        const int fd = child_end.get();
        temps.push_back(std::move(child_end));
        const int source = TRY(stdio_source(fd, target, temps));
        rc = posix_spawn_file_actions_adddup2(&fa.actions, source, target);
        (target == 0   ? child.stdin_pipe
         : target == 1 ? child.stdout_pipe
                       : child.stderr_pipe) = std::move(parent_end);
        break;
      }
      case Stdio::Kind::Fd: {
        const int source = TRY(stdio_source(mode.fd, target, temps));
        // dup2(fd, fd) clears close-on-exec in the child.
        rc = posix_spawn_file_actions_adddup2(&fa.actions, source, target);
        break;
      }
    }
    if (rc != 0) return fail_os(rc);
  }

  // Kept descriptors: dup2 onto themselves clears close-on-exec in the child
  // only. Then every other descriptor above 2 is closed: those between the
  // kept ones one by one (a close of a descriptor that is not open is not an
  // error for posix_spawn), everything above the highest in one step.
  std::vector<int> keep;
  for (int fd : options.keep_fds) {
    if (fd < 0) return fail_os(EBADF);
    if (fd >= 3) keep.push_back(fd);
  }
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  int next = 3;
  for (int fd : keep) {
    for (; next < fd; ++next)
      if (int rc = posix_spawn_file_actions_addclose(&fa.actions, next); rc != 0)
        return fail_os(rc);
    if (int rc = posix_spawn_file_actions_adddup2(&fa.actions, fd, fd); rc != 0) return fail_os(rc);
    next = fd + 1;
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, next); rc != 0)
    return fail_os(rc);

  if (options.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd->c_str()); rc != 0)
      return fail_os(rc);
  }

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session)
    flags |= POSIX_SPAWN_SETSID;  // a session leader already leads its own group
  else if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  // Every signal back to its default, including the two real-time signals
  // glibc keeps for itself (32 and 33): sigfillset() leaves those out, and
  // glibc's posix_spawn then sets them to SIG_IGN in the child, which the
  // exec'd program would inherit. posix_spawn takes the set bit by bit.
  sigset_t all;
  sigset_t none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setflags(&sa.attr, flags); rc != 0) return fail_os(rc);
  if (int rc = posix_spawnattr_setsigdefault(&sa.attr, &all); rc != 0) return fail_os(rc);
  if (int rc = posix_spawnattr_setsigmask(&sa.attr, &none); rc != 0) return fail_os(rc);
  if (int rc = posix_spawnattr_setpgroup(&sa.attr, 0); rc != 0) return fail_os(rc);

  std::vector<std::string> argv_storage;
  const std::vector<std::string>* argv = &options.argv;
  if (argv->empty()) {
    argv_storage.push_back(options.program);
    argv = &argv_storage;
  }
  std::vector<char*> c_argv = c_strings(*argv);
  std::vector<char*> c_env;
  if (options.env) c_env = c_strings(*options.env);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, options.program.c_str(), &fa.actions, &sa.attr, c_argv.data(),
                             options.env ? c_env.data() : environ);
  if (rc != 0) return fail_os(rc);
  child.pid = pid;
  return child;
}

Result<UniqueFd> open_pidfd(pid_t pid) {
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fail_errno();
  return UniqueFd(fd);
}

}  // namespace radu::rt
