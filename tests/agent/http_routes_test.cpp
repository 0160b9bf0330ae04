/*
 * Checks the request front end that both transports share: the bearer check, exact path matching,
 * splitting of the target, the single decision taken on a request head, `Last-Event-ID`
 * extraction, the body nesting check and the error answers. Most tests go through a table of
 * inputs and compare a bool or a string. `DecidesOnceOnTheHead` builds an `EndpointState` with a
 * token and a manager that holds one session. It then turns each `Decision` alternative into text,
 * so one column covers answering now, streaming and needing the body.
 */
#include "agent/http/front.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/http/response.hpp"
#include "agent/route.hpp"
#include "agent/session_fixture.hpp"

namespace radu::agent::http {
namespace {

// The scheme is case-sensitive, exactly one space separates it from the token, and the token must
// match byte for byte.
TEST(HttpBearer, OnlyTheExactSchemeAndTokenPass) {
  struct Case {
    std::optional<std::string> value;  // the authorization field; none when absent
    bool accepted;
  };
  const Case cases[] = {
      {"Bearer tok", true},  {std::nullopt, false},
      {"bearer tok", false}, {"Bearer  tok", false},  // the presented token is " tok"
      {"Bearer:tok", false}, {"Bearer", false},
      {"Bearer ", false},    {"Bearer tok ", false},  // nothing is trimmed from the presented token
      {"Bearer to", false},  {"Bearer tokk", false},
      {"Basic tok", false},  {"Bearer t\x80k", false},  // a byte above 0x7E refuses the whole value
  };
  for (const Case& c : cases) {
    // A Host field is always present, so the Authorization field is looked up among other fields
    // rather than being the only one.
    Fields fields = {{"Host", "x"}};
    if (c.value) fields.emplace_back("Authorization", *c.value);
    EXPECT_EQ(bearer_accepted("tok", fields), c.accepted) << c.value.value_or("<none>");
  }
}

// Field names match without regard to case, and only the first Authorization field is compared. A
// wrong first value refuses the request even when a later field holds the right token.
TEST(HttpBearer, TheFirstAuthorizationFieldCountsWhateverItsCase) {
  EXPECT_TRUE(bearer_accepted("tok", {{"AUTHORIZATION", "Bearer tok"}, {"authorization", "x"}}));
  EXPECT_FALSE(bearer_accepted("tok", {{"authorization", "x"}, {"Authorization", "Bearer tok"}}));
}

TEST(HttpBearer, ATokenOutsideVisibleAsciiCanNeverBePresented) {
  const std::string token = "t\xC3\xA9k";  // "ték"
  // The presented value carries the same non-ASCII bytes, and those bytes refuse the value before
  // any comparison.
  EXPECT_FALSE(bearer_accepted(token, {{"authorization", "Bearer " + token}}));
  // A tab is allowed in the value and compared like any other byte.
  EXPECT_TRUE(bearer_accepted("a\tb", {{"authorization", "Bearer a\tb"}}));
}

TEST(HttpBearer, TheRefusalIsTheAuthenticationErrorBody) {
  Response response = unauthorized();
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(response.field("content-type"), "application/json");
  // The exact bytes are compared, so field order and escaping in the JSON body matter.
  EXPECT_EQ(response.body,
            R"({"error":{"message":"invalid bearer token","type":"authentication_error"},)"
            R"("type":"error"})");
}

// What the exact path rule makes of a path: a JSON path, the event stream
// path, or none.
enum class PathKind { None, Json, Stream };

// Folds `RouteOp` into three kinds. `StreamMethodNotAllowed` counts as Stream because the path
// matched the stream route even though the method did not.
PathKind kind_of(RouteOp op) {
  switch (op) {
    case RouteOp::NoSuchRoute: return PathKind::None;
    case RouteOp::EventStream:
    case RouteOp::StreamMethodNotAllowed: return PathKind::Stream;
    default: return PathKind::Json;
  }
}

TEST(HttpRoutes, PathsMatchExactlyOnTheRawPath) {
  struct Case {
    std::string_view path;
    PathKind kind;
    std::string_view id;
  };
  const Case cases[] = {
      {"/v1/sessions", PathKind::Json, ""},
      {"/v1/local-sessions", PathKind::Json, ""},
      {"/v1/sessions/abc", PathKind::Json, "abc"},
      {"/v1/sessions/abc/events", PathKind::Json, "abc"},
      {"/v1/sessions/a%2Fb/events/stream", PathKind::Stream, "a%2Fb"},
      {"/v1/sessions/", PathKind::None, ""},
      {"/v1/sessions//events", PathKind::None, ""},
      {"/v1/sessions//events/stream", PathKind::None, ""},
      {"/v1/sessions/abc/", PathKind::None, ""},
      {"/v1/sessions/abc/events/", PathKind::None, ""},
      {"/v1/sessions/abc/events/stream/", PathKind::None, ""},
      {"/v1/sessions/abc/stream", PathKind::None, ""},
      {"/v1/sessions/abc/events/stream/x", PathKind::None, ""},
      {"/V1/sessions", PathKind::None, ""},
      {"//v1/sessions", PathKind::None, ""},
      {"/", PathKind::None, ""},
      {"/v1", PathKind::None, ""},
  };
  for (const Case& c : cases) {
    // Every case uses GET, an empty query and the exact rule. Percent escapes stay raw (the id
    // "a%2Fb" is not decoded). Empty ids, trailing or doubled slashes, extra segments and a
    // changed letter case all give no route.
    const RouteMatch match = match_route("GET", c.path, "", PathRule::Exact);
    EXPECT_EQ(kind_of(match.op), c.kind) << c.path;
    // The id is checked only for stream matches; the table leaves it empty for the other kinds.
    if (c.kind == PathKind::Stream) {
      EXPECT_EQ(match.id, c.id) << c.path;
    }
  }
}

TEST(HttpRoutes, TargetsSplitIntoRawPathAndQuery) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::string_view query;
  };
  const Case cases[] = {
      {"/v1/sessions/s/events?after=4", "/v1/sessions/s/events", "after=4"},
      {"/v1/sessions?a?b", "/v1/sessions", "a?b"},
      {"/v1/x%20y", "/v1/x%20y", ""},
      {"http://127.0.0.1:9/v1/sessions?x=1", "/v1/sessions", "x=1"},
      {"http://127.0.0.1:9", "/", ""},
      {"http://127.0.0.1:9?q", "/", "q"},
  };
  for (const Case& c : cases) {
    // The split is at the first '?', so later '?' characters stay in the query ("a?b"). An
    // absolute-form target loses its scheme and authority, and an empty path becomes "/".
    const TargetParts parts = split_target(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

// The head decision both transports take, for each of its outcomes.
TEST(HttpFront, DecidesOnceOnTheHead) {
  // The manager holds only "s1", which makes "s2" a session that is not held.
  EndpointState state;
  state.token = std::make_shared<const std::string>("tok");
  state.manager = SessionManager::create(AgentConfig{});
  state.manager->insert_session(testing::test_session(testing::SessionFields().id("s1")));
  const std::string view = session_view_text(*state.manager->find_session("s1"));
  const std::string limit = R"({"error":{"message":"unreadable body: length limit exceeded",)"
                            R"("type":"invalid_request_error"},"type":"error"})";
  // An empty string for the cases whose answer carries no body.
  const std::string no_body;

  struct Case {
    std::string method;
    std::string target;
    bool bearer;
    BodyAhead body;
    std::string expected;  // "answer <status> <allow> <body>", "stream <id> <query>", "body <op>"
  };
  // One byte over the limit and exactly at it. On a JSON route a declared length over `kBodyLimit`
  // is answered with 400 at once, while the exact limit still asks for the body. The stream route
  // ignores the body entirely (`big` still streams).
  const auto big = std::optional<std::uint64_t>(kBodyLimit + 1);
  const auto at_limit = std::optional<std::uint64_t>(kBodyLimit);
  // The token is checked before anything else, so an unknown path without it gets 401, not 404. A
  // held session with nothing ahead is answered at once with its view. With a body ahead, or when
  // the session is not held, the decision waits for the body. A lower-case "get" is refused on the
  // stream path yet answered on a session path.
  const Case cases[] = {
      {"GET", "/v1/sessions/s1", false, {}, "answer 401  " + unauthorized().body},
      {"GET", "/nowhere", false, {}, "answer 401  " + unauthorized().body},
      {"GET", "/nowhere", true, {}, "answer 404  "},
      {"GET", "/v1/sessions/s1/", true, {}, "answer 404  "},
      {"PUT", "/v1/sessions/s1/events/stream", true, {}, "answer 405 GET,HEAD "},
      {"get", "/v1/sessions/s1/events/stream", true, {}, "answer 405 GET,HEAD "},
      {"GET", "/v1/sessions/s1/events/stream?after=2", true, {big, true}, "stream s1 after=2"},
      {"HEAD", "http://h:1/v1/sessions/x/events/stream", true, {}, "stream x "},
      {"POST", "/v1/sessions", true, {big, true}, "answer 400  " + limit},
      {"GET", "/v1/sessions/s1", true, {big, false}, "answer 400  " + limit},
      {"POST", "/v1/sessions", true, {at_limit, true}, "body CreateSession"},
      {"GET", "/v1/sessions/s1", true, {}, "answer 200  " + view},
      {"get", "/v1/sessions/s1?x", true, {std::uint64_t{0}, false}, "answer 200  " + view},
      {"GET", "/v1/sessions/s1", true, {std::nullopt, true}, "body ViewSession"},
      {"GET", "/v1/sessions/s2", true, {}, "body ViewSession"},  // not held: it may be restored
      {"DELETE", "/v1/sessions/s1", true, {}, "body MethodNotAllowed"},
      {"GET", "/v1/sessions/s1/events", true, {}, "body EventsPage"},
      {"POST", "/v1/sessions/s1/events", true, {std::nullopt, true}, "body PostEvents"},
      {"GET", "/v1/local-sessions", true, {}, "body LocalSessions"},
  };
  // Names only the ops that a `NeedsBody` is expected to carry. Any other op prints "other" and so
  // fails the comparison.
  auto op_name = [](RouteOp op) -> std::string {
    switch (op) {
      case RouteOp::CreateSession: return "CreateSession";
      case RouteOp::ViewSession: return "ViewSession";
      case RouteOp::EventsPage: return "EventsPage";
      case RouteOp::PostEvents: return "PostEvents";
      case RouteOp::LocalSessions: return "LocalSessions";
      case RouteOp::MethodNotAllowed: return "MethodNotAllowed";
      default: return "other";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Field names are lower case here; the Authorization field is added only for the cases that
    // carry the token.
    RequestHead head{c.method, c.target, {{"host", "h"}}};
    if (c.bearer) head.fields.emplace_back("authorization", "Bearer tok");
    Decision decision = decide(state, head, c.body);
    std::string got;
    if (auto* now = std::get_if<AnswerNow>(&decision)) {
      const Response& r = now->response;
      got = "answer " + std::to_string(r.status) + " " +
            std::string(r.field("allow").value_or("")) + " " + r.body;
    } else if (auto* events = std::get_if<StreamEvents>(&decision)) {
      got = "stream " + std::string(events->route.id) + " " + std::string(events->route.query);
    } else {
      const NeedsBody& needs = std::get<NeedsBody>(decision);
      // Every body read is bounded by the same `kBodyLimit`, whatever the route.
      EXPECT_EQ(needs.limit, kBodyLimit);
      got = "body " + op_name(needs.route.op);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(HttpRoutes, LastEventIdIsTakenOnlyAsVisibleText) {
  // The first matching field wins, whatever its case. Tab and the bytes from space to '~' are
  // accepted. Other control bytes, DEL, non-ASCII bytes or no field at all give nothing.
  EXPECT_EQ(last_event_id({{"Last-Event-ID", "12"}, {"last-event-id", "13"}}), "12");
  EXPECT_EQ(last_event_id({{"last-event-id", "1\t2"}}), "1\t2");
  EXPECT_EQ(last_event_id({{"last-event-id", " ~"}}), " ~");
  EXPECT_EQ(last_event_id({{"last-event-id", "1\x1F"}}), std::nullopt);
  EXPECT_EQ(last_event_id({{"last-event-id", "1\x7F"}}), std::nullopt);
  EXPECT_EQ(last_event_id({{"last-event-id", "\xC3\xA9"}}), std::nullopt);
  EXPECT_EQ(last_event_id({{"x", "1"}}), std::nullopt);
}

TEST(HttpRoutes, BodiesNestOneLevelLessThanTheReaderAllows) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 nested arrays parse and 128 are refused; the error reports column 128, where the extra '['
  // sits. Input that is only whitespace is refused, while whitespace after a value is accepted,
  // and `text()` yields the parsed document.
  EXPECT_TRUE(RouteBody::check(nested(127)).has_value());
  auto refused = RouteBody::check(nested(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(RouteBody::check(" ").error(), "EOF while parsing a value at line 1 column 1");
  auto checked = RouteBody::check("{\"a\":1}  \n");
  ASSERT_TRUE(checked.has_value());
  ASSERT_NE(checked->text(), nullptr);
  EXPECT_EQ(checked->text()->to_nlohmann(), nlohmann::json({{"a", 1}}));
}

TEST(HttpResponses, ErrorAnswersCarryTheApiErrorBody) {
  // Each API error kind maps to its status and type name, and an empty message is kept as "".
  Response conflict = api_error_response(ApiError::conflict("m"));
  EXPECT_EQ(conflict.status, 409u);
  EXPECT_EQ(conflict.field("content-type"), "application/json");
  EXPECT_EQ(conflict.body, R"({"error":{"message":"m","type":"conflict_error"},"type":"error"})");
  Response empty_message = api_error_response(ApiError::gone(""));
  EXPECT_EQ(empty_message.status, 410u);
  EXPECT_EQ(empty_message.body, R"({"error":{"message":"","type":"gone_error"},"type":"error"})");
  // Unlike the router's own 405, this answer carries an Allow field and no body.
  Response not_allowed = stream_method_not_allowed();
  EXPECT_EQ(not_allowed.status, 405u);
  EXPECT_EQ(not_allowed.field("allow"), "GET,HEAD");
  EXPECT_TRUE(not_allowed.body.empty());
}

}  // namespace
}  // namespace radu::agent::http
