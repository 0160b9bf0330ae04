#include "rt/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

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

Result<Child> spawn(const SpawnOptions& options) {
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
  else if (options.new_process_group)
    flags |= POSIX_SPAWN_SETPGROUP;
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

Status signal_pidfd(int pidfd, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) < 0) return fail_errno();
  return {};
}

namespace {

// Reads what the pipe has now. Returns false at end of file.
Result<bool> read_available(int fd, Collected& out, std::size_t max_output) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = max_output - std::min(max_output, out.output.size());
      const std::size_t take = std::min(room, static_cast<std::size_t>(n));
      out.output.append(buf, take);
      if (take < static_cast<std::size_t>(n)) out.truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return fail_errno();
  }
}

}  // namespace

Result<Collected> run_collect(SpawnOptions options, std::chrono::steady_clock::duration timeout,
                              const ChildWaiter& wait_child, std::size_t max_output) {
  using clock = std::chrono::steady_clock;
  options.stdout_mode = Stdio::pipe();
  Child child = TRY(spawn(options));
  const bool leads_group = options.new_session || options.new_process_group;

  // Without a pidfd (the child already reaped by someone else, or an old
  // kernel) the end of output stands for the end of the child.
  UniqueFd pidfd;
  bool exited = false;
  if (auto p = open_pidfd(child.pid)) {
    pidfd = std::move(*p);
  } else if (p.error().is_os(ESRCH)) {
    exited = true;
  }

  Collected result;
  Status io;  // the first failure of reading or polling
  bool out_open = true;
  if (auto s = set_nonblocking(child.stdout_pipe.get()); !s) io = s;
  const auto deadline = clock::now() + timeout;

  auto kill_child = [&] {
    if (exited) return;
    // The child had not ended at the last poll of its pidfd, so its pid
    // (and the group it leads) still names it. The pidfd signal is exact;
    // the group signal relies on the pid not being reused within moments.
    if (leads_group) ::kill(-child.pid, SIGKILL);
    if (pidfd)
      (void)signal_pidfd(pidfd.get(), SIGKILL);
    else
      ::kill(child.pid, SIGKILL);
  };

  while (io && !exited && (out_open || pidfd)) {
    std::array<pollfd, 2> fds{};
    fds[0] = {out_open ? child.stdout_pipe.get() : -1, POLLIN, 0};
    fds[1] = {pidfd ? pidfd.get() : -1, POLLIN, 0};
    int wait_ms = -1;
    if (!result.timed_out) {
      const auto left = deadline - clock::now();
      if (left <= clock::duration::zero()) {
        result.timed_out = true;
        kill_child();
        if (!pidfd) break;  // nothing left to watch for the end; the waiter sees it
        continue;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
    }
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      io = fail_errno();
      break;
    }
    if (fds[0].revents != 0) {
      auto more = read_available(child.stdout_pipe.get(), result, max_output);
      if (!more) {
        io = fail(more.error());
        break;
      }
      out_open = *more;
    }
    if (fds[1].revents != 0) exited = true;
  }

  if (!io) {
    kill_child();
  } else if (out_open) {
    // The child is gone; take what it left in the pipe, without waiting for
    // descendants that may still hold the write end.
    if (auto more = read_available(child.stdout_pipe.get(), result, max_output); !more)
      io = fail(more.error());
  }

  auto status = wait_child(child.pid);
  if (!io) return fail(io.error());
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

}  // namespace radu::rt
