// The handle of an HTTP client and the settings it is built with. A client
// owns a pool of connections that its requests share; whoever holds the
// handle (a sync round, the daemon's shared state) keeps the pool alive.
// Building one is a `ClientBuilder`, so that the owner of the settings (the
// sync round driver) does not depend on the transport behind it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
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
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // What the client was built with.
  virtual const ClientSettings& settings() const = 0;
};

using ClientBuilder =
    std::function<Result<std::shared_ptr<HttpClient>>(const ClientSettings& settings)>;

}  // namespace radu::net
