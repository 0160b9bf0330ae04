// `agent connect`: the arguments (flags or connect.json), the not-connected
// answer, the process environment and log redirection of the configuration,
// the dial loop on a runtime of its own, the adapters stopped at its end or
// on SIGTERM and SIGINT, and the revoked answer with exit status 77.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/ledger.hpp"
#include "agent/timing.hpp"
#include "agent/tunnel/config.hpp"
#include "agent/tunnel/dial.hpp"
#include "app/agent.hpp"
#include "app/agent_signals.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_write.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "rt/runtime.hpp"

namespace radu::app {
namespace {

namespace asio = boost::asio;
namespace tunnel = agent::tunnel;

tunnel::ConfigSource config_source(const cli::AgentConnect& o) {
  // The parser refuses both together; were they both given, the file wins.
  if (o.config) return tunnel::ConfigSource::file(*o.config);
  if (o.config_env) return tunnel::ConfigSource::environment(*o.config_env);
  return tunnel::ConfigSource::flags();
}

std::optional<std::string> home_value() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::string(home);
}

// Sets every pair, in ascending order of the names, after checking them all:
// a pair the environment cannot hold fails the start before any is set.
Status apply_env(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    bool bad_name =
        name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos;
    if (bad_name || value.find('\0') != std::string::npos)
      return fail("the env of the connect configuration cannot set the variable " +
                  json::dump(nlohmann::json(utf8::lossy(name))));
  }
  for (const auto& [name, value] : env)
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
      return fail(Error::last_os().context("setting the variable " + utf8::lossy(name)));
  return {};
}

// Points standard output and standard error at the log file: parents
// created as needed, the file appended to (created with mode 0600).
Status redirect_output_to_log(const std::string& log_path) {
  std::string_view parent = path::parent(log_path);
  if (!parent.empty()) {
    if (Status made = files::create_dirs(std::string(parent)); !made)
      return fail(std::move(made.error()).context("creating " + utf8::lossy(parent)));
  }
  UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os().context("opening the log " + utf8::lossy(log_path)));
  if (::dup2(fd.get(), STDOUT_FILENO) < 0) return fail_errno();
  if (::dup2(fd.get(), STDERR_FILENO) < 0) return fail_errno();
  return {};
}

// How the command ended: the dial loop's error, or the signal that ended it.
struct ConnectEnd {
  Status status;
  int signal = 0;
};

// The dial loop until it ends or SIGTERM or SIGINT comes; then every
// session's adapter is stopped (within one short limit), so that none
// outlives the process.
asio::awaitable<ConnectEnd> connect_until_end(tunnel::TunnelArgs args) {
  // Listening for the signals starts before anything is dialled.
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGTERM, SIGINT);
  Result<tunnel::TunnelSetup> setup =
      co_await tunnel::setup_tunnel(std::move(args), agent::process_agent_timing());
  if (!setup) co_return ConnectEnd{fail(std::move(setup.error())), 0};
  auto loop = tunnel::dial_loop(std::move(*setup), tunnel::process_tunnel_timing());
  auto signalled = signals.async_wait(asio::use_awaitable);
  using namespace asio::experimental::awaitable_operators;
  auto first = std::move(loop) || std::move(signalled);
  std::variant<Status, int> ended = co_await std::move(first);
  co_await stop_adapters();
  // Entries still queued for the ledger's writing thread are written before
  // the process ends, those of the adapters' ends included.
  agent::close_ledger();
  if (const int* signal_number = std::get_if<int>(&ended)) co_return ConnectEnd{{}, *signal_number};
  co_return ConnectEnd{std::move(std::get<Status>(ended)), 0};
}

}  // namespace

Status run_agent_connect(const cli::AgentConnect& options) {
  auto outcome =
      TRY(tunnel::load_connect_config(config_source(options), options.flags, home_value()));
  if (auto* missing = std::get_if<tunnel::NotConnected>(&outcome)) {
    nlohmann::ordered_json answer;
    answer["config"] = utf8::lossy(missing->path);
    answer["status"] = "not_connected";
    print_json_line(answer);
    return {};
  }
  const auto& config = std::get<tunnel::ConnectConfig>(outcome);
  TRY(apply_env(config.env));
  if (config.log_file) TRY(redirect_output_to_log(*config.log_file));

  auto runtime = TRY(rt::Runtime::create());
  ConnectEnd end = runtime.run(connect_until_end(tunnel::tunnel_args(config)));
  if (end.signal != 0) end_by_signal(end.signal);
  Status ended = std::move(end.status);
  if (ended || ended.error().kind() != ErrorKind::Revoked) return ended;
  print_json_line(nlohmann::json{{"error", ended.error().render()}, {"revoked", true}});
  return fail(Error::answered(77));
}

}  // namespace radu::app
