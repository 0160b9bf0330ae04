// The transport-independent front of the `agent serve` endpoint: what every
// request shares (the token and the session manager), the bearer check, the
// route table matched on the raw path, and the handler that turns a request
// on one of the four JSON paths into a `dispatch` call. The HTTP/1.1 server
// (server.hpp) reads heads and bodies and writes the answers these give.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/http/response.hpp"
#include "agent/manager.hpp"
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
  // The longest an HTTP/2 client may take none of an answer's bytes while
  // some wait for it (a window held at 0, a socket it does not read).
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

// The path with its query, as the router takes it: "/" stands in for an
// empty path.
std::string route_path(std::string_view target);

// Whether the first authorization field presents the configured token:
// printable bytes (or tab) only, "Bearer " and then the token, compared as
// SHA-256 digests in constant time.
bool bearer_accepted(std::string_view token, const Fields& fields);
// The same check against the endpoint's token, whose digest is kept.
bool bearer_accepted(const EndpointState& state, const Fields& fields);

// 401 authentication_error "invalid bearer token".
Response unauthorized();

enum class PathKind {
  None,    // 404
  Json,    // the four paths of the router
  Stream,  // /v1/sessions/{id}/events/stream
};
struct EndpointPath {
  PathKind kind = PathKind::None;
  std::string_view id;  // the raw {id} segment of the stream path
};
// Matches the raw path exactly; an empty {id} and a trailing "/" match
// nothing.
EndpointPath match_endpoint_path(std::string_view path);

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

// Parses a request body: any JSON value, kBodyMaxDepth levels of nesting at
// most.
// The error is the parser's message with its line and column.
std::expected<nlohmann::json, std::string> parse_body(std::string_view bytes);

// A request on one of the four JSON paths: the body read and parsed, then
// `dispatch`; its reply as the JSON answer.
boost::asio::awaitable<Response> http_json_handler(const EndpointState& state,
                                                   const RequestHead& head, BodyRead body);

// The answer of a JSON-path request without a body that needs no waiting,
// given at once: the view of a session the map holds (GET /v1/sessions/{id},
// its JSON written straight to text). Byte for byte what http_json_handler
// answers; nullopt for every other request (a session the map does not
// hold among them: its lookup may restore it), which goes to
// http_json_handler.
std::optional<Response> answer_at_once(const EndpointState& state, const RequestHead& head);

}  // namespace radu::agent::http
