// The transport-independent front of the `agent serve` endpoint: what every
// request shares (the token and the session manager), and the one decision
// on a request head (decide) that HTTP/1.1 (server.hpp) and HTTP/2 (h2.hpp)
// both take: the bearer check, the route matched once, and then an answer at
// once, an event stream, or a body to read before the JSON answer
// (answer_json). The transports read heads and bodies and write the answers
// these give.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/http/response.hpp"
#include "agent/session/manager.hpp"
#include "agent/route.hpp"
#include "base/digest.hpp"
#include "rt/time.hpp"

namespace radu::agent::http {

// The largest request body accepted, in bytes.
inline constexpr std::uint64_t kBodyLimit = 4194304;

// The endpoint's waits; the defaults are the real ones, tests shorten them.
struct EndpointTiming {
  // From the accept, or the end of the previous answer, until the next
  // request head is complete; a connection that misses it is closed
  // without an answer.
  rt::Duration header_timeout = std::chrono::seconds(30);
  // From the end of a head until its accepted body is complete.
  rt::Duration body_timeout = std::chrono::seconds(30);
  // The longest a client may take none of an answer's bytes while some
  // wait for it (a socket it does not read, an HTTP/2 window held at 0):
  // its connection is then closed.
  rt::Duration send_timeout = std::chrono::seconds(30);
  // Idle time of an event stream after which a keep-alive frame is written.
  rt::Duration keep_alive = std::chrono::seconds(15);
  // How long a token file that is not a regular file (a FIFO, a pipe) may
  // take to deliver its content.
  rt::Duration token_wait = std::chrono::seconds(5);
  // The pause after an accept failure.
  rt::Duration accept_pause = std::chrono::seconds(1);
};

// What every request shares; read-only while the server runs.
struct EndpointState {
  std::shared_ptr<const std::string> token;  // never empty, never logged
  std::shared_ptr<SessionManager> manager;
  EndpointTiming timing;

  // The SHA-256 of *token, so that a request hashes only the token it
  // presents. Worked out on the first bearer check after `token` was set
  // (or changed) and kept with the token it belongs to; only the scheduler
  // thread, which runs every request, touches it.
  const digest::Sha256& token_digest() const;

 private:
  mutable std::shared_ptr<const std::string> digested_token_;
  mutable digest::Sha256 token_digest_{};
};

// A request head as received.
struct RequestHead {
  std::string method;  // as sent
  std::string target;  // the request target as sent
  Fields fields;       // in order, names as sent
};

// The value of the first field named `name` (any letter case).
std::optional<std::string_view> find_field(const Fields& fields, std::string_view name);

// The request target split into its raw path ("/" when empty) and its raw
// query (after the first "?", empty without one). An absolute-form target
// loses its scheme and authority.
struct TargetParts {
  std::string_view path;
  std::string_view query;
};
TargetParts split_target(std::string_view target);

// Whether the first authorization field presents the configured token:
// printable bytes (or tab) only, "Bearer " and then the token, compared as
// SHA-256 digests in constant time.
bool bearer_accepted(std::string_view token, const Fields& fields);
// The same check against the endpoint's token, whose digest is kept.
bool bearer_accepted(const EndpointState& state, const Fields& fields);

// 401 authentication_error "invalid bearer token".
Response unauthorized();

// 405 with allow GET,HEAD and an empty body: a method other than GET and HEAD
// on the stream path.
Response stream_method_not_allowed();

// Whether every byte is a tab or in 0x20..0x7E.
bool visible_text(std::string_view value);

// The first last-event-id field, when its value is visible text.
std::optional<std::string_view> last_event_id(const Fields& fields);

// A body as the transport read it: the bytes, or why they could not be read
// ("length limit exceeded" for a body over kBodyLimit).
using BodyRead = std::expected<std::string, std::string>;

// 400 invalid_request_error "unreadable body: <cause>".
Response unreadable_body(std::string_view cause);
// The cause of a body over kBodyLimit.
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

// What a transport knows of a request's body once the head is complete.
struct BodyAhead {
  std::optional<std::uint64_t> declared;  // the length the head declares, if any
  bool follows = false;                   // body bytes may come after the head
};

// Answer with this at once. `refused`: the request did not show the token
// (the 401, or the 400 of a request with more than one authorization
// field); every other decision is on a request that showed the token.
struct AnswerNow {
  Response response;
  bool refused = false;
};
// A GET or HEAD on the event stream path: events_stream_handler with the
// route's {id} and query.
struct StreamEvents {
  RouteMatch route;
};
// A request on one of the four JSON paths: its body is read, at most
// `limit` bytes, and answered by answer_json with the route.
struct NeedsBody {
  RouteMatch route;
  std::uint64_t limit = kBodyLimit;
};
using Decision = std::variant<AnswerNow, StreamEvents, NeedsBody>;

// The decision on a request head, the same for HTTP/1.1 and HTTP/2: a head
// with more than one authorization field gets 400 (text/plain "more than one
// authorization header"), one without the bearer 401; the route is matched
// once on the raw path, exactly
// (match_route with PathRule::Exact): another path gets an empty 404, the
// event stream path with a method other than GET and HEAD an empty 405 with
// allow GET,HEAD. On a JSON path, a declared length over kBodyLimit is
// refused at once ("unreadable body: length limit exceeded"), and the view
// of a session the map holds, asked with no body to follow, is answered at
// once, its JSON written straight to text (byte for byte what dispatch
// answers; a session the map does not hold may be in the ledger, and that
// lookup waits). The route's texts are views into head.target.
Decision decide(const EndpointState& state, const RequestHead& head, BodyAhead body);

// Whether the request `decision` was taken on showed the token.
inline bool shows_token(const Decision& decision) {
  const auto* now = std::get_if<AnswerNow>(&decision);
  return now == nullptr || !now->refused;
}

// A request on one of the four JSON paths once its body was read: the body
// checked as JSON, then `dispatch` with the route; its reply as the JSON
// answer (the session a creation made held by it, Response::created).
// `head`, and the target the route views, outlive the call.
boost::asio::awaitable<Response> answer_json(const EndpointState& state, const RequestHead& head,
                                             RouteMatch route, BodyRead body);

}  // namespace radu::agent::http
