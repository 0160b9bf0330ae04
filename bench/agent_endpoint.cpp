/*
 * Runs an agent endpoint inside the benchmark process. start_agent_endpoint builds a manager
 * holding one session, starts a runtime on a detached thread that serves the session on loopback,
 * and blocks until serve_loopback reports the bound port through a promise. produce_events spawns
 * produce on that runtime's executor and blocks the caller until every event is appended. Appends
 * and newest_cursor both take the session lock, so another thread can read the cursor while
 * appends run.
 */
#include "agent_endpoint.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/session/events.hpp"
#include "agent/http/front.hpp"
#include "agent/http/server.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace bench {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using radu::agent::Session;

// Each event goes in as a batch of one under the session lock. The lock is released before the
// pause so the serving coroutines can send frames between appends. With a zero pace, posting to
// the executor still yields once per event instead of running every append in one go.
asio::awaitable<void> produce(std::shared_ptr<Session> session, std::size_t count,
                              std::chrono::microseconds pace, std::vector<Clock::time_point>* sent,
                              std::size_t offset) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::lock_guard guard(session->lock);
      std::vector<json> batch;
      batch.push_back(bench_event(offset + i));
      radu::agent::append_events(*session, session->state, std::move(batch));
    }
    // Taken after the lock scope ends, so sent[i] is the moment the append returned, which the
    // latency figures start from.
    if (sent != nullptr) (*sent)[i] = Clock::now();
    if (pace.count() > 0) {
      co_await radu::rt::sleep(pace);
    } else {
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

}  // namespace

asio::awaitable<void> serve_loopback(std::shared_ptr<const radu::agent::http::EndpointState> state,
                                     std::promise<unsigned short>& bound) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = radu::agent::http::bind_listener(
      ex, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  if (!acceptor) throw std::runtime_error("bind failed: " + acceptor.error().render());
  // The port is published before serving starts, so the caller can connect as soon as its get()
  // returns.
  bound.set_value(acceptor->local_endpoint().port());
  co_await radu::agent::http::serve_connections(*acceptor, state);
}

AgentEndpoint start_agent_endpoint(std::uint64_t retained) {
  radu::agent::AgentConfig config;
  config.dirs = {"/"};
  config.retained_events = retained;
  AgentEndpoint ours;
  ours.manager = radu::agent::SessionManager::create(config);
  ours.session = std::make_shared<Session>(radu::agent::SessionInit{
      .id = std::string(kAgentSessionId),
      .cwd = "/",
      .system = "",
      .created_at = radu::agent::utc_timestamp(),
      .ledger_root = std::nullopt,
      .permission_mode = "default",
      .retained_events = retained,
  });
  ours.manager->insert_session(ours.session);
  auto state = std::make_shared<radu::agent::http::EndpointState>();
  state->token = std::make_shared<const std::string>(kAgentToken);
  state->manager = ours.manager;

  auto created = radu::rt::Runtime::create();
  if (!created) throw std::runtime_error(created.error().render());
  // Never destroyed: the endpoint serves until the process ends, as in
  // `agent serve`.
  auto* runtime = new radu::rt::Runtime(std::move(*created));
  ours.executor = runtime->executor();
  std::promise<unsigned short> bound;
  auto bound_port = bound.get_future();
  // bound is captured by reference; start_agent_endpoint does not return before bound_port.get()
  // has received the port.
  std::thread([runtime, state, &bound] {
    try {
      runtime->run(serve_loopback(state, bound));
    } catch (const std::exception&) {
      // cancelled at exit
    }
  }).detach();
  ours.port = bound_port.get();
  return ours;
}

json bench_event(std::size_t i) {
  // Appended, not concatenated: g++ 12 warns (-Wrestrict) wrongly on
  // literal + std::string in an optimised build.
  const std::string n = std::to_string(i);
  std::string text = "event ";
  text += n;
  std::string message_id = "m";
  message_id += n;
  return json{{"content", json::array({{{"text", text}, {"type", "text"}}})},
              {"message_id", message_id},
              {"type", "agent.message"}};
}

void produce_events(AgentEndpoint& ours, std::size_t count, std::chrono::microseconds pace,
                    std::vector<Clock::time_point>* sent, std::size_t offset) {
  std::promise<void> done;
  // The handler hands any exception to the promise, so get() below rethrows it on the calling
  // thread.
  asio::co_spawn(ours.executor, produce(ours.session, count, pace, sent, offset),
                 [&](std::exception_ptr e) {
                   if (e) done.set_exception(e);
                   else done.set_value();
                 });
  done.get_future().get();
}

std::uint64_t newest_cursor(Session& session) {
  std::lock_guard guard(session.lock);
  // The sequence of the newest event. Callers open streams with after equal to this value, so a
  // stream begins at the next appended event.
  return session.state.events.next_seq() - 1;
}

}  // namespace bench
