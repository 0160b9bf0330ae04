// The session API's route table and its one entry for every transport: a
// request's method and raw path are matched once (match_route), and the
// match travels with the request; dispatch takes it with the optional JSON
// body and the last-event-id, and answers a status, a JSON body (an events
// page's as text written piece by piece) and the session the request made
// or named. Failures of the operations become the
// API's one error body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/session/manager.hpp"
#include "agent/session/page.hpp"
#include "base/json_read.hpp"

namespace radu::agent {

// ---- Matching ------------------------------------------------------------------

// What the router makes of a method and a raw path.
enum class RouteOp {
  CreateSession,           // POST v1/sessions
  ViewSession,             // GET v1/sessions/{id}
  EventsPage,              // GET v1/sessions/{id}/events
  PostEvents,              // POST v1/sessions/{id}/events
  LocalSessions,           // GET v1/local-sessions
  EventStream,             // GET or HEAD v1/sessions/{id}/events/stream (exact paths only)
  MethodNotAllowed,        // one of the JSON path shapes with another method
  StreamMethodNotAllowed,  // the event stream path with another method
  NoSuchRoute,             // any other path
};

struct RouteMatch {
  RouteOp op = RouteOp::NoSuchRoute;
  std::string_view id;     // the {id} segment (possibly empty), a view into the path
  std::string_view query;  // what follows the first "?", empty without one
  // The path starts with one "/" (not two) and has no "?" (set by the
  // two-argument form only). The tunnel starts the pump of a session it
  // created at once only for a creation on such a path.
  bool plain = false;
};

// How a path is read.
enum class PathRule {
  // The tunnel's: every leading and trailing "/" dropped, the rest cut at
  // each "/", an empty piece being a segment too.
  Lenient,
  // The HTTP endpoint's: the raw path is one of the five paths exactly (the
  // event stream's among them); an empty {id} and a trailing "/" match
  // nothing.
  Exact,
};

// `path` without its query, read under `rule`. The JSON routes compare the
// method with its ASCII letters upper-cased, the event stream path takes
// exactly "GET" and "HEAD". Segments compare byte for byte.
RouteMatch match_route(std::string_view method, std::string_view path, std::string_view query,
                       PathRule rule);
// A raw path with its query (cut at the first "?"), read leniently.
RouteMatch match_route(std::string_view method, std::string_view path);

// ---- Bodies ----------------------------------------------------------------------

// The deepest nesting of arrays and objects that a request body may have.
inline constexpr std::size_t kBodyMaxDepth = 127;

// A request body: none, or one JSON value as checked text whose bytes the
// body holds (HTTP's whole body, or the body inside a tunnel frame), decoded
// straight into the records.
class RouteBody {
 public:
  RouteBody() = default;  // no body
  // A checked value; a JSON null is a body.
  explicit RouteBody(json::OwnedValue value);
  // Checks `bytes` as one JSON value nested kBodyMaxDepth deep at most; the
  // error is the reader's message with its line and column.
  static std::expected<RouteBody, std::string> check(std::string bytes);

  // The checked text, or nullptr.
  const json::RawValue* text() const;

 private:
  std::optional<json::OwnedValue> value_;
};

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
// required" without one, "invalid body: <first mismatch>" when it does not
// fit. Only what the record keeps is built; the body goes with the call.
ApiResult<CreateBody> read_create_body(RouteBody body);
ApiResult<EventsBody> read_events_body(RouteBody body);

// ---- Dispatch --------------------------------------------------------------------

// The match's texts are borrowed: the caller keeps its path alive until the
// call returns.
struct RouteRequest {
  RouteMatch match;
  RouteBody body;
  std::optional<std::string_view> last_event_id;  // HTTP only
};

// The session a request made or named.
struct RouteSession {
  std::string id;
  bool created = false;  // a creation answered 201 made it
};

struct RouteReply {
  nlohmann::json body;  // null when `page` holds the body
  std::uint16_t status = 200;
  std::optional<RouteSession> session = std::nullopt;
  // The body of an events page: its text, written from the events as the
  // transport takes it instead of as a value built whole.
  std::shared_ptr<PageText> page = nullptr;
};

// Routes the request and answers every outcome, errors included; never fails.
// The event stream's ops, which only the HTTP endpoint answers, get the
// router's 404.
boost::asio::awaitable<RouteReply> dispatch(std::shared_ptr<SessionManager> manager,
                                            RouteRequest request);

// The session a reply names: for a creation answered 201, the text "id" of
// its body (created); for a call on a session path, its {id} when not empty,
// whatever the answer; none otherwise.
std::optional<RouteSession> reply_session(const RouteMatch& match, std::uint16_t status,
                                          const nlohmann::json& body);

// {"error":{"message":…,"type":…},"type":"error"}
nlohmann::json error_body(std::string_view type, std::string_view message);
RouteReply error_reply(const ApiError& error);

// The cursor of an events request: the first "after=" piece of the raw query,
// else the fallback (the last-event-id value), else none. The value is an
// optional "+" and decimal digits up to 2^64 - 1; anything else is
// invalid_request_error "after must be a decimal cursor".
ApiResult<std::optional<std::uint64_t>> parse_after_cursor(
    std::string_view query, std::optional<std::string_view> fallback);

}  // namespace radu::agent
