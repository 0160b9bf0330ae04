/*
 * Turns an HTTP method and path into a RouteOp, runs the operation it names against the
 * SessionManager, and shapes every answer as a RouteReply with a status. match_route comes first,
 * on the exact rule or on the lenient one that tolerates extra slashes. dispatch then hands the
 * match to route_request, which calls one handler per operation, and it turns any ApiError into
 * the error body. Last, dispatch tags the reply with the session it concerns. The same file holds
 * the after-cursor parser and the readers for the creation and events bodies.
 */
#include "agent/route.hpp"

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "agent/create.hpp"
#include "agent/session/events.hpp"
#include "agent/local_sessions.hpp"
#include "agent/user_events.hpp"
#include "base/decode.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;  // values of the API; `json::` is our own reader and decoder

// The one refusal text for a cursor that does not parse, whether it came from the query or from
// the Last-Event-ID fallback.
constexpr std::string_view kBadCursor = "after must be a decimal cursor";

// The router's own answers: the error body of a kind under a status of their
// own (405 carries invalid_request_error).
RouteReply refusal(std::uint16_t status, ApiErrorKind kind, std::string_view message) {
  // The type text comes from the kind, not from an ApiError, so the router can pair any kind with
  // any status (405 with invalid_request).
  return RouteReply{error_body(type_text(kind), message), status};
}

// ---- Bodies ------------------------------------------------------------------

const json::Record<CreateBody>& create_body_record() {
  // Built once, on first use, as a function-local static. The field order is also each field's
  // position in an array body, which whole_create_body requires to have all four.
  static const auto record = json::Record<CreateBody>("struct CreateBody")
                                 .field("cwd", &CreateBody::cwd)
                                 .field("permission_mode", &CreateBody::permission_mode)
                                 .field("system", &CreateBody::system)
                                 .field("resume", &CreateBody::resume);
  return record;
}

// The events are built as they are read.
const json::Record<EventsBody>& events_body_record() {
  // Only "events" is read; the record decodes each element into an event while it reads.
  static const auto record =
      json::Record<EventsBody>("struct EventsBody").field("events", &EventsBody::events);
  return record;
}

// Both refusals are invalid_request errors, so the client gets the invalid-request status, not a
// not-found.
std::unexpected<ApiError> invalid_body(const Error& error) {
  return std::unexpected(ApiError::invalid_request("invalid body: " + error.render()));
}

std::unexpected<ApiError> body_required() {
  return std::unexpected(ApiError::invalid_request("a JSON body is required"));
}

// The record reads a shorter array as one whose last fields are absent; the
// positional body needs all four, so the length is checked after the
// elements that are there (a bad element is named first, as it comes first).
ApiResult<CreateBody> whole_create_body(Result<CreateBody> fields, bool array, std::size_t size) {
  // Example: the array ["/w", "plan"] has size 2. The record reads it with system and resume
  // absent, so the read succeeds, and this length check then refuses it naming length 2.
  if (!fields) return invalid_body(fields.error());
  if (array && size < 4)
    return invalid_body(
        json::invalid_length(size, create_body_record().expecting() + " with 4 elements").error());
  return std::move(*fields);
}

// ---- Operations --------------------------------------------------------------

asio::awaitable<ApiResult<RouteReply>> create(std::shared_ptr<SessionManager> manager,
                                              RouteBody body) {
  // The body is read and checked before create_session is awaited, so a malformed body never takes
  // a place under the caps.
  auto fields = read_create_body(std::move(body));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  auto view = co_await create_session(std::move(manager), std::move(fields->cwd),
                                      std::move(fields->permission_mode), std::move(fields->system),
                                      std::move(fields->resume));
  if (!view) co_return std::unexpected(std::move(view.error()));
  // A creation answers 201 with the new session's view; reply_session reads the session id back
  // from this body.
  co_return RouteReply{std::move(*view), 201};
}

asio::awaitable<ApiResult<RouteReply>> view(std::shared_ptr<SessionManager> manager,
                                            std::string id) {
  auto session = co_await lookup_or_restore(std::move(manager), std::move(id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The lookup may restore the session from the ledger, so the first view of a session from an
  // earlier process already answers 200.
  co_return RouteReply{session_view(**session), 200};
}

asio::awaitable<ApiResult<RouteReply>> events_page(std::shared_ptr<SessionManager> manager,
                                                   std::string id, std::string_view query,
                                                   std::optional<std::string_view> last_event_id) {
  // A bad cursor is refused before the session is looked up (the query and
  // the header are not looked at after the wait).
  auto cursor = parse_after_cursor(query, last_event_id);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  // Only a cursor that parsed reaches this lookup, so a bad cursor gets its 400 even for an
  // unknown session.
  auto session = co_await lookup_or_restore(std::move(manager), std::move(id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The records are shared, not copied: the page's text is written from
  // them as the transport takes it.
  auto records = shared_events_after(**session, *cursor);  // takes the session lock itself
  if (!records) co_return std::unexpected(std::move(records.error()));
  // The JSON body is null; the page goes out as PageText built over the shared records.
  co_return RouteReply{nullptr, 200, std::nullopt, std::make_shared<PageText>(std::move(*records))};
}

asio::awaitable<ApiResult<RouteReply>> post_events(std::shared_ptr<SessionManager> manager,
                                                   std::string id, RouteBody body) {
  // The body is mapped before the session is looked up.
  auto fields = read_events_body(std::move(body));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  auto accepted =
      co_await post_user_events(std::move(manager), std::move(id), std::move(fields->events));
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  // The accepted items are moved into a reserved array and not copied, giving {"accepted":[...]}
  // in the order post_user_events returned them.
  Json ids = Json::array();
  auto& items = ids.get_ref<Json::array_t&>();
  items.reserve(accepted->size());
  for (Json& item : *accepted) items.push_back(std::move(item));
  Json answer = Json::object();
  answer["accepted"] = std::move(ids);
  co_return RouteReply{std::move(answer), 200};
}

asio::awaitable<ApiResult<RouteReply>> local_sessions(std::shared_ptr<SessionManager> manager,
                                                      std::string query) {
  // The listing's JSON is the reply body as it stands, under 200.
  auto listing = co_await list_local_sessions(std::move(manager), std::move(query));
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return RouteReply{std::move(*listing), 200};
}

}  // namespace

// ---- Errors --------------------------------------------------------------------

Json error_body(std::string_view type, std::string_view message) {
  // Example: type "t" and message "m" give {"error":{"message":"m","type":"t"},"type":"error"}.
  Json error = Json::object();
  error["message"] = std::string(message);
  error["type"] = std::string(type);
  Json body = Json::object();
  body["error"] = std::move(error);
  body["type"] = "error";
  return body;
}

// The status comes from the error's own kind, narrowed to the 16 bits of RouteReply.
RouteReply error_reply(const ApiError& error) {
  return RouteReply{error_body(error.type(), error.message),
                    static_cast<std::uint16_t>(error.status())};
}

// ---- Routing -------------------------------------------------------------------

namespace {

// The path shapes of the route table.
enum class Shape { None, Sessions, LocalSessions, Session, Events, Stream };

// id is a view into the matched path, so it is only valid while the path's text is.
struct PathShape {
  Shape shape = Shape::None;
  std::string_view id;
};

// Example: "//v1/sessions/abc/events/" is trimmed to "v1/sessions/abc/events", whose four segments
// give Events with id "abc". This rule never gives Stream, because "…/events/stream" has five
// segments.
PathShape lenient_shape(std::string_view route) {
  while (!route.empty() && route.front() == '/') route.remove_prefix(1);
  while (!route.empty() && route.back() == '/') route.remove_suffix(1);

  // Up to four segments are kept; `count` goes on counting, since five and
  // more match nothing. An empty route path is one empty segment.
  std::array<std::string_view, 4> segments;
  // Inner empty segments count too: "v1//sessions" is three segments with an empty second one, so
  // it matches nothing.
  std::size_t count = 0;
  for (;;) {
    const std::size_t slash = route.find('/');
    if (count < segments.size()) segments[count] = route.substr(0, slash);
    ++count;
    if (slash == std::string_view::npos) break;
    route.remove_prefix(slash + 1);
  }
  // Fewer than two segments covers the bare "v1" and the empty path.
  if (count < 2 || count > 4 || segments[0] != "v1") return {};
  if (count == 2 && segments[1] == "sessions") return {Shape::Sessions, {}};
  if (count == 2 && segments[1] == "local-sessions") return {Shape::LocalSessions, {}};
  if (count == 3 && segments[1] == "sessions") return {Shape::Session, segments[2]};
  if (count == 4 && segments[1] == "sessions" && segments[3] == "events")
    return {Shape::Events, segments[2]};
  return {};
}

// No slash is trimmed here: "/v1/sessions/" has an empty id and "/v1/sessions/abc/" has the tail
// "/", so both match nothing.
PathShape exact_shape(std::string_view path) {
  if (path == "/v1/sessions") return {Shape::Sessions, {}};
  if (path == "/v1/local-sessions") return {Shape::LocalSessions, {}};
  constexpr std::string_view kSessions = "/v1/sessions/";
  if (!path.starts_with(kSessions)) return {};
  const std::string_view rest = path.substr(kSessions.size());
  const std::size_t slash = rest.find('/');
  const std::string_view id = rest.substr(0, slash);
  if (id.empty()) return {};
  if (slash == std::string_view::npos) return {Shape::Session, id};
  const std::string_view tail = rest.substr(slash);
  if (tail == "/events") return {Shape::Events, id};
  if (tail == "/events/stream") return {Shape::Stream, id};
  return {};
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path, std::string_view query,
                       PathRule rule) {
  RouteMatch match;
  match.query = query;
  // The id is copied into the match before any shape check, so a match with no route still carries
  // it.
  const PathShape shape = rule == PathRule::Exact ? exact_shape(path) : lenient_shape(path);
  match.id = shape.id;
  if (shape.shape == Shape::None) return match;
  // The stream's methods are compared case for case: "get" gets StreamMethodNotAllowed, while the
  // other shapes accept it.
  if (shape.shape == Shape::Stream) {
    match.op = method == "GET" || method == "HEAD" ? RouteOp::EventStream
                                                   : RouteOp::StreamMethodNotAllowed;
    return match;
  }
  // Methods are matched without regard to ASCII case.
  auto verb_is = [&](std::string_view wanted) {
    return text::equal_ignoring_ascii_case(method, wanted);
  };
  auto pick = [&](std::string_view wanted, RouteOp op) {
    match.op = verb_is(wanted) ? op : RouteOp::MethodNotAllowed;
  };
  switch (shape.shape) {
    case Shape::Sessions: pick("POST", RouteOp::CreateSession); break;
    case Shape::LocalSessions: pick("GET", RouteOp::LocalSessions); break;
    case Shape::Session: pick("GET", RouteOp::ViewSession); break;
    case Shape::Events:
      // The events path is the only one that takes two methods; any other method there gets
      // MethodNotAllowed.
      if (verb_is("GET")) match.op = RouteOp::EventsPage;
      else if (verb_is("POST")) match.op = RouteOp::PostEvents;
      else match.op = RouteOp::MethodNotAllowed;
      break;
    case Shape::None:
    case Shape::Stream: break;
  }
  return match;
}

RouteMatch match_route(std::string_view method, std::string_view path) {
  // The path splits at its first '?': "/v1/sessions?a=1" gives the path "/v1/sessions" and the
  // query "a=1".
  const std::size_t question = path.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : path.substr(question + 1);
  RouteMatch match = match_route(method, path.substr(0, question), query, PathRule::Lenient);
  // plain holds only for a path with no query that starts with exactly one slash; "//v1/sessions"
  // still matches leniently but is not plain.
  match.plain =
      question == std::string_view::npos && path.starts_with('/') && !path.starts_with("//");
  return match;
}

namespace {

asio::awaitable<ApiResult<RouteReply>> route_request(std::shared_ptr<SessionManager> manager,
                                                     RouteRequest request) {
  const RouteMatch& match = request.match;
  // Only a creation and a post read their body; for the others its bytes
  // go now.
  if (match.op != RouteOp::CreateSession && match.op != RouteOp::PostEvents)
    request.body = RouteBody();
  // Each handler takes the id as an owned string copied from the match.
  switch (match.op) {
    case RouteOp::CreateSession:
      co_return co_await create(std::move(manager), std::move(request.body));
    case RouteOp::ViewSession: co_return co_await view(std::move(manager), std::string(match.id));
    case RouteOp::EventsPage:
      co_return co_await events_page(std::move(manager), std::string(match.id), match.query,
                                     request.last_event_id);
    case RouteOp::PostEvents:
      co_return co_await post_events(std::move(manager), std::string(match.id),
                                     std::move(request.body));
    case RouteOp::LocalSessions:
      co_return co_await local_sessions(std::move(manager), std::string(match.query));
    case RouteOp::MethodNotAllowed:
      co_return refusal(405, ApiErrorKind::InvalidRequest, "method not allowed");
    case RouteOp::EventStream:
    case RouteOp::StreamMethodNotAllowed:
    // These ops are not served here and fall through to the 404 below, like an unknown route.
    case RouteOp::NoSuchRoute: break;
  }
  co_return refusal(404, ApiErrorKind::NotFound, "no such route");
}

}  // namespace

asio::awaitable<RouteReply> dispatch(std::shared_ptr<SessionManager> manager,
                                     RouteRequest request) {
  // The match is copied out before the request is moved into route_request, because reply_session
  // needs it afterwards.
  const RouteMatch match = request.match;
  auto routed = co_await route_request(std::move(manager), std::move(request));
  // A failed operation becomes its error body, so reply_session sees that body and status as well.
  RouteReply reply = routed ? std::move(*routed) : error_reply(routed.error());
  reply.session = reply_session(match, reply.status, reply.body);
  co_return reply;
}

std::optional<RouteSession> reply_session(const RouteMatch& match, std::uint16_t status,
                                          const Json& body) {
  // A creation only names its session on a 201 whose body has a string "id"; the true flag marks a
  // new session.
  if (match.op == RouteOp::CreateSession) {
    if (status != 201 || !body.is_object()) return std::nullopt;
    const auto id = body.find("id");
    if (id == body.end() || !id->is_string()) return std::nullopt;
    return RouteSession{id->get<std::string>(), true};
  }
  // Every other reply on a path with an id names that session, a 404 or 405 included; /v1/sessions
  // and /v1/local-sessions name none.
  if (match.id.empty()) return std::nullopt;
  return RouteSession{std::string(match.id), false};
}

// ---- Cursors and bodies ----------------------------------------------------------

ApiResult<std::optional<std::uint64_t>> parse_after_cursor(
    std::string_view query, std::optional<std::string_view> fallback) {
  std::optional<std::string_view> value;
  // The query is split at '&' and the first piece that starts with "after=" wins:
  // "a=1&after=5&after=7" gives "5". A bare "after" with no '=' is not taken.
  for (std::string_view rest = query;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("after=")) {
      value = piece.substr(6);
      break;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // The Last-Event-ID header counts only when the query has no after= piece.
  if (!value) value = fallback;
  // No cursor at all is a success with an empty value, not a refusal.
  if (!value) return std::optional<std::uint64_t>();

  // A leading plus is accepted ("+5" is 5), and the value is parsed as it stands in the query,
  // without percent-decoding.
  const auto cursor = text::parse_decimal(*value, {.plus = true});
  if (!cursor) return std::unexpected(ApiError::invalid_request(std::string(kBadCursor)));
  return std::optional<std::uint64_t>(*cursor);
}

RouteBody::RouteBody(json::OwnedValue value) : value_(std::move(value)) {}

std::expected<RouteBody, std::string> RouteBody::check(std::string bytes) {
  // Nesting deeper than kBodyMaxDepth is refused here, and the error comes back as its rendered
  // text.
  auto checked = json::check_owned(std::move(bytes), kBodyMaxDepth);
  if (!checked) return std::unexpected(checked.error().render());
  return RouteBody(std::move(*checked));
}

// A default RouteBody holds no value, which is how a request with no body is told apart from an
// empty one.
const json::RawValue* RouteBody::text() const { return value_ ? &value_->value : nullptr; }

ApiResult<CreateBody> read_create_body(RouteBody body) {
  const json::RawValue* text = body.text();
  if (!text) return body_required();
  // The array flag and size go along so that whole_create_body can require all four positional
  // fields.
  return whole_create_body(create_body_record().read(*text), text->is_array(), text->size());
}

ApiResult<EventsBody> read_events_body(RouteBody body) {
  const json::RawValue* text = body.text();
  if (!text) return body_required();
  auto fields = events_body_record().read(*text);
  // A body of the wrong shape, or an event that fails to decode, is refused as "invalid body: "
  // plus the reader's error.
  if (!fields) return invalid_body(fields.error());
  return std::move(*fields);
}

}  // namespace radu::agent
