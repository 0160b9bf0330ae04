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
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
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
  UniqueFd out;  // <id>.log, append
  UniqueFd err;  // <id>.stderr (separate); empty when merged into the log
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
  Pipe report = TRY(make_pipe());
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

// One line on standard error (the daemon's, where its own log lines go) for
// a failure of the supervisor child. Ids and texts may hold any bytes but the
// log is JSON: they are made UTF-8 first.
void log_failure(log::Level level, const std::string& id, const Error& error,
                 log::Fields more = {}) {
  log::Fields fields = {{"id", utf8::lossy(id)}, {"error", utf8::lossy(error.render())}};
  for (auto& field : more) fields.push_back(std::move(field));
  log::write(level, log::target::runtime, "task supervisor failed", fields);
}

// The daemon's start waits for the end of our standard output: replacing it
// with /dev/null, once <id>.meta or <id>.launch-error is in place, ends that
// wait at once instead of at its next pause.
void release_start_handshake() {
  const UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devnull) (void)::dup2(devnull.get(), STDOUT_FILENO);
}

Status write_launch_error(const std::string& tasks_dir, const std::string& id, const Error& error) {
  Status written =
      files::write_atomic(task_file_path(tasks_dir, id, File::LaunchError), error.render());
  release_start_handshake();
  return written;
}

// Ends a launch that cannot go on: the reason goes to <id>.launch-error, where
// the start handshake finds it, and is the supervisor's error. When even that
// record cannot be written, the reason is logged so that it is not lost, and
// the write's failure is the error.
Status refuse_launch(const std::string& tasks_dir, const std::string& id, Error reason) {
  if (auto written = write_launch_error(tasks_dir, id, reason); !written) {
    log_failure(log::Level::Error, id, reason);
    return fail(std::move(written.error()).context("cannot write the task's launch error"));
  }
  return fail(std::move(reason));
}

// Opens the task log for appending. The start operation created it, so it must
// exist, and it must be a regular file: a link planted in its place is not
// followed, and a FIFO neither blocks the open (O_NONBLOCK) nor is accepted.
// The task's own writes block as usual.
Result<UniqueFd> open_log(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail_errno();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  TRY(set_nonblocking(fd.get(), false));
  return fd;
}

// Creates the task's separate standard error file, mode 0600. It must be new:
// whatever already has its name (a planted link, a FIFO, an older file) is
// refused, never followed or appended to.
Result<UniqueFd> create_stderr_file(const std::string& path) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail_errno();
  return fd;
}

bool disk_full(const Error& error) { return error.is_os(ENOSPC) || error.is_os(EDQUOT); }

// Writes the records of the task's end, <id>.expired (when the stop said so)
// and then <id>.exit. The task is over and these facts are all that is left to
// hand to the daemon, so a write that fails for want of space is tried again
// every `timing.exit_retry_pause` until the disk has room, without limit; the
// first such failure is logged, and so is the write that finally succeeds.
// Any other failure is the error.
Status write_end_records(const std::string& tasks_dir, const std::string& id, bool expired,
                         const ExitFact& fact, const Timing& timing) {
  struct Record {
    File file;
    std::string bytes;
    const char* what;
  };
  std::vector<Record> records;
  if (expired) records.push_back({File::Expired, "true\n", "cannot write the task's expired mark"});
  records.push_back({File::Exit, encode_exit_fact(fact), "cannot write the task's exit fact"});
  bool waited = false;
  for (const Record& record : records) {
    const std::string path = task_file_path(tasks_dir, id, record.file);
    for (;;) {
      auto written = files::write_atomic(path, record.bytes);
      if (written) break;
      Error e = std::move(written.error()).context(record.what);
      if (!disk_full(e)) return fail(std::move(e));
      if (!waited) {
        log_failure(log::Level::Warn, id, e, {{"retry_pause_ms", timing.exit_retry_pause.count()}});
        waited = true;
      }
      std::this_thread::sleep_for(timing.exit_retry_pause);
    }
  }
  if (waited)
    log::info(log::target::runtime, "exit fact written after the disk had room again",
              {{"id", utf8::lossy(id)}});
  return {};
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

namespace {

Status supervise(const std::string& tasks_dir, const std::string& id, const Timing& timing) {
  // Orphaned descendants of the task become our children, so the whole group
  // can be reaped and its end observed.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto request = read_task_request(tasks_dir, id);
  if (!request)
    return refuse_launch(tasks_dir, id, request.error().context("cannot read the task request"));

  LaunchPlan plan;
  plan.cwd = request->cwd;
  plan.command = request->command;
  auto out = open_log(task_file_path(tasks_dir, id, File::Log));
  if (!out) return refuse_launch(tasks_dir, id, out.error().context("cannot open the task log"));
  plan.out = std::move(*out);
  if (request->stderr_mode == wire::StderrMode::Separate) {
    auto err = create_stderr_file(task_file_path(tasks_dir, id, File::Stderr));
    if (!err)
      return refuse_launch(tasks_dir, id,
                           err.error().context("cannot open the task's standard error file"));
    plan.err = std::move(*err);
  }

  auto launched = launch(plan);
  plan.out.reset();
  plan.err.reset();
  if (!launched) return refuse_launch(tasks_dir, id, launched.error());
  Running task{*launched, std::nullopt};
  // Without a pidfd the waits below are plain pauses.
  auto opened = rt::open_pidfd(task.pid);
  const UniqueFd pidfd = opened ? std::move(*opened) : UniqueFd();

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
    // Whole, but not flushed: they describe a process that a crash of the
    // machine ends anyway, and a record lost with it reads as absent.
    recorded = files::replace(task_file_path(tasks_dir, id, File::Pgid),
                              std::to_string(task.pid) + "\n", files::Flush::Nothing);
    if (recorded)
      recorded = files::replace(task_file_path(tasks_dir, id, File::Meta), encode_metadata(meta),
                                files::Flush::Nothing);
    if (recorded) release_start_handshake();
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
      // Bounded and non-blocking: a FIFO or a device planted here reads as
      // an unreadable record.
      auto bytes = files::read_record(stop_path);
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
  return write_end_records(tasks_dir, id, stop && stop->expired, fact, timing);
}

}  // namespace

Status run_supervisor(const std::string& tasks_dir, const std::string& id, const Timing& timing) {
  Status done = supervise(tasks_dir, id, timing);
  // Nobody reads the supervisor's error answer (its standard output goes
  // nowhere); the daemon's log is where its failures show.
  if (!done) log_failure(log::Level::Error, id, done.error());
  return done;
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
