// The agent's HTTP endpoint on a loopback port with the bearer token "tok",
// as the in-process tests run it: detached on the test's own runtime, or on
// a runtime thread of its own; and the blocking client side of a test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/http/front.hpp"
#include "agent/session/manager.hpp"
#include "base/error.hpp"
#include "rt/runtime.hpp"
#include "rt/stop_signal.hpp"

namespace radu::agent::testing {

inline constexpr std::string_view kToken = "tok";

// Serves `manager` on an ephemeral 127.0.0.1 port, detached on the current
// executor, until `stop` is raised (for as long as the runtime lives when
// it is null); answers the port.
boost::asio::awaitable<Result<std::uint16_t>> serve_on_loopback(
    std::shared_ptr<SessionManager> manager, std::shared_ptr<rt::StopSignal> stop = nullptr,
    http::EndpointTiming timing = {});

// The endpoint serving `manager` (by default one of its own, with no adapter
// configured) on a runtime thread of its own until the fixture ends.
class LoopbackEndpoint {
 public:
  explicit LoopbackEndpoint(http::EndpointTiming timing,
                            std::shared_ptr<SessionManager> manager = nullptr);
  // Streams still open when the runtime goes are destroyed mid-wait; the
  // tests close their clients first, and the server is given the time to
  // see them leave.
  ~LoopbackEndpoint();
  LoopbackEndpoint(const LoopbackEndpoint&) = delete;
  LoopbackEndpoint& operator=(const LoopbackEndpoint&) = delete;

  std::uint16_t port() const { return port_; }
  SessionManager& manager() { return *manager_; }

  // A session in the manager with `events` message events appended.
  std::shared_ptr<Session> add_session(const std::string& id, int events = 0,
                                       std::uint64_t retained = 10000);

  static void append(Session& session, nlohmann::json event, bool end = false);

  // The frames a stream of `session` from the start carries: one per event.
  static std::string frames_of(Session& session);

  // The events page of every retained event of `session`, as its value
  // written whole gives it.
  static std::string page_of(Session& session);

 private:
  rt::Runtime runtime_;
  std::shared_ptr<SessionManager> manager_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::shared_ptr<rt::StopSignal> stop_ = std::make_shared<rt::StopSignal>();
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A blocking TCP connection to 127.0.0.1:`port`, close-on-exec; -1 when it
// cannot be made.
int connect_loopback(std::uint16_t port);

// This process's connected IPv4 TCP descriptors whose local port is `local`
// (any, when 0) and whose peer's port is `peer`: the other end of a test's
// connection inside the process, or a client socket the code under test
// opened.
std::vector<int> own_tcp_sockets(std::uint16_t local, std::uint16_t peer);

// Whether TCP_NODELAY is set on `fd`.
bool no_delay(int fd);

struct HttpAnswer {
  int status = 0;       // 0: no answer
  nlohmann::json body;  // discarded when the body is not JSON
};

// Sends `request` on a connection of its own and reads the answer to the
// end of the connection (a chunked body decoded); status 0 when that failed.
HttpAnswer http_exchange(std::uint16_t port, const std::string& request);

}  // namespace radu::agent::testing
