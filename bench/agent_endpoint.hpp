// An `agent serve` endpoint in process for the benchmarks: one session,
// served on loopback by the project's runtime on a thread of its own until
// the process ends, and a producer of that session's events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/http/front.hpp"
#include "agent/session/manager.hpp"
#include "bench_util.hpp"

namespace bench {

inline constexpr std::string_view kAgentToken = "bench-token";
inline constexpr std::string_view kAgentSessionId = "sesn_0123456789abcdef0123";

struct AgentEndpoint {
  std::shared_ptr<radu::agent::SessionManager> manager;
  std::shared_ptr<radu::agent::Session> session;
  unsigned short port = 0;
  boost::asio::any_io_executor executor;
};

// Serves `state` on 127.0.0.1 (an ephemeral port, set into `bound` once
// listening) until cancelled.
boost::asio::awaitable<void> serve_loopback(
    std::shared_ptr<const radu::agent::http::EndpointState> state,
    std::promise<unsigned short>& bound);

// Starts the endpoint on 127.0.0.1 (an ephemeral port) with the bearer token
// kAgentToken and one session kAgentSessionId retaining `retained` events.
AgentEndpoint start_agent_endpoint(std::uint64_t retained);

// An agent message event numbered `i`.
nlohmann::json bench_event(std::size_t i);

// Appends `count` events numbered from `offset` one at a time on the
// endpoint's thread, yielding between them (or one per `pace` when it is
// not zero), and returns once they are in; `sent`, when given, receives the
// time each append returned.
void produce_events(AgentEndpoint& ours, std::size_t count,
                    std::chrono::microseconds pace = std::chrono::microseconds(0),
                    std::vector<Clock::time_point>* sent = nullptr, std::size_t offset = 0);

// The newest cursor of `session`.
std::uint64_t newest_cursor(radu::agent::Session& session);

}  // namespace bench
