#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/http/endpoint.hpp"
#include "agent/lifetime.hpp"
#include "app/agent.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace radu::app {

namespace asio = boost::asio;

namespace {

// How long a SIGTERM or SIGINT waits for the adapters to go before their
// process groups are killed outright.
constexpr auto kStopLimit = std::chrono::seconds(3);
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// The pids of this process's children (each adapter leads its own process
// group, so these are also the groups to stop), zombies included.
std::set<pid_t> child_pids() {
  std::set<pid_t> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + entry->d_name + "/children");
    long pid = 0;
    while (children >> pid) pids.insert(static_cast<pid_t>(pid));
  }
  ::closedir(tasks);
  return pids;
}

asio::awaitable<std::set<pid_t>> list_children() {
  auto job = [] { return child_pids(); };
  co_return co_await rt::run_blocking(std::move(job));
}

// Stops every session's adapter (their lifecycle tasks send SIGTERM to the
// group, then SIGKILL) and waits for the children to be reaped, at most
// kStopLimit; then kills every group seen, in case one outlived its leader or
// the limit passed.
asio::awaitable<void> stop_adapters() {
  std::set<pid_t> groups = co_await list_children();
  agent::stop_all_sessions();
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  for (;;) {
    std::set<pid_t> left = co_await list_children();
    groups.insert(left.begin(), left.end());
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    co_await rt::sleep(kStopPoll);
  }
  for (pid_t group : groups) ::kill(-group, SIGKILL);
}

// Serves until a start-up error (the Status) or SIGTERM/SIGINT (the signal
// number, once the adapters are stopped).
asio::awaitable<std::variant<Status, int>> serve_until_signal(
    cli::AgentServe options, std::optional<std::string> state_dir) {
  // Listening for the signals starts before the endpoint announces itself.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  auto serve = agent::http::serve_agent_endpoint(std::move(options), std::move(state_dir));
  auto signalled = signals.async_wait(asio::use_awaitable);
  using namespace asio::experimental::awaitable_operators;
  auto first = std::move(serve) || std::move(signalled);
  std::variant<Status, int> outcome = co_await std::move(first);
  if (outcome.index() == 1) co_await stop_adapters();
  co_return outcome;
}

}  // namespace

// One scheduler thread (this one) with the blocking pool of the other
// commands; no home layout and no output redirection. SIGTERM and SIGINT stop
// every session's adapter and then end the process by the same signal, with
// its default action, so that callers see the end they asked for.
Status run_agent_serve(const cli::AgentServe& options,
                       const std::optional<std::string>& state_dir) {
  auto runtime = TRY(rt::Runtime::create());
  std::variant<Status, int> outcome = runtime.run(serve_until_signal(options, state_dir));
  if (const Status* status = std::get_if<Status>(&outcome)) return *status;
  const int signal_number = std::get<int>(outcome);
  ::signal(signal_number, SIG_DFL);
  sigset_t unblock;
  ::sigemptyset(&unblock);
  ::sigaddset(&unblock, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal_number);
  // Not reached: the default action of both signals ends the process.
  return fail("ended by signal " + std::to_string(signal_number));
}

}  // namespace radu::app
