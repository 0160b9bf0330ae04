#include "task/supervisor.hpp"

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
#include "rt/fd.hpp"
#include "rt/process.hpp"
#include "rt/reaper.hpp"
#include "task/records.hpp"

namespace radu::task {
namespace {

using Steady = std::chrono::steady_clock;

// Everything a launch needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct LaunchPlan {
  std::string cwd;
  std::string command;
  rt::UniqueFd out;  // <id>.log, append
  rt::UniqueFd err;  // <id>.stderr (separate); empty when merged into the log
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
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull < 0 || ::dup2(devnull, 0) < 0) report(1);
  const int err_fd = plan.err ? plan.err.get() : plan.out.get();
  if (::dup2(plan.out.get(), 1) < 0 || ::dup2(err_fd, 2) < 0) report(1);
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
  rt::Pipe report = TRY(rt::make_pipe());
  pid_t pid = ::fork();
  if (pid < 0) return fail_errno();
  if (pid == 0) exec_task(plan, report.write.get());
  report.write.reset();
  int msg[2];
  ssize_t n;
  do n = ::read(report.read.get(), msg, sizeof msg);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof msg)) return pid;  // exec succeeded
  (void)rt::wait_for_child(pid);
  Error cause = Error::os(msg[1]);
  switch (msg[0]) {
    case 2: return fail(std::move(cause).context("cannot enter the working directory " + plan.cwd));
    case 3: return fail(std::move(cause).context("cannot execute /bin/sh"));
    default: return fail(std::move(cause).context("cannot prepare the task process"));
  }
}

Status write_launch_error(const std::string& tasks_dir, const std::string& id, const Error& error) {
  return files::write_atomic(task_file_path(tasks_dir, id, File::LaunchError), error.render());
}

// Opens a task output file for appending (created 0600 when missing).
Result<rt::UniqueFd> open_output(const std::string& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail_errno();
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
    struct pollfd p {
      pidfd, POLLIN, 0
    };
    ::poll(&p, 1, static_cast<int>(timeout.count()));
  } else {
    std::this_thread::sleep_for(timeout);
  }
}

ExitFact exit_fact_of(int status, const radu::Clock& clock) {
  ExitFact fact;
  fact.ended_at = clock.unix_time_ms();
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

Status run_supervisor(const std::string& tasks_dir, const std::string& id, const Timing& timing) {
  // Orphaned descendants of the task become our children, so the whole group
  // can be reaped and its end observed.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto request_bytes = files::read_all(task_file_path(tasks_dir, id, File::Request));
  auto request = request_bytes ? read_request_record(*request_bytes)
                               : Result<RequestRecord>(std::unexpected(request_bytes.error()));
  if (!request) {
    Error e = request.error().context("cannot read the task request");
    TRY(write_launch_error(tasks_dir, id, e));
    return fail(std::move(e));
  }

  LaunchPlan plan;
  plan.cwd = request->cwd;
  plan.command = request->command;
  auto out = open_output(task_file_path(tasks_dir, id, File::Log));
  if (!out) {
    Error e = out.error().context("cannot open the task log");
    TRY(write_launch_error(tasks_dir, id, e));
    return fail(std::move(e));
  }
  plan.out = std::move(*out);
  if (request->stderr_mode == cli::StderrMode::Separate) {
    auto err = open_output(task_file_path(tasks_dir, id, File::Stderr));
    if (!err) {
      Error e = err.error().context("cannot open the task's standard error file");
      TRY(write_launch_error(tasks_dir, id, e));
      return fail(std::move(e));
    }
    plan.err = std::move(*err);
  }

  auto launched = launch(plan);
  plan.out.reset();
  plan.err.reset();
  if (!launched) {
    TRY(write_launch_error(tasks_dir, id, launched.error()));
    return fail(launched.error());
  }
  Running task{*launched, std::nullopt};
  // Without a pidfd the waits below are plain pauses.
  auto opened = rt::open_pidfd(task.pid);
  const rt::UniqueFd pidfd = opened ? std::move(*opened) : rt::UniqueFd();

  // The task's identity: pid, its group, the kernel's start time and boot id.
  Metadata meta;
  meta.id = id;
  meta.pid = task.pid;
  meta.pgid = task.pid;
  meta.started_at = timing.clock->unix_time_ms();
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
    recorded = files::write_atomic(task_file_path(tasks_dir, id, File::Pgid),
                                   std::to_string(task.pid) + "\n");
    if (recorded)
      recorded =
          files::write_atomic(task_file_path(tasks_dir, id, File::Meta), encode_metadata(meta));
  }
  if (!recorded) {
    // Without its records nobody could find or stop the task: end it.
    ::kill(-task.pid, SIGKILL);
    Error e = recorded.error().context("cannot record the task process");
    (void)write_launch_error(tasks_dir, id, e);
    while (!task.status) {
      wait_a_little(pidfd.get(), timing.stop_poll);
      reap(task);
    }
    return fail(std::move(e));
  }

  const std::string stop_path = task_file_path(tasks_dir, id, File::Stop);
  std::optional<StopRecord> stop;
  std::optional<Steady::time_point> kill_at;
  for (;;) {
    reap(task);
    if (!stop && files::exists(stop_path)) {
      auto bytes = files::read_all(stop_path);
      auto record =
          bytes ? read_stop_record(*bytes) : Result<StopRecord>(std::unexpected(bytes.error()));
      // A stop record that cannot be read still asks for the end; the
      // default grace applies.
      stop = record ? *record : StopRecord{timing.default_grace_ms, false};
      kill_at = Steady::now() + std::chrono::milliseconds(stop->grace_ms);
      ::kill(-task.pid, SIGTERM);
    }
    if (stop) {
      // A stopped task ends with its whole group, not just its leader.
      if (task.status && !group_alive(task.pid)) break;
      if (Steady::now() >= *kill_at) {
        ::kill(-task.pid, SIGKILL);
        kill_at = Steady::now() + std::chrono::hours(24 * 365);
      }
    } else if (task.status) {
      break;
    }
    // Once the leader is collected its pidfd stays readable; from then on the
    // wait is a plain pause.
    wait_a_little(task.status ? -1 : pidfd.get(), timing.stop_poll);
  }

  ExitFact fact = exit_fact_of(*task.status, *timing.clock);
  if (stop && stop->expired)
    TRY(files::write_atomic(task_file_path(tasks_dir, id, File::Expired), "true\n"));
  TRY(files::write_atomic(task_file_path(tasks_dir, id, File::Exit), encode_exit_fact(fact)));
  return {};
}

Status internal_supervisor_entry(const std::vector<std::string>& args) {
  if (args.size() < 3) return fail("missing internal directory");
  if (args.size() < 4) return fail("missing internal id");
  TRY(validate_task_id(args[3]));
  if (args[1] == "__leader")
    return fail("internal mode __leader is not used by this version; tasks run under __worker");
  return run_supervisor(args[2], args[3], Timing{});
}

}  // namespace radu::task
