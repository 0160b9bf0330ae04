// How a client is set up: its proxy, its pool's idle time, TCP keep-alive and
// whether loopback hosts go direct. Apart from the client so that proxy
// resolution reads it without depending on the client.
#pragma once

#include <chrono>
#include <optional>

#include "net/url.hpp"

namespace radu::net {

struct ClientSettings {
  // Every request goes through this proxy; the environment's proxy variables
  // are then not read. Absent: they are.
  std::optional<Url> proxy;
  // How long an idle pooled connection is kept.
  std::chrono::seconds pool_idle_timeout{90};
  // TCP keep-alive on every connection; absent: the system's default.
  std::optional<std::chrono::seconds> tcp_keepalive;
  // Requests to a loopback host ("localhost" in any case, 127.x.y.z, [::1])
  // go direct even when the environment names a proxy.
  bool direct_to_loopback = false;
};

}  // namespace radu::net
