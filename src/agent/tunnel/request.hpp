// The task that carries one "ma.request" of the platform: it answers the
// session API call through the connection's outbound queue.
//
// For now the task is a placeholder that answers nothing: it records the
// frame (and a weak reference to the link it was given) and ends.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/tunnel/connection.hpp"

namespace radu::agent::tunnel {

// The request task for `frame`, holding its share of `link` until it ends.
boost::asio::awaitable<void> tunnel_request(std::shared_ptr<TunnelLink> link, nlohmann::json frame);

// One tunnel_request call as recorded.
struct RequestCall {
  nlohmann::json frame;
  std::weak_ptr<TunnelLink> link;
};
// Every call since the last clear, in call order (any thread).
std::vector<RequestCall> recorded_requests();
void clear_recorded_requests();

}  // namespace radu::agent::tunnel
