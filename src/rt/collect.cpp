#include "rt/collect.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace radu::rt {

namespace {

// Reads per drain at most: a child (or a grandchild holding the pipe) that
// writes as fast as it is read must not keep the scheduler thread here.
constexpr int kDrainReads = 16;
constexpr std::size_t kReadBytes = 65536;

// The child run_collect started, until its status is collected. Leaving
// early (an error, an exception, the frame destroyed while suspended) kills
// it, so that no program runs on that nobody watches.
class RunningChild {
 public:
  RunningChild(pid_t pid, UniqueFd pidfd, bool leads_group)
      : pid_(pid), pidfd_(std::move(pidfd)), leads_group_(leads_group) {}
  ~RunningChild() {
    if (!collected_) kill();
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // Sends SIGKILL to the child, and first to the group it leads, unless the
  // child has ended already. Returns whether it was killed. Through the
  // pidfd the signal never reaches a process that reused the pid; a child
  // that has not ended still holds its pid, so the group id is its own too.
  bool kill() {
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return false;
      if (leads_group_) ::kill(-pid_, SIGKILL);
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
      return true;
    }
    // Without a pidfd the pid is used directly: the status has not been
    // collected, so the pid is still this child's (alive or a zombie).
    if (leads_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    return true;
  }

  void collected() { collected_ = true; }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool leads_group_;
  bool collected_ = false;
};

struct Output {
  int fd;
  std::size_t max_output;
  bool open = true;  // until the pipe's end of file
};

// Reads what the pipe holds now (up to kDrainReads reads) into `out`,
// keeping at most max_output bytes and dropping the rest.
Status drain(Output& pipe, Collected& out) {
  char buffer[kReadBytes];
  for (int reads = 0; pipe.open && reads < kDrainReads;) {
    const ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
    if (n > 0) {
      ++reads;
      const std::size_t got = static_cast<std::size_t>(n);
      const std::size_t room = pipe.max_output - std::min(pipe.max_output, out.output.size());
      const std::size_t take = std::min(room, got);
      out.output.append(buffer, take);
      if (take < got) out.truncated = true;
      continue;
    }
    if (n == 0) {
      pipe.open = false;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return fail_errno();
  }
  return {};
}

// One bounded wait for the child's status, reaping first: the caller's loop
// may not be reaping while it awaits run_collect.
asio::awaitable<std::optional<Result<ChildStatus>>> poll_status(Reaper& reaper, pid_t pid,
                                                                Duration poll) {
  reaper.reap_children();
  auto waited = with_deadline(reaper.wait(pid), poll);
  co_return co_await std::move(waited);
}

asio::awaitable<Result<Collected>> collect_until_exit(Reaper& reaper, pid_t pid,
                                                      RunningChild& child, Output& pipe,
                                                      const CollectLimits& limits) {
  Collected result;
  const auto until = std::chrono::steady_clock::now() + limits.time_limit;
  std::optional<Result<ChildStatus>> status;
  while (!status) {
    if (Status read = drain(pipe, result); !read) co_return fail(std::move(read.error()));
    auto polled = poll_status(reaper, pid, limits.poll);
    status = co_await std::move(polled);
    if (!status && std::chrono::steady_clock::now() >= until) {
      result.timed_out = child.kill();
      // SIGKILL cannot be ignored: the status comes. The pipe is not read
      // meanwhile; a killed child writes nothing more.
      while (!status) {
        auto again = poll_status(reaper, pid, limits.poll);
        status = co_await std::move(again);
      }
    }
  }
  if (!*status) co_return fail(std::move(status->error()));
  child.collected();
  result.status = **status;
  // The child is gone; take what it left in the pipe, without waiting for
  // descendants that may still hold the write end.
  if (Status read = drain(pipe, result); !read) co_return fail(std::move(read.error()));
  co_return result;
}

}  // namespace

asio::awaitable<Result<Collected>> run_collect(SpawnOptions options, Reaper& reaper,
                                               CollectLimits limits) {
  options.stdout_mode = Stdio::pipe();
  auto started = spawn_process(options);
  if (!started) co_return fail(std::move(started.error()));
  const pid_t pid = started->pid;
  reaper.expect(pid);
  // Nothing has reaped the child yet (this thread reaps, and it has not
  // been suspended since the spawn), so the pidfd names this child. Without
  // one (a kernel that lacks pidfds) the pid serves.
  auto pidfd = open_pidfd(pid);
  RunningChild child(pid, pidfd ? std::move(*pidfd) : UniqueFd(),
                     options.new_session || options.new_process_group);
  UniqueFd out = std::move(started->stdout_pipe);
  if (Status s = set_nonblocking(out.get()); !s) {
    reaper.forget(pid);
    co_return fail(std::move(s.error()));
  }
  Output pipe{out.get(), limits.max_output};

  std::optional<Result<Collected>> outcome;
  try {
    auto collect = collect_until_exit(reaper, pid, child, pipe, limits);
    outcome.emplace(co_await std::move(collect));
  } catch (...) {
    // Cancelled (or failed) while the child runs: `child` kills it on the
    // way out, and its status, when reaped, is nobody's concern any more.
    // Not done in a destructor: a frame destroyed with its io_context may
    // outlive the Reaper.
    reaper.forget(pid);
    throw;
  }
  if (!*outcome) reaper.forget(pid);
  co_return std::move(*outcome);
}

}  // namespace radu::rt
