// The task that carries one "ma.request" of the platform: it matches the
// frame's method and path once, answers the request through `dispatch` with
// an "ma.response" frame on the connection's outbound queue, and then makes
// sure that the session the reply names (or the call created) has a pump.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/route.hpp"
#include "agent/tunnel/link.hpp"
#include "base/json_read.hpp"

namespace radu::agent::tunnel {

// The request task for `frame`, holding its share of `link` until it ends;
// it first shows the frame to the request observer of the link's manager.
// A frame without "id" is dropped unanswered; a closed outbound queue drops
// the answer and starts no pump.
boost::asio::awaitable<void> tunnel_request(std::shared_ptr<TunnelLink> link,
                                            json::OwnedValue frame);

// The pump a call's reply asks for: the session the call created on the
// plain path (RouteMatch::plain), started whatever runs; else, unless the
// answer was 404, the session the reply names, started only when its pump
// is missing or has finished. A creation on another path starts none: the
// next call naming the session does.
struct PumpStart {
  std::string session;
  bool when_missing = false;
};
std::optional<PumpStart> pump_after(const RouteMatch& match, const RouteReply& reply);

}  // namespace radu::agent::tunnel
