#include "agent/http/routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "agent/http/response.hpp"
#include "agent/route.hpp"

namespace radu::agent::http {
namespace {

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
    Fields fields = {{"Host", "x"}};
    if (c.value) fields.emplace_back("Authorization", *c.value);
    EXPECT_EQ(bearer_accepted("tok", fields), c.accepted) << c.value.value_or("<none>");
  }
}

TEST(HttpBearer, TheFirstAuthorizationFieldCountsWhateverItsCase) {
  EXPECT_TRUE(bearer_accepted("tok", {{"AUTHORIZATION", "Bearer tok"}, {"authorization", "x"}}));
  EXPECT_FALSE(bearer_accepted("tok", {{"authorization", "x"}, {"Authorization", "Bearer tok"}}));
}

TEST(HttpBearer, ATokenOutsideVisibleAsciiCanNeverBePresented) {
  const std::string token = "t\xC3\xA9k";  // "ték"
  EXPECT_FALSE(bearer_accepted(token, {{"authorization", "Bearer " + token}}));
  // A tab is allowed in the value and compared like any other byte.
  EXPECT_TRUE(bearer_accepted("a\tb", {{"authorization", "Bearer a\tb"}}));
}

TEST(HttpBearer, TheRefusalIsTheAuthenticationErrorBody) {
  Response response = unauthorized();
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(response.field("content-type"), "application/json");
  EXPECT_EQ(response.body,
            R"({"error":{"message":"invalid bearer token","type":"authentication_error"},)"
            R"("type":"error"})");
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
    const EndpointPath match = match_endpoint_path(c.path);
    EXPECT_EQ(match.kind, c.kind) << c.path;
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
    std::string_view routed;
  };
  const Case cases[] = {
      {"/v1/sessions/s/events?after=4", "/v1/sessions/s/events", "after=4",
       "/v1/sessions/s/events?after=4"},
      {"/v1/sessions?a?b", "/v1/sessions", "a?b", "/v1/sessions?a?b"},
      {"/v1/x%20y", "/v1/x%20y", "", "/v1/x%20y"},
      {"http://127.0.0.1:9/v1/sessions?x=1", "/v1/sessions", "x=1", "/v1/sessions?x=1"},
      {"http://127.0.0.1:9", "/", "", "/"},
      {"http://127.0.0.1:9?q", "/", "q", "/?q"},
  };
  for (const Case& c : cases) {
    const TargetParts parts = split_target(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
    EXPECT_EQ(route_path(c.target), c.routed) << c.target;
  }
}

TEST(HttpRoutes, LastEventIdIsTakenOnlyAsVisibleText) {
  EXPECT_EQ(last_event_id({{"Last-Event-ID", "12"}, {"last-event-id", "13"}}), "12");
  EXPECT_EQ(last_event_id({{"last-event-id", "1\t2"}}), "1\t2");
  EXPECT_EQ(last_event_id({{"last-event-id", "1\x7F"}}), std::nullopt);
  EXPECT_EQ(last_event_id({{"last-event-id", "\xC3\xA9"}}), std::nullopt);
  EXPECT_EQ(last_event_id({{"x", "1"}}), std::nullopt);
}

TEST(HttpRoutes, BodiesNestOneLevelLessThanTheReaderAllows) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_body(nested(127)).has_value());
  auto refused = parse_body(nested(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_body(" ").error(), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(parse_body("{\"a\":1}  \n").value(), nlohmann::json({{"a", 1}}));
}

TEST(HttpResponses, ErrorAnswersCarryTheApiErrorBody) {
  Response conflict = api_error_response(ApiError::conflict("m"));
  EXPECT_EQ(conflict.status, 409u);
  EXPECT_EQ(conflict.field("content-type"), "application/json");
  EXPECT_EQ(conflict.body, R"({"error":{"message":"m","type":"conflict_error"},"type":"error"})");
  Response empty_message = api_error_response(ApiError::gone(""));
  EXPECT_EQ(empty_message.status, 410u);
  EXPECT_EQ(empty_message.body, R"({"error":{"message":"","type":"gone_error"},"type":"error"})");
  Response not_allowed = stream_method_not_allowed();
  EXPECT_EQ(not_allowed.status, 405u);
  EXPECT_EQ(not_allowed.field("allow"), "GET,HEAD");
  EXPECT_TRUE(not_allowed.body.empty());
}

}  // namespace
}  // namespace radu::agent::http
