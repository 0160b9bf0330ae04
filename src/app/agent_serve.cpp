#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/http/endpoint.hpp"
#include "agent/ledger.hpp"
#include "agent/timing.hpp"
#include "app/agent.hpp"
#include "app/agent_signals.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace radu::app {

namespace asio = boost::asio;

namespace {

// How long a stopping `agent serve` lets its event streams send the events
// that its last ledger write made readable.
constexpr auto kStreamDrain = std::chrono::milliseconds(100);

// Serves until a start-up error (the Status) or SIGTERM/SIGINT (the signal
// number, once the adapters are stopped).
asio::awaitable<std::variant<Status, int>> serve_until_signal(
    agent::ServeOptions options, std::optional<std::string> state_dir) {
  // Listening for the signals starts before the endpoint announces itself.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  auto serve = agent::http::serve_agent_endpoint(std::move(options), std::move(state_dir),
                                                 agent::process_agent_timing(),
                                                 agent::http::process_endpoint_timing());
  auto signalled = signals.async_wait(asio::use_awaitable);
  using namespace asio::experimental::awaitable_operators;
  auto first = std::move(serve) || std::move(signalled);
  std::variant<Status, int> outcome = co_await std::move(first);
  if (outcome.index() == 1) {
    co_await stop_adapters();
    // The adapters' ends are ledgered too, so that a later process numbers
    // on after them.
    agent::close_ledger();
    // The event streams get a moment to send what that made readable (how
    // each session ended), so that their readers resume after it instead
    // of being told those events are gone.
    co_await rt::sleep(kStreamDrain);
  }
  co_return outcome;
}

}  // namespace

// One scheduler thread (this one) with the blocking pool of the other
// commands; no home layout and no output redirection. SIGTERM and SIGINT stop
// every session's adapter and then end the process by the same signal, with
// its default action, so that callers see the end they asked for.
Status run_agent_serve(const agent::ServeOptions& options,
                       const std::optional<std::string>& state_dir) {
  auto runtime = TRY(rt::Runtime::create());
  std::variant<Status, int> outcome = runtime.run(serve_until_signal(options, state_dir));
  if (const Status* status = std::get_if<Status>(&outcome)) return *status;
  end_by_signal(std::get<int>(outcome));
}

}  // namespace radu::app
