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
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/alloc.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "daemon/connection.hpp"
#include "daemon/handoff.hpp"
#include "daemon/login.hpp"
#include "daemon/sweep.hpp"
#include "rt/blocking.hpp"
#include "rt/detached.hpp"
#include "rt/reaper.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/unix.hpp"
#include "task/records.hpp"
#include "task/ship.hpp"

namespace radu::daemon {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

// The listening socket at `path`: a stale socket file nobody listens on is
// replaced, a live one is refused, anything else at the path is left alone.
Result<UniqueFd> bind_listener(const std::string& socket_path) {
  const sockaddr_un addr = TRY(rt::unix_address(socket_path));

  struct stat st;
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(socket_path + " exists and is not a socket");
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return fail_errno();
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
      return fail("a daemon is already serving at " + socket_path);
    if (errno != ECONNREFUSED) return fail(Error::last_os().context("cannot probe " + socket_path));
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return fail_errno();
  }
  // Only the daemon's own user may talk to it.
  return rt::listen_unix(socket_path, 0600);
}

Result<UniqueFd> open_dir(const std::string& dir, int extra_flags) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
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

// What a branch delivers to the loop.
struct Event {
  explicit Event(boost::system::error_code ec = {}, UniqueFd fd = {})
      : error(ec), client(std::move(fd)) {}

  boost::system::error_code error;  // of the wait, operation_aborted when the loop is gone
  UniqueFd client;                  // the handed-back client
};

// Every branch stays armed across passes: a waiter per branch (a coroutine
// started once) waits for its source, parks what arrived in its slot and
// sleeps until the loop has handled it. So a pass costs only the waits that
// fired, nothing is cancelled per pass, and nothing that arrived is lost.
struct Loop {
  Loop(asio::any_io_executor executor, std::shared_ptr<DaemonState> daemon, std::string socket)
      : ex(executor),
        acceptor(ex),
        state(std::move(daemon)),
        child_signal(ex, SIGCHLD),
        stop_signal(ex, SIGTERM),
        interrupt(ex, SIGINT),
        sweep_timer(ex, state->timing().sweep_period),
        login_timer(ex, state->timing().login_period),
        spare_timer(ex, state->timing().spare_period),
        socket_path(std::move(socket)) {}

  asio::any_io_executor ex;
  stream_protocol::acceptor acceptor;
  std::shared_ptr<DaemonState> state;
  // What the sweeps keep between ticks; made by the first one.
  std::shared_ptr<SweepMemory> sweep_memory;
  asio::signal_set child_signal;
  asio::signal_set stop_signal;
  asio::signal_set interrupt;
  asio::steady_timer sweep_timer;
  asio::steady_timer login_timer;
  asio::steady_timer spare_timer;
  std::string socket_path;
  HandoffContext handoff;
  // What each branch delivered and the loop has not handled yet.
  std::array<std::optional<Event>, kBranches> ready;
  // Cancelled to wake the loop (when it waits) or a branch's waiter (to re-arm).
  asio::steady_timer wake{ex, asio::steady_timer::time_point::max()};
  std::array<asio::steady_timer, kBranches> rearm = make_rearm_timers(ex);
  // Declared last, so destroyed first: a waiter resumed after the loop is
  // gone sees it expired and touches nothing.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  static std::array<asio::steady_timer, kBranches> make_rearm_timers(
      const asio::any_io_executor& ex) {
    auto t = [&] { return asio::steady_timer(ex, asio::steady_timer::time_point::max()); };
    return {t(), t(), t(), t(), t(), t(), t(), t()};
  }
};

asio::awaitable<Event> wait_for(asio::signal_set& set) {
  auto [ec, signo] = co_await set.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Event{ec};
}

// Interval timers: a tick that was missed is not made up; the next one
// comes a whole period after the late one.
asio::awaitable<Event> tick(asio::steady_timer& timer, rt::Duration period) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    auto next = timer.expiry() + period;
    auto now = asio::steady_timer::clock_type::now();
    timer.expires_at(next > now ? next : now + period);
  }
  co_return Event{ec};
}

asio::awaitable<Event> wait_for(Loop& loop, Branch which) {
  const task::Timing& timing = loop.state->timing();
  switch (which) {
    case Branch::Accept: {
      // Only readiness: the connections are taken when the loop handles the
      // branch, so none is taken (and lost) while a hand-off runs.
      auto [ec] = co_await loop.acceptor.async_wait(stream_protocol::acceptor::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
      co_return Event{ec};
    }
    case Branch::HandBack: {
      auto fd = co_await loop.state->hand_back.pop();
      if (!fd) co_return Event{make_error_code(asio::error::operation_aborted)};
      co_return Event{{}, std::move(*fd)};
    }
    case Branch::ChildSignal: co_return co_await wait_for(loop.child_signal);
    case Branch::Sweep: co_return co_await tick(loop.sweep_timer, timing.sweep_period);
    case Branch::Login: co_return co_await tick(loop.login_timer, timing.login_period);
    case Branch::Spare: co_return co_await tick(loop.spare_timer, timing.spare_period);
    case Branch::StopSignal: co_return co_await wait_for(loop.stop_signal);
    case Branch::Interrupt: co_return co_await wait_for(loop.interrupt);
  }
  std::abort();  // every branch is handled above
}

// The waiter of one branch, for the daemon's whole life.
asio::awaitable<void> keep_armed(Loop& loop, Branch which) {
  const std::weak_ptr<int> alive = loop.alive;
  const auto index = static_cast<std::size_t>(which);
  try {
    for (;;) {
      Event event = co_await wait_for(loop, which);
      if (alive.expired() || event.error == asio::error::operation_aborted) co_return;
      loop.ready[index] = std::move(event);
      loop.wake.cancel();
      co_await loop.rearm[index].async_wait(asio::as_tuple(asio::use_awaitable));
      if (alive.expired()) co_return;
      loop.rearm[index].expires_at(asio::steady_timer::time_point::max());
    }
  } catch (const boost::system::system_error& e) {
    // Cancelled with the loop.
    if (e.code() != asio::error::operation_aborted) throw;
  }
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

// The branches that delivered, in a rotating order from a random one so
// that a busy branch cannot starve the others. Hand-backs come last:
// connections accepted in the same pass are counted (and served) before the
// hand-off waits for quiet; otherwise the exec would close them unanswered.
std::vector<Branch> ready_in_order(const Loop& loop, std::minstd_rand& rng) {
  std::vector<Branch> order;
  const std::size_t first = rng() % kBranches;
  for (std::size_t i = 0; i < kBranches; ++i) {
    const std::size_t index = (first + i) % kBranches;
    if (loop.ready[index]) order.push_back(static_cast<Branch>(index));
  }
  std::stable_partition(order.begin(), order.end(), [](Branch b) { return b != Branch::HandBack; });
  return order;
}

// Handles one delivered branch. Answers the loop's end (a stop), or nullopt
// to go on.
asio::awaitable<std::optional<Status>> handle(Loop& loop, Branch which, Event event) {
  DaemonState& state = *loop.state;
  switch (which) {
    case Branch::Accept: {
      if (event.error) co_return fail(rt::error_from(event.error));
      auto accepted = rt::accept_waiting(loop.acceptor, kAcceptBatch);
      if (!accepted) {
        if (!transient_accept_error(accepted.error())) co_return fail(std::move(accepted.error()));
        log::warn(log::target::runtime, "accept failed; retrying",
                  {{"error", accepted.error().render()}});
        co_await rt::sleep(state.timing().accept_retry_pause);
        break;
      }
      for (UniqueFd& fd : *accepted) {
        // Counted before the task exists, so a re-exec never misses it.
        ConnectionTicket ticket{loop.state, state.in_flight.enter()};
        serve_accepted(loop.ex, std::move(fd), std::move(ticket));
      }
      break;
    }
    case Branch::HandBack: co_await perform_handoff(std::move(event.client), loop.handoff); break;
    case Branch::ChildSignal: state.reaper->reap_children(); break;
    case Branch::Sweep: co_await sweep_tasks(loop.ex, loop.state, loop.sweep_memory); break;
    case Branch::Login: {
      // Skipped while the previous refresh still runs.
      start_login_refresh(loop.ex, loop.state);
      break;
    }
    case Branch::Spare: break;
    case Branch::StopSignal:
    case Branch::Interrupt:
      if (::unlink(loop.socket_path.c_str()) != 0) co_return fail_errno();
      co_return Status{};
  }
  co_return std::nullopt;
}

asio::awaitable<Status> run_loop(Loop& loop) {
  std::minstd_rand rng(std::random_device{}());
  for (std::size_t i = 0; i < kBranches; ++i)
    rt::start_detached(loop.ex, keep_armed(loop, static_cast<Branch>(i)),
                       "daemon loop branch failed");
  for (;;) {
    auto order = ready_in_order(loop, rng);
    if (order.empty()) {
      loop.wake.expires_at(asio::steady_timer::time_point::max());
      co_await loop.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    for (Branch which : order) {
      const auto index = static_cast<std::size_t>(which);
      Event event = std::move(*loop.ready[index]);
      loop.ready[index].reset();
      auto end = co_await handle(loop, which, std::move(event));
      if (end) co_return std::move(*end);
      loop.rearm[index].cancel();
    }
  }
}

struct Listening {
  UniqueFd listen;
  UniqueFd state;
  UniqueFd socket;
};

// Binds afresh, or takes over what a re-exec handed to this image.
Result<Listening> start_listening(const wire::Layout& layout) {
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

asio::awaitable<Status> serve_daemon(const wire::Layout& layout, std::shared_ptr<DaemonState> state,
                                     std::vector<std::string> argv) {
  if (::access("/proc/self/stat", R_OK) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    co_return fail(
        "task supervision requires Linux /proc and subreaper; this platform supports version only");
  auto executable = own_executable();
  if (!executable) co_return std::unexpected(std::move(executable.error()));
  state->setup.program_name = argv.empty() ? *executable : argv[0];

  auto ex = co_await asio::this_coro::executor;
  // The signal streams exist before the socket does: a stop signal sent as
  // soon as the socket answers must reach the loop, not end the process.
  Loop loop(ex, state, layout.socket);
  rt::restart_calls_after_sigchld();
  auto listening = start_listening(layout);
  if (!listening) co_return std::unexpected(std::move(listening.error()));
  loop.acceptor.assign(stream_protocol(), listening->listen.release());
  loop.handoff = HandoffContext{
      {loop.acceptor.native_handle(), listening->state.get(), listening->socket.get()},
      *executable,
      std::move(argv),
      state,
      // While a hand-back is handled its waiter sleeps: every other re-exec
      // connection is still queued.
      [&hand_back = state->hand_back] { return hand_back.take_all(); }};
  state->reaper->reap_children();
  // The one line that says the daemon is up, and where: it prints no answer.
  log::info(log::target::runtime, "serving",
            {{"socket", layout.socket}, {"tasks_dir", layout.tasks_dir}, {"pid", ::getpid()}});
  co_return co_await run_loop(loop);
}

}  // namespace

Status serve_command(const wire::Layout& layout, const std::vector<std::string>& argv,
                     SyncRoundFn run_sync_round) {
  TRY(wire::create_layout_dirs(layout.home));
  std::string user_home = TRY(wire::effective_user_home());
  alloc::keep_large_blocks_on_heap();
  auto runtime = TRY(rt::Runtime::create());
  // Declared after the runtime so that it goes first.
  rt::Reaper reaper;
  auto state = std::make_shared<DaemonState>();
  state->setup.tasks_dir = layout.tasks_dir;
  state->setup.ring_config = path::join(layout.home, wire::kRingConfigName);
  state->setup.in_flight = &state->in_flight;
  state->setup.timing.ship.allow_loopback_http = task::loopback_http_allowed();
  state->run_sync_round = std::move(run_sync_round);
  state->reaper = &reaper;
  state->user_home = std::move(user_home);
  return runtime.run(serve_daemon(layout, std::move(state), argv));
}

}  // namespace radu::daemon
