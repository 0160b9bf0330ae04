#include "daemon/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "daemon/task_files.hpp"

namespace radu::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// Everything a launch needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct LaunchPlan {
  std::string cwd;
  std::string command;
  int out_fd = -1;  // <id>.log, append
  int err_fd = -1;  // <id>.log again (merge) or <id>.stderr (separate)
};

// Runs in the forked child: new process group, default signal dispositions,
// empty mask, standard streams, working directory, then exec. A failure is
// reported as (step, errno) over `report_fd` (close-on-exec, so a successful
// exec closes it without writing).
[[noreturn]] void exec_task(const LaunchPlan& plan, int report_fd) {
  auto report = [&](int step) {
    int msg[2] = {step, errno};
    (void)!::write(report_fd, msg, sizeof msg);
    ::_exit(127);
  };
  if (::setpgid(0, 0) != 0) report(0);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull < 0 || ::dup2(devnull, 0) < 0) report(1);
  if (::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.err_fd, 2) < 0) report(1);
  if (::chdir(plan.cwd.c_str()) != 0) report(2);
  // Everything above 2 but the report pipe goes: the task sees only its
  // standard streams.
  if (report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
  const char* argv[] = {"sh", "-c", plan.command.c_str(), nullptr};
  ::execv("/bin/sh", const_cast<char* const*>(argv));
  report(3);
  ::_exit(127);
}

Result<pid_t> launch(const LaunchPlan& plan) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail_errno();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return fail_os(err);
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    exec_task(plan, pipefd[1]);
  }
  ::close(pipefd[1]);
  int msg[2];
  ssize_t n;
  do n = ::read(pipefd[0], msg, sizeof msg);
  while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n != static_cast<ssize_t>(sizeof msg)) return pid;  // exec succeeded
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Error cause = Error::os(msg[1]);
  switch (msg[0]) {
    case 2: return fail(std::move(cause).context("cannot enter the working directory " + plan.cwd));
    case 3: return fail(std::move(cause).context("cannot execute /bin/sh"));
    default: return fail(std::move(cause).context("cannot prepare the task process"));
  }
}

Status write_launch_error(const std::string& tasks_dir, const std::string& id, const Error& error) {
  return files::write_atomic(task_file_path(tasks_dir, id, "launch-error"), error.render());
}

// Opens a task output file for appending (created 0600 when missing).
Result<int> open_output(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno();
  return fd;
}

struct Running {
  pid_t pid;
  std::optional<int> status;  // the leader's wait status once it ended
};

// Collects every child that has ended (the leader and any orphaned descendant
// that was handed to us as subreaper), noting the leader's status.
void reap(Running& task) {
  for (;;) {
    int status;
    pid_t got = ::waitpid(-1, &status, WNOHANG);
    if (got > 0) {
      if (got == task.pid && (WIFEXITED(status) || WIFSIGNALED(status))) task.status = status;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Waits up to `timeout` for a child to change state, or returns earlier.
void wait_a_little(int pidfd, std::chrono::milliseconds timeout) {
  if (pidfd >= 0) {
    struct pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
  } else {
    std::this_thread::sleep_for(timeout);
  }
}

ExitFact exit_fact_of(int status) {
  ExitFact fact;
  fact.ended_at = files::unix_time_ms();
  if (WIFEXITED(status)) {
    fact.code = WEXITSTATUS(status);
    fact.raw_code = WEXITSTATUS(status);
  } else {
    int sig = WTERMSIG(status);
    fact.signal = signal_name(sig);
    // The shell reports a death by signal as 128 + its number.
    if (128 + sig <= 255) fact.raw_code = 128 + sig;
  }
  return fact;
}

}  // namespace

std::string signal_name(int signo) {
  if (signo >= SIGRTMIN && signo <= SIGRTMAX) {
    int mid = (SIGRTMIN + SIGRTMAX) / 2;
    if (signo <= mid) return "RTMIN+" + std::to_string(signo - SIGRTMIN);
    return "RTMAX-" + std::to_string(SIGRTMAX - signo);
  }
  if (const char* abbrev = ::sigabbrev_np(signo)) return abbrev;
  return "SIG" + std::to_string(signo);
}

Status run_supervisor(const std::string& tasks_dir, const std::string& id) {
  // Orphaned descendants of the task become our children, so the whole group
  // can be reaped and its end observed.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto request_bytes = files::read_all(task_file_path(tasks_dir, id, "request"));
  auto request = request_bytes ? read_request_record(*request_bytes)
                               : Result<RequestRecord>(std::unexpected(request_bytes.error()));
  if (!request) {
    Error e = request.error().context("cannot read the task request");
    TRY(write_launch_error(tasks_dir, id, e));
    return fail(std::move(e));
  }

  LaunchPlan plan{request->cwd, request->command};
  auto out = open_output(task_file_path(tasks_dir, id, "log"));
  if (!out) {
    Error e = out.error().context("cannot open the task log");
    TRY(write_launch_error(tasks_dir, id, e));
    return fail(std::move(e));
  }
  plan.out_fd = *out;
  plan.err_fd = plan.out_fd;
  if (request->stderr_mode == cli::StderrMode::Separate) {
    auto err = open_output(task_file_path(tasks_dir, id, "stderr"));
    if (!err) {
      Error e = err.error().context("cannot open the task's standard error file");
      TRY(write_launch_error(tasks_dir, id, e));
      return fail(std::move(e));
    }
    plan.err_fd = *err;
  }

  auto launched = launch(plan);
  if (plan.err_fd != plan.out_fd) ::close(plan.err_fd);
  ::close(plan.out_fd);
  if (!launched) {
    TRY(write_launch_error(tasks_dir, id, launched.error()));
    return fail(launched.error());
  }
  Running task{*launched, std::nullopt};
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, task.pid, 0));

  // The task's identity: pid, its group, the kernel's start time and boot id.
  Metadata meta;
  meta.id = id;
  meta.pid = task.pid;
  meta.pgid = task.pid;
  meta.started_at = files::unix_time_ms();
  meta.max_lifetime_secs = request->max_lifetime_secs;
  meta.ring_session = request->ring_session;
  auto stat = read_proc_stat(task.pid);
  auto boot = read_boot_id();
  Status recorded = !stat   ? Status(std::unexpected(stat.error()))
                    : !boot ? Status(std::unexpected(boot.error()))
                            : Status{};
  if (recorded) {
    meta.start_time = stat->start_time;
    meta.boot_id = *boot;
    recorded = files::write_atomic(task_file_path(tasks_dir, id, "pgid"), std::to_string(task.pid) + "\n");
    if (recorded) recorded = files::write_atomic(task_file_path(tasks_dir, id, "meta"), encode_metadata(meta));
  }
  if (!recorded) {
    // Without its records nobody could find or stop the task: end it.
    ::kill(-task.pid, SIGKILL);
    Error e = recorded.error().context("cannot record the task process");
    (void)write_launch_error(tasks_dir, id, e);
    while (!task.status) {
      wait_a_little(pidfd, kStopPollInterval);
      reap(task);
    }
    return fail(std::move(e));
  }

  const std::string stop_path = task_file_path(tasks_dir, id, "stop");
  std::optional<StopRecord> stop;
  std::optional<Clock::time_point> kill_at;
  for (;;) {
    reap(task);
    if (!stop && files::exists(stop_path)) {
      auto bytes = files::read_all(stop_path);
      auto record = bytes ? read_stop_record(*bytes) : Result<StopRecord>(std::unexpected(bytes.error()));
      // A stop record that cannot be read still asks for the end; the
      // default grace applies.
      stop = record ? *record : StopRecord{2000, false};
      kill_at = Clock::now() + std::chrono::milliseconds(stop->grace_ms);
      ::kill(-task.pid, SIGTERM);
    }
    if (stop) {
      // A stopped task ends with its whole group, not just its leader.
      if (task.status && !group_alive(task.pid)) break;
      if (Clock::now() >= *kill_at) {
        ::kill(-task.pid, SIGKILL);
        kill_at = Clock::now() + std::chrono::hours(24 * 365);
      }
    } else if (task.status) {
      break;
    }
    // Once the leader is collected its pidfd stays readable; from then on the
    // wait is a plain pause.
    wait_a_little(task.status ? -1 : pidfd, kStopPollInterval);
  }
  if (pidfd >= 0) ::close(pidfd);

  ExitFact fact = exit_fact_of(*task.status);
  if (stop && stop->expired) TRY(files::write_atomic(task_file_path(tasks_dir, id, "expired"), "true\n"));
  TRY(files::write_atomic(task_file_path(tasks_dir, id, "exit"), encode_exit_fact(fact)));
  return {};
}

Status internal_supervisor_entry(const std::vector<std::string>& args) {
  if (args.size() < 3) return fail("missing internal directory");
  if (args.size() < 4) return fail("missing internal id");
  TRY(validate_task_id(args[3]));
  if (args[1] == "__leader")
    return fail("internal mode __leader is not used by this version; tasks run under __worker");
  return run_supervisor(args[2], args[3]);
}

}  // namespace radu::daemon
