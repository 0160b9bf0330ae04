#include "app/agent_signals.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "agent/lifetime.hpp"
#include "rt/blocking.hpp"

namespace radu::app {

namespace {

namespace asio = boost::asio;

constexpr auto kStopPoll = std::chrono::milliseconds(20);

// The pids of this process's children that lead a process group of their
// own, zombies included: each adapter does, so these are the groups to stop.
// Other children (say the writer of a `<(…)` token file, which a shell that
// exec'd this process left behind) are neither waited for nor signalled.
std::set<pid_t> child_pids() {
  std::set<pid_t> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + entry->d_name + "/children");
    long pid = 0;
    while (children >> pid)
      if (::getpgid(static_cast<pid_t>(pid)) == pid) pids.insert(static_cast<pid_t>(pid));
  }
  ::closedir(tasks);
  return pids;
}

asio::awaitable<std::set<pid_t>> list_children() {
  auto job = [] { return child_pids(); };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace

asio::awaitable<void> stop_adapters(rt::Duration limit) {
  std::set<pid_t> groups = co_await list_children();
  agent::stop_all_sessions();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::set<pid_t> left = co_await list_children();
    groups.insert(left.begin(), left.end());
    // A reaped adapter's lifecycle task records its end a moment later: the
    // ledger written after this covers those events too.
    if (left.empty() && agent::all_sessions_ended()) break;
    if (std::chrono::steady_clock::now() >= until) break;
    co_await rt::sleep(kStopPoll);
  }
  for (pid_t group : groups) ::kill(-group, SIGKILL);
}

void end_by_signal(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t unblock;
  ::sigemptyset(&unblock);
  ::sigaddset(&unblock, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal_number);
  // The default action of the signals used here ends the process; should it
  // not, end with the status a shell reports for that signal.
  std::_Exit(128 + signal_number);
}

}  // namespace radu::app
