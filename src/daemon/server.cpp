#include "daemon/server.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "daemon/connection.hpp"
#include "daemon/handoff.hpp"
#include "rt/blocking.hpp"
#include "rt/detached.hpp"
#include "rt/fd.hpp"
#include "rt/reaper.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/unix.hpp"
#include "task/sweep.hpp"

namespace radu::daemon {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

// The listening socket at `path`: a stale socket file nobody listens on is
// replaced, a live one is refused, anything else at the path is left alone.
Result<rt::UniqueFd> bind_listener(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path)
    return fail("socket path is too long: " + socket_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);

  struct stat st;
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(socket_path + " exists and is not a socket");
    rt::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return fail_errno();
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return fail("a daemon is already serving at " + socket_path);
    if (errno != ECONNREFUSED) return fail(Error::last_os().context("cannot probe " + socket_path));
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return fail_errno();
  }
  // Only the daemon's own user may talk to it.
  return rt::listen_unix(socket_path, 0600);
}

Result<rt::UniqueFd> open_dir(const std::string& dir, int extra_flags) {
  rt::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
  if (!fd) return fail(Error::last_os().context("cannot open " + dir));
  return fd;
}

Result<std::string> own_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail_errno();
  return std::string(buf, static_cast<std::size_t>(n));
}

enum class Branch { Accept, HandBack, ChildSignal, Sweep, Login, Spare, StopSignal, Interrupt };
constexpr std::size_t kBranches = 8;

// Connections taken in one pass of the accept branch at most.
constexpr std::size_t kAcceptBatch = 32;

struct Event {
  Event() = default;  // co_spawn's result slot
  explicit Event(Branch which, boost::system::error_code ec = {}) : branch(which), error(ec) {}

  Branch branch = Branch::Spare;
  boost::system::error_code error;  // of a signal or timer wait
  std::vector<rt::UniqueFd> fds;    // accepted connections, or the handed-back client
  std::optional<Error> failure;     // of accepting
};

struct Loop {
  asio::any_io_executor ex;
  stream_protocol::acceptor acceptor;
  std::shared_ptr<DaemonState> state;
  asio::signal_set child_signal;
  asio::signal_set stop_signal;
  asio::signal_set interrupt;
  asio::steady_timer sweep_timer;
  asio::steady_timer login_timer;
  asio::steady_timer spare_timer;
  std::string socket_path;
  HandoffContext handoff;
};

asio::awaitable<Event> accept_branch(Loop& loop) {
  Event event{Branch::Accept};
  auto accepted = co_await rt::accept_ready(loop.acceptor, kAcceptBatch);
  if (accepted) event.fds = std::move(*accepted);
  else event.failure = std::move(accepted.error());
  co_return event;
}

asio::awaitable<Event> hand_back_branch(Loop& loop) {
  if (auto fd = co_await loop.state->hand_back.pop()) {
    Event event{Branch::HandBack};
    event.fds.push_back(std::move(*fd));
    co_return event;
  }
  // A closed queue keeps this branch idle until the pass's end cancels it.
  asio::steady_timer never(loop.ex, asio::steady_timer::time_point::max());
  auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Event{Branch::HandBack, ec ? ec : make_error_code(asio::error::operation_aborted)};
}

asio::awaitable<Event> signal_branch(asio::signal_set& set, Branch branch) {
  auto [ec, signo] = co_await set.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Event{branch, ec};
}

// Interval timers: a tick that was missed is not made up; the next one
// comes a whole period after the late one.
asio::awaitable<Event> timer_branch(asio::steady_timer& timer, rt::Duration period, Branch branch) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    auto next = timer.expiry() + period;
    auto now = asio::steady_timer::clock_type::now();
    timer.expires_at(next > now ? next : now + period);
  }
  co_return Event{branch, ec};
}

asio::awaitable<Event> branch(Loop& loop, Branch which) {
  const task::Timing& timing = loop.state->timing();
  switch (which) {
    case Branch::Accept: return accept_branch(loop);
    case Branch::HandBack: return hand_back_branch(loop);
    case Branch::ChildSignal: return signal_branch(loop.child_signal, which);
    case Branch::Sweep: return timer_branch(loop.sweep_timer, timing.sweep_period, which);
    case Branch::Login: return timer_branch(loop.login_timer, timing.login_period, which);
    case Branch::Spare: return timer_branch(loop.spare_timer, timing.spare_period, which);
    case Branch::StopSignal: return signal_branch(loop.stop_signal, which);
    case Branch::Interrupt: return signal_branch(loop.interrupt, which);
  }
  std::abort();  // every branch is handled above
}

// Waits until at least one branch is ready. The branches are started in a
// rotating order from a random one so that a busy branch cannot starve the
// others; every branch that completed before the rest were cancelled is
// returned, so nothing that arrived (a connection, a hand-back) is lost.
asio::awaitable<std::vector<Event>> next_events(Loop& loop, std::minstd_rand& rng) {
  using Op = decltype(asio::co_spawn(loop.ex, branch(loop, Branch::Accept), asio::deferred));
  std::vector<Op> ops;
  const std::size_t first = rng() % kBranches;
  for (std::size_t i = 0; i < kBranches; ++i)
    ops.push_back(asio::co_spawn(
        loop.ex, branch(loop, static_cast<Branch>((first + i) % kBranches)), asio::deferred));
  auto [order, errors, events] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::vector<Event> ready;
  for (std::size_t index : order) {
    if (errors[index]) continue;  // a branch cancelled by the pass's end
    Event& e = events[index];
    if (e.error == asio::error::operation_aborted) continue;
    ready.push_back(std::move(e));
  }
  co_return ready;
}

bool transient_accept_error(const Error& error) {
  if (error.kind() != ErrorKind::Os) return false;
  switch (error.os_code()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
  }
}

asio::awaitable<Status> run_loop(Loop& loop) {
  std::minstd_rand rng(std::random_device{}());
  DaemonState& state = *loop.state;
  for (;;) {
    auto events = co_await next_events(loop, rng);
    // Connections accepted in the same pass as a hand-back are counted (and
    // served) before the hand-off waits for quiet; otherwise the exec would
    // close them unanswered.
    std::stable_partition(events.begin(), events.end(),
                          [](const Event& e) { return e.branch != Branch::HandBack; });
    for (Event& e : events) {
      switch (e.branch) {
        case Branch::Accept:
          if (e.failure) {
            if (!transient_accept_error(*e.failure)) co_return fail(std::move(*e.failure));
            log::warn(log::target::runtime, "accept failed; retrying",
                      {{"error", e.failure->render()}});
            co_await rt::sleep(state.timing().accept_retry_pause);
            break;
          }
          for (rt::UniqueFd& fd : e.fds) {
            // Counted before the task exists, so a re-exec never misses it.
            ConnectionTicket ticket{loop.state, state.in_flight.enter()};
            stream_protocol::socket conn(loop.ex, stream_protocol(), fd.release());
            rt::start_detached(loop.ex, serve_connection(std::move(conn), std::move(ticket)),
                               "socket connection failed");
          }
          break;
        case Branch::HandBack:
          co_await perform_handoff(std::move(e.fds.front()), loop.handoff);
          break;
        case Branch::ChildSignal: state.reaper->reap_children(); break;
        case Branch::Sweep: {
          state.reaper->reap_children();
          auto job = [dir = state.setup.tasks_dir, timing = state.timing()] {
            return task::sweep_lifetimes(dir, timing);
          };
          auto swept = co_await rt::run_blocking(std::move(job));
          if (!swept)
            log::warn(log::target::runtime, "inspection failed",
                      {{"error", swept.error().message()}});
          break;
        }
        case Branch::Login:
        case Branch::Spare: break;
        case Branch::StopSignal:
        case Branch::Interrupt:
          if (::unlink(loop.socket_path.c_str()) != 0) co_return fail_errno();
          co_return Status{};
      }
    }
  }
}

struct Listening {
  rt::UniqueFd listen;
  rt::UniqueFd state;
  rt::UniqueFd socket;
};

// Binds afresh, or takes over what a re-exec handed to this image.
Result<Listening> start_listening(const cli::Layout& layout) {
  if (auto adopted = TRY(adopt_handoff()))
    return Listening{std::move(adopted->listen), std::move(adopted->state),
                     std::move(adopted->socket)};
  Listening l;
  l.listen = TRY(bind_listener(layout.socket));
  l.state = TRY(open_dir(path::join(layout.home, "state"), 0));
  std::string socket_dir(path::parent(layout.socket));
  l.socket = TRY(open_dir(socket_dir.empty() ? "." : socket_dir, O_PATH));
  return l;
}

asio::awaitable<Status> serve_daemon(const cli::Layout& layout, std::shared_ptr<DaemonState> state,
                                     std::vector<std::string> argv) {
  if (::access("/proc/self/stat", R_OK) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    co_return fail(
        "task supervision requires Linux /proc and subreaper; this platform supports version only");
  auto executable = own_executable();
  if (!executable) co_return std::unexpected(std::move(executable.error()));
  state->setup.program_name = argv.empty() ? *executable : argv[0];

  auto ex = co_await asio::this_coro::executor;
  const task::Timing& timing = state->timing();
  // The signal streams exist before the socket does: a stop signal sent as
  // soon as the socket answers must reach the loop, not end the process.
  Loop loop{ex,
            stream_protocol::acceptor(ex),
            state,
            asio::signal_set(ex, SIGCHLD),
            asio::signal_set(ex, SIGTERM),
            asio::signal_set(ex, SIGINT),
            asio::steady_timer(ex, timing.sweep_period),
            asio::steady_timer(ex, timing.login_period),
            asio::steady_timer(ex, timing.spare_period),
            layout.socket,
            {}};
  rt::restart_calls_after_sigchld();
  auto listening = start_listening(layout);
  if (!listening) co_return std::unexpected(std::move(listening.error()));
  loop.acceptor.assign(stream_protocol(), listening->listen.release());
  loop.handoff = HandoffContext{
      {loop.acceptor.native_handle(), listening->state.get(), listening->socket.get()},
      *executable,
      std::move(argv),
      state};
  state->reaper->reap_children();
  co_return co_await run_loop(loop);
}

}  // namespace

Status serve_command(const cli::Layout& layout, const std::vector<std::string>& argv,
                     SyncRoundFn run_sync_round) {
  TRY(cli::create_layout_dirs(layout.home));
  TRY(cli::effective_user_home());
  auto runtime = TRY(rt::Runtime::create());
  // Declared after the runtime so that it goes first.
  rt::Reaper reaper;
  auto state = std::make_shared<DaemonState>();
  state->setup.tasks_dir = layout.tasks_dir;
  state->setup.ring_config = path::join(layout.home, cli::kRingConfigName);
  state->run_sync_round = std::move(run_sync_round);
  state->reaper = &reaper;
  return runtime.run(serve_daemon(layout, std::move(state), argv));
}

}  // namespace radu::daemon
