#include "agent/http/front.hpp"

#include <algorithm>
#include <cstddef>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace radu::agent::http {

namespace {

// Where the path of an absolute-form target ("http://host:port/path?q")
// starts; npos when the target is not of that form.
std::size_t absolute_path_start(std::string_view target) {
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string_view::npos;
  for (char c : target.substr(0, scheme_end)) {
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!scheme_char) return std::string_view::npos;
  }
  const std::size_t authority = scheme_end + 3;
  const std::size_t end = target.find_first_of("/?", authority);
  return end == std::string_view::npos ? target.size() : end;
}

// The target from its path on: origin-form as it is, absolute-form without
// scheme and authority.
std::string_view path_and_query(std::string_view target) {
  if (target.starts_with('/')) return target;
  const std::size_t start = absolute_path_start(target);
  if (start == std::string_view::npos) return target;
  return target.substr(start);
}

std::string_view digest_view(const digest::Sha256& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

std::optional<std::string_view> find_field(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields)
    if (text::equal_ignoring_ascii_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

TargetParts split_target(std::string_view target) {
  std::string_view rest = path_and_query(target);
  TargetParts parts;
  const std::size_t mark = rest.find('?');
  parts.path = rest.substr(0, mark);
  if (mark != std::string_view::npos) parts.query = rest.substr(mark + 1);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

bool visible_text(std::string_view value) {
  // A header value (no control byte but tab, no DEL) of ASCII alone.
  return text::is_header_value(value) && std::none_of(value.begin(), value.end(), [](char c) {
           return static_cast<unsigned char>(c) > 0x7F;
         });
}

namespace {

// The check against the configured token's digest: printable bytes (or
// tab) only, "Bearer " and then the token. Fixed-size digests: the
// comparison's time does not depend on how much of the presented token
// matches, nor on its length.
bool bearer_matches(const digest::Sha256& configured, const Fields& fields) {
  const auto value = find_field(fields, "authorization");
  if (!value || !visible_text(*value)) return false;
  constexpr std::string_view kScheme = "Bearer ";
  if (!value->starts_with(kScheme)) return false;
  const digest::Sha256 presented = digest::sha256(value->substr(kScheme.size()));
  return digest::equal_constant_time(digest_view(presented), digest_view(configured));
}

}  // namespace

const digest::Sha256& EndpointState::token_digest() const {
  if (digested_token_ != token) {
    token_digest_ = digest::sha256(token ? std::string_view(*token) : std::string_view());
    digested_token_ = token;
  }
  return token_digest_;
}

bool bearer_accepted(std::string_view token, const Fields& fields) {
  return bearer_matches(digest::sha256(token), fields);
}

bool bearer_accepted(const EndpointState& state, const Fields& fields) {
  return bearer_matches(state.token_digest(), fields);
}

Response unauthorized() {
  return error_response(401, "authentication_error", "invalid bearer token");
}

Response stream_method_not_allowed() {
  Response response = empty_response(405);
  response.fields.emplace_back("allow", "GET,HEAD");
  return response;
}

std::optional<std::string_view> last_event_id(const Fields& fields) {
  auto value = find_field(fields, "last-event-id");
  if (!value || !visible_text(*value)) return std::nullopt;
  return value;
}

Response unreadable_body(std::string_view cause) {
  return api_error_response(ApiError::invalid_request("unreadable body: " + std::string(cause)));
}

namespace {

// The view of a session the map holds, as dispatch would answer it.
std::optional<Response> held_session_view(const EndpointState& state, std::string_view id) {
  std::shared_ptr<Session> session = state.manager->find_session(std::string(id));
  if (!session) return std::nullopt;
  Response response;
  response.status = 200;
  response.fields.emplace_back("content-type", "application/json");
  response.body = session_view_text(*session);
  return response;
}

}  // namespace

Decision decide(const EndpointState& state, const RequestHead& head, BodyAhead body) {
  // Which of several authorization fields holds the token is not for the
  // server to guess: the request is refused before any of them is looked at.
  std::size_t authorizations = 0;
  for (const auto& [name, value] : head.fields)
    if (text::equal_ignoring_ascii_case(name, "authorization")) ++authorizations;
  if (authorizations > 1)
    return AnswerNow{text_response(400, "more than one authorization header"), true};
  if (!bearer_accepted(state, head.fields)) return AnswerNow{unauthorized(), true};
  const TargetParts target = split_target(head.target);
  const RouteMatch route = match_route(head.method, target.path, target.query, PathRule::Exact);
  switch (route.op) {
    case RouteOp::NoSuchRoute: return AnswerNow{empty_response(404)};
    case RouteOp::StreamMethodNotAllowed: return AnswerNow{stream_method_not_allowed()};
    case RouteOp::EventStream: return StreamEvents{route};
    default: break;
  }
  if (body.declared && *body.declared > kBodyLimit)
    return AnswerNow{unreadable_body(kLengthLimitExceeded)};
  // A request that needs no waiting is answered without the coroutines of
  // answer_json.
  if (route.op == RouteOp::ViewSession && !body.follows) {
    if (std::optional<Response> view = held_session_view(state, route.id))
      return AnswerNow{std::move(*view)};
  }
  return NeedsBody{route, kBodyLimit};
}

boost::asio::awaitable<Response> answer_json(const EndpointState& state, const RequestHead& head,
                                             RouteMatch route, BodyRead body) {
  if (!body) co_return unreadable_body(body.error());
  RouteBody checked;
  if (!body->empty()) {
    auto parsed = RouteBody::check(std::move(*body));
    if (!parsed)
      co_return api_error_response(ApiError::invalid_request("invalid JSON: " + parsed.error()));
    checked = std::move(*parsed);
  }
  // The route reads what it keeps of the body and lets its bytes go before
  // it waits.
  RouteRequest request{route, std::move(checked), last_event_id(head.fields)};
  RouteReply reply = co_await dispatch(state.manager, std::move(request));
  if (reply.page) co_return page_response(reply.status, std::move(reply.page));
  Response response = json_response(reply.status, reply.body);
  // Nobody but this client can learn the id of the session its creation
  // made: the session lasts only if the answer reaches it.
  if (reply.session && reply.session->created)
    response.created = std::make_unique<CreatedSession>(state.manager, reply.session->id);
  co_return response;
}

}  // namespace radu::agent::http
