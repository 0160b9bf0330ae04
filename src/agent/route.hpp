// The session API's one entry for both transports: a request's method, raw
// path, optional JSON body and last-event-id go in, a status and a JSON body
// come out. Failures of the operations become the API's one error body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// else the fallback (the last-event-id value), else none. The value is an
// optional "+" and decimal digits up to 2^64 - 1; anything else is
// invalid_request_error "after must be a decimal cursor".
ApiResult<std::optional<std::uint64_t>> parse_after_cursor(
    std::string_view query, std::optional<std::string_view> fallback);

// The deepest nesting of arrays and objects that a request body may have:
// the transports read bodies with json::read/check(bytes, kBodyMaxDepth).
inline constexpr std::size_t kBodyMaxDepth = 127;

// What the router makes of a method and a raw path.
enum class RouteOp {
  CreateSession,     // POST v1/sessions
  ViewSession,       // GET v1/sessions/{id}
  EventsPage,        // GET v1/sessions/{id}/events
  PostEvents,        // POST v1/sessions/{id}/events
  LocalSessions,     // GET v1/local-sessions
  MethodNotAllowed,  // one of those path shapes with another method
  NoSuchRoute,       // any other path
};

struct RouteMatch {
  RouteOp op = RouteOp::NoSuchRoute;
  std::string_view id;     // the {id} segment (possibly empty), a view into the path
  std::string_view query;  // what follows the first "?", empty without one
};

// The method is compared with its ASCII letters upper-cased; the path before
// its first "?" loses every leading and trailing "/" and is cut at each "/",
// an empty piece being a segment too. Segments compare byte for byte.
RouteMatch match_route(std::string_view method, std::string_view path);

// The body of a creation request: an object (other keys ignored, null the
// same as missing) or an array of exactly these four, each a string or null.
struct CreateBody {
  std::optional<std::string> cwd;
  std::optional<std::string> permission_mode;
  std::optional<std::string> system;
  std::optional<std::string> resume;
};

// The body of a user events request: {"events":[...]} (other keys ignored) or
// an array holding that one array.
struct EventsBody {
  std::vector<nlohmann::json> events;
};

// Map a request body onto its record: invalid_request_error "a JSON body is
// required" without one, "invalid body: <first mismatch>" when it does not fit.
ApiResult<CreateBody> read_create_body(const std::optional<nlohmann::json>& body);
ApiResult<EventsBody> read_events_body(std::optional<nlohmann::json> body);

}  // namespace radu::agent
