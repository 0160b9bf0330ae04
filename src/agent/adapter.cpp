#include "agent/adapter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/event_shapes.hpp"
#include "agent/translate.hpp"
#include "rt/detached.hpp"
#include "rt/process.hpp"
#include "rt/time.hpp"

extern char** environ;

namespace radu::agent {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How long stop_adapter gives the adapter after SIGTERM.
constexpr auto kTermGrace = 1s;
// Without a pidfd the exit is noticed by asking the reaper this often.
constexpr auto kPollWithoutPidfd = 50ms;

// Reaps on SIGCHLD for as long as its execution context lives, so that
// released adapters do not stay zombies. One per context, started by the
// first adapter spawned on it.
class ChildSignals : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ChildSignals(asio::execution_context& context) : service(context) {}

  void start(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (signals_) return;
    signals_.emplace(executor, SIGCHLD);
    rt::restart_calls_after_sigchld();
    // Children that ended before the subscription sent their SIGCHLD to
    // nobody.
    adapter_reaper().reap_children();
    arm();
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    signals_.reset();
  }

  // Called with mutex_ held.
  void arm() {
    signals_->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      adapter_reaper().reap_children();
      std::lock_guard lock(mutex_);
      if (signals_) arm();
    });
  }

  std::mutex mutex_;
  std::optional<asio::signal_set> signals_;
};

asio::execution_context::id ChildSignals::id;

bool send_signal(int pidfd, pid_t pid, int signal) {
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
  return ::kill(pid, signal) == 0;
}

// Whether `name` contains `part`; both upper-case ASCII already.
bool contains(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

}  // namespace

rt::Reaper& adapter_reaper() {
  // Never destroyed: children may still be collected while the process
  // ends, after every other static is gone.
  static rt::Reaper* reaper = new rt::Reaper();
  return *reaper;
}

AdapterChild::AdapterChild(pid_t pid, UniqueFd pidfd, asio::any_io_executor executor)
    : pid_(pid), pidfd_(std::move(pidfd)), executor_(std::move(executor)), reaped_(pid <= 0) {}

AdapterChild::AdapterChild(AdapterChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      executor_(std::move(other.executor_)),
      reaped_(std::exchange(other.reaped_, true)) {}

AdapterChild& AdapterChild::operator=(AdapterChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    executor_ = std::move(other.executor_);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

AdapterChild::~AdapterChild() { release(); }

void AdapterChild::release() noexcept {
  if (!reaped_ && pid_ > 0) {
    // The adapter itself, not its group; the SIGCHLD subscription reaps it.
    send_signal(pidfd_.get(), pid_, SIGKILL);
    adapter_reaper().forget(pid_);
  }
  reaped_ = true;
  pid_ = -1;
  pidfd_.reset();
}

std::optional<pid_t> AdapterChild::pid() const {
  if (reaped_) return std::nullopt;
  return pid_;
}

bool AdapterChild::kill(int signal) {
  if (reaped_) return false;
  return send_signal(pidfd_.get(), pid_, signal);
}

asio::awaitable<void> AdapterChild::wait() {
  if (reaped_) co_return;
  rt::Reaper& reaper = adapter_reaper();
  std::optional<asio::posix::stream_descriptor> exit_signal;
  if (pidfd_) {
    // A pidfd turns readable when its process exits; a duplicate, because
    // the descriptor object closes what it holds.
    const int copy = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) exit_signal.emplace(executor_, copy);
  }
  for (;;) {
    if (exit_signal) {
      auto readable =
          exit_signal->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      co_await std::move(readable);
    }
    // The adapter has exited (or, without a pidfd, may have): collect it
    // here rather than waiting for SIGCHLD.
    reaper.reap_children();
    auto status =
        rt::with_deadline(reaper.wait(pid_), exit_signal ? kTermGrace : kPollWithoutPidfd);
    std::optional<Result<rt::ChildStatus>> got = co_await std::move(status);
    if (!got) continue;
    // The status itself is of no interest; a failed wait (someone else
    // waits for the same pid) leaves the handle as it was.
    if (*got) {
      reaped_ = true;
      pidfd_.reset();
    }
    co_return;
  }
}

bool filter_adapter_env(std::string_view name, std::string_view /*value*/) {
  static constexpr std::array<std::string_view, 7> kPass = {"HOME", "PATH",  "USER",  "LANG",
                                                            "TERM", "SHELL", "TMPDIR"};
  bool passes = name.starts_with("LC_");
  for (std::string_view allowed : kPass) passes = passes || name == allowed;
  if (!passes) return false;
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (std::string_view(upper).starts_with("TANDOR_")) return false;
  for (std::string_view denied : {"KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL"})
    if (contains(upper, denied)) return false;
  return true;
}

std::vector<std::string> adapter_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    if (filter_adapter_env(text.substr(0, eq), text.substr(eq + 1))) out.emplace_back(text);
  }
  out.emplace_back("MCP_TIMEOUT=60000");
  return out;
}

Result<AdapterHandles> spawn_adapter(asio::any_io_executor executor, const AgentConfig& config,
                                     const std::string& cwd) {
  rt::SpawnOptions options;
  options.program = config.adapter_runtime;
  options.argv = {config.adapter_runtime, config.adapter};
  options.env = adapter_environment();
  options.cwd = cwd;
  options.new_process_group = true;
  options.stdin_mode = rt::Stdio::pipe();
  options.stdout_mode = rt::Stdio::pipe();
  options.stderr_mode = rt::Stdio::null();
  auto started = rt::spawn_process(options);
  if (!started) return std::unexpected(std::move(started.error()));
  const pid_t pid = started->pid;
  adapter_reaper().expect(pid);
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  asio::use_service<ChildSignals>(context).start(executor);
  // Nothing reaps on this thread before the next suspension, so the pidfd
  // names this child. Without one (an old kernel) the pid serves.
  auto pidfd = rt::open_pidfd(pid);
  AdapterChild child(pid, pidfd ? std::move(*pidfd) : UniqueFd(), executor);

  asio::posix::stream_descriptor input(executor, started->stdin_pipe.release());
  asio::posix::stream_descriptor output(executor, started->stdout_pipe.release());
  auto queue = std::make_unique<AcpLineQueue>();
  AcpWriter writer = queue->sender();
  rt::start_detached(executor, writer_task(std::move(input), std::move(queue)),
                     "the adapter's writer failed");
  return AdapterHandles{std::move(child), AdapterOutput(std::move(output)), std::move(writer)};
}

void start_adapter_tasks(std::shared_ptr<Session> session, AdapterChild child,
                         AdapterOutput output) {
  asio::any_io_executor executor = output.stream().get_executor();
  const std::optional<pid_t> pgid = child.pid();
  rt::start_detached(executor, reader_task(session, std::move(output)),
                     "the session reader failed");
  rt::start_detached(executor, lifecycle_task(std::move(session), std::move(child), pgid),
                     "the adapter's lifecycle task failed");
}

asio::awaitable<void> lifecycle_task(std::shared_ptr<Session> session, AdapterChild child,
                                     std::optional<pid_t> pgid) {
  {
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first; the other is cancelled and unwinds before this
    // goes on. A stop raised before this point is kept by the signal.
    auto first = child.wait() || session->stop.wait();
    co_await std::move(first);
  }
  co_await stop_adapter(pgid, child);
  adapter_exited(*session);
}

asio::awaitable<void> stop_adapter(std::optional<pid_t> pgid, AdapterChild& child) {
  if (pgid) ::kill(-*pgid, SIGTERM);
  {
    auto exited = rt::with_deadline(child.wait(), kTermGrace);
    co_await std::move(exited);
  }
  // Whatever the adapter left behind in its group ends here.
  if (pgid) ::kill(-*pgid, SIGKILL);
  if (!child.reaped() && child.kill(SIGKILL)) co_await child.wait();
}

std::string line_limit_message(std::size_t line_limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string limit = line_limit % kMiB == 0 && line_limit > 0
                                ? std::to_string(line_limit / kMiB) + " MiB"
                                : std::to_string(line_limit) + " bytes";
  return "the local agent process was stopped: a line of its output passed the " + limit + " limit";
}

void adapter_exited(Session& session, std::string_view message) {
  {
    std::lock_guard guard(session.lock);
    std::vector<json> closing;
    closing.push_back(error_event(message));
    closing.push_back(adapter_gone_event());
    // The adapter that asked for decisions is gone: nobody to answer.
    session.state.end(std::move(closing));
  }
  // Outside the session lock: the two locks are never held together.
  if (session.acp) close_connection(*session.acp);
}

void session_output_ended(Session& session, std::string_view message) {
  adapter_exited(session, message);
  session.stop.raise();
}

boost::asio::awaitable<void> reader_task(std::shared_ptr<Session> session, AdapterOutput output) {
  for (;;) {
    // Lines already buffered are taken without a suspension each, as views
    // of the reader's buffer.
    std::optional<std::string_view> line = output.buffered_line_view();
    if (!line) line = co_await output.read_line_view();
    if (!line) break;
    handle_adapter_line(*session, *line);
  }
  if (output.passed_line_limit())
    session_output_ended(*session, line_limit_message(output.line_limit()));
  else session_output_ended(*session);
}

}  // namespace radu::agent
