// The session API's one entry for both transports: a request's method, raw
// path, optional JSON body and last-event-id go in, a status and a JSON body
// come out. Failures of the operations become the API's one error body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/manager.hpp"

namespace radu::agent {

// The texts are borrowed: the caller keeps them alive until the call returns.
struct RouteRequest {
  std::optional<nlohmann::json> body;  // absent: no body (empty, or null over the tunnel)
  std::string_view method;             // any letter case
  std::string_view path;               // raw, query included, not percent-decoded
  std::optional<std::string_view> last_event_id;  // HTTP only
};

struct RouteReply {
  nlohmann::json body;
  std::uint16_t status = 200;
};

// Routes the request and answers every outcome, errors included; never fails.
boost::asio::awaitable<RouteReply> dispatch(std::shared_ptr<SessionManager> manager,
                                            RouteRequest request);

// The router itself: a reply (the router's own 404 and 405 answers included)
// or the failure of the operation it called.
boost::asio::awaitable<ApiResult<RouteReply>> route_request(std::shared_ptr<SessionManager> manager,
                                                            RouteRequest request);

// {"error":{"message":…,"type":…},"type":"error"}
nlohmann::json error_body(std::string_view type, std::string_view message);
RouteReply error_reply(const ApiError& error);

// The cursor of an events request: the first "after=" piece of the raw query,
// else the fallback (the last-event-id value), else none.
ApiResult<std::optional<std::uint64_t>> parse_after_cursor(
    std::string_view query, std::optional<std::string_view> fallback);

}  // namespace radu::agent
