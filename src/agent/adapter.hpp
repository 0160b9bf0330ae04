// The adapter child process of a session: started with a scrubbed
// environment in a process group of its own, watched by the session reader
// and the lifecycle task, stopped with signals (SIGTERM to the group, then
// SIGKILL) when the session ends, and its going away recorded in the session
// once.
//
// Children are collected by one rt::Reaper per process (adapter_reaper());
// the first start of an adapter on an io_context also subscribes that
// context to SIGCHLD, so that released children are reaped in the background.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/acp.hpp"
#include "agent/config.hpp"
#include "agent/session/manager.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "rt/reaper.hpp"

namespace radu::agent {

// The reaper that collects this process's adapters: one per process, since
// SIGCHLD and waitpid(-1) are the whole process's. `agent serve` and `agent
// connect` run no other Reaper.
rt::Reaper& adapter_reaper();

// The adapter process: its pid, a pidfd for signals, its exit (which
// reaps). Releasing a handle whose process was not reaped sends that
// process (not its group) SIGKILL; the reaper collects it on SIGCHLD.
class AdapterChild {
 public:
  AdapterChild() = default;
  AdapterChild(pid_t pid, UniqueFd pidfd, boost::asio::any_io_executor executor);
  AdapterChild(AdapterChild&& other) noexcept;
  AdapterChild& operator=(AdapterChild&& other) noexcept;
  AdapterChild(const AdapterChild&) = delete;
  AdapterChild& operator=(const AdapterChild&) = delete;
  ~AdapterChild();

  // The process id; nullopt once reaped (or for an empty handle).
  std::optional<pid_t> pid() const;
  bool reaped() const { return reaped_; }

  // Sends `signal` to the process itself (through its pidfd when there is
  // one). False when it cannot be sent, e.g. once reaped.
  bool kill(int signal);

  // Waits for the process to exit and reaps it; returns at once once
  // reaped. Cancellable (throws system_error(operation_aborted)).
  boost::asio::awaitable<void> wait();

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  boost::asio::any_io_executor executor_;
  bool reaped_ = true;
};

// What starting an adapter yields.
struct AdapterHandles {
  AdapterChild child;
  AdapterOutput output;  // the read end of the adapter's standard output
  AcpWriter writer;      // for the session's AcpConnection; the writer task already runs
};

// Whether one variable of the service's environment passes to the adapter:
// its name is exactly HOME, PATH, USER, LANG, TERM, SHELL or TMPDIR or begins
// with "LC_" (bytes, case-sensitive), and its ASCII-upper-cased name neither
// begins with "TANDOR_" nor contains KEY, TOKEN, SECRET, PASSWORD or
// CREDENTIAL. The value passes unchanged.
bool filter_adapter_env(std::string_view name, std::string_view value);

// The adapter's environment: the variables of `environ` that pass the
// filter, in their order, then MCP_TIMEOUT=60000.
std::vector<std::string> adapter_environment();

// Starts `config.adapter_runtime` with the single argument `config.adapter`
// in `cwd`, in a new process group, stdin and stdout piped, stderr to
// /dev/null, with adapter_environment(); starts writer_task on `executor`.
// A failed start is the operating-system error and leaves nothing running.
Result<AdapterHandles> spawn_adapter(boost::asio::any_io_executor executor,
                                     const AgentConfig& config, const std::string& cwd);

// Starts the session reader (reader_task) on `output` and then lifecycle_task, on the output's
// executor, each holding a reference to the session. The process group id is the child's pid now
// (none when it was already reaped).
void start_adapter_tasks(std::shared_ptr<Session> session, AdapterChild child,
                         AdapterOutput output);

// The session reader: every line of the adapter's output through
// handle_adapter_line, from the first line on and for the session's whole
// life. At the end of the output (or a read failure, or a line that is not
// UTF-8) it runs session_output_ended: the adapter's exit is recorded and
// the session's stop signal raised, so an adapter that closed its output
// but runs on is stopped too.
boost::asio::awaitable<void> reader_task(std::shared_ptr<Session> session, AdapterOutput output);

// Waits for the adapter's exit or the session's stop signal, whichever
// comes first; then stop_adapter and adapter_exited.
boost::asio::awaitable<void> lifecycle_task(std::shared_ptr<Session> session, AdapterChild child,
                                            std::optional<pid_t> pgid);

// SIGTERM to the group; up to 1 s for the adapter to exit; SIGKILL to the
// group (always); then, unless reaped, SIGKILL to the adapter and a wait.
// Every failure is ignored.
boost::asio::awaitable<void> stop_adapter(std::optional<pid_t> pgid, AdapterChild& child);

// The session.error message of an adapter that ended on its own.
inline constexpr std::string_view kAdapterExited = "the local agent process exited";

// The session.error message of an adapter stopped because a line of its
// output passed `line_limit` bytes: "the local agent process was stopped: a
// line of its output passed the 64 MiB limit" (the limit in MiB when it is
// a whole number of them, else in bytes).
std::string line_limit_message(std::size_t line_limit);

// Records the adapter's end once per living session: ended set, pending
// permission requests forgotten, then the turn's unfinished message events,
// a session.error with `message` and a session.status_idle with stop_reason
// "retries_exhausted", status "terminated". In every case then closes the
// session's connection (close_connection), releasing every waiting request.
// Takes the session lock itself; the caller holds none. The session reader
// does not call this directly at the end of the output but
// session_output_ended, which also raises the stop signal.
void adapter_exited(Session& session, std::string_view message = kAdapterExited);

// What the session reader does when the adapter's output ends (end of
// stream, read failure, a line that is not UTF-8 or passed the line limit):
// adapter_exited with `message`, then raises the session's stop signal so
// that an adapter that closed its output but runs on is stopped by its
// lifecycle task. reader_task calls this as its last step, with
// line_limit_message when the line limit ended the output.
void session_output_ended(Session& session, std::string_view message = kAdapterExited);

}  // namespace radu::agent
