/*
 * Tests the agent's router. match_route turns a method, path and query into a RouteOp with a
 * session id, and the body readers map a checked JSON body into a create or events request.
 * parse_after_cursor reads the replay cursor, and dispatch runs a matched request against a
 * SessionManager to give a RouteReply: a status, a body, and page text for events pages. The
 * RouteTest fixture holds a manager with one in-memory session and runs each dispatch to
 * completion on its own runtime. Bodies are fed in both transport forms, so each reader must
 * answer the same either way.
 */
#include "agent/route.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session/events.hpp"
#include "support/runtime.hpp"

namespace radu::agent {
namespace {

using nlohmann::json;
using rt::Runtime;

// A session with no adapter process behind it.
std::shared_ptr<Session> make_session(std::string id, std::uint64_t retained = 10000) {
  // The cwd and permission mode set here are what the session views in
  // AnswersEachRowOfTheRouteTable echo back. retained bounds how many appended events stay
  // replayable.
  return std::make_shared<Session>(SessionInit{.id = std::move(id),
                                               .cwd = "/w/a",
                                               .system = "",
                                               .created_at = "2026-12-10T02:05:17.004Z",
                                               .ledger_root = std::nullopt,
                                               .permission_mode = "plan",
                                               .retained_events = retained});
}

// Appends `count` message events under the session lock, as producers do.
void append_messages(Session& session, int count) {
  std::vector<json> events;
  for (int i = 0; i < count; ++i)
    events.push_back(json{{"type", "agent.message"}, {"text", "m" + std::to_string(i)}});
  // The events are built before the lock is taken, so the lock covers only the append. Cursors
  // come out in append order starting at 1, as the page tests show.
  std::lock_guard guard(session.lock);
  append_events(session, session.state, std::move(events));
}

std::string error_text(ApiErrorKind kind, std::string_view message) {
  // Gives the exact text of a router refusal, so reply bodies can be compared as strings.
  return error_body(type_text(kind), message).dump();
}

// A reply's body as a value: an events page's read from its text (written
// from a copy, so the reply keeps its page).
json body_of(const RouteReply& reply) {
  // A plain reply carries its JSON in body; only an events page is held as text instead.
  if (!reply.page) return reply.body;
  PageText page = *reply.page;
  return json::parse(std::move(page).whole());
}

// The cursors of an events page's "data", in order.
std::vector<std::string> cursors_of(const json& page) {
  std::vector<std::string> out;
  for (const json& event : page.at("data")) out.push_back(event.at("cursor"));
  return out;
}

// A body as HTTP gives it: its text, checked. None stays none.
RouteBody checked_body(const std::optional<json>& body) {
  if (!body) return RouteBody();
  // Going through RouteBody::check mirrors HTTP. If the check fails, the test fails and the case
  // goes on with no body.
  auto checked = RouteBody::check(body->dump());
  EXPECT_TRUE(checked.has_value());
  return checked ? std::move(*checked) : RouteBody();
}

// A body in the two forms the transports give: a value inside a larger
// checked text (the tunnel's frame) and its own text, checked (HTTP's). No
// body stays none in both.
std::vector<RouteBody> both_forms(const std::optional<json>& body) {
  std::vector<RouteBody> forms;
  // Two empty forms keep the count the same as for a present body, so every case runs twice.
  if (!body) {
    forms.emplace_back();
    forms.emplace_back();
    return forms;
  }
  // The frame is checked as one text and the body is then found inside it. The reader therefore
  // sees a value embedded in a larger buffer rather than a text of its own.
  auto frame = radu::json::check_owned(R"({"body":)" + body->dump() + R"(,"op":"ma.request"})");
  EXPECT_TRUE(frame.has_value());
  if (frame) {
    // The inner value is found before the frame's bytes are moved into the OwnedValue that pairs
    // them with it.
    const radu::json::RawValue inner = *frame->value.find("body");
    forms.emplace_back(radu::json::OwnedValue{std::move(frame->bytes), inner});
  }
  forms.push_back(checked_body(body));
  return forms;
}

// A manager holding "sesn_a" (5 events, the last 3 retained), whose restore
// hook brings back "sesn_ledgered" and nothing else. Requests go through
// dispatch on a runtime of their own.
class RouteTest : public ::testing::Test {
 protected:
  RouteTest() {
    // The restore hook answers only sesn_ledgered. That is why, in the route table, that id
    // answers 200 while nope answers 404.
    manager = SessionManager::create(
        AgentConfig{},
        [](SessionManager&, std::string id) -> boost::asio::awaitable<std::shared_ptr<Session>> {
          co_return id == "sesn_ledgered" ? make_session(id) : nullptr;
        });
    // Retaining 3 of 5 appended events leaves cursors 3, 4 and 5 replayable and makes cursor 1 too
    // old. The events-page tests rely on this setup.
    session = make_session("sesn_a", 3);
    append_messages(*session, 5);
    manager->insert_session(session);
  }

  RouteReply call(std::string method, std::string path, std::optional<json> body = std::nullopt,
                  std::optional<std::string> last_event_id = std::nullopt) {
    return call_with(std::move(method), std::move(path), checked_body(body),
                     std::move(last_event_id));
  }
  RouteReply call_with(std::string method, std::string path, RouteBody body,
                       std::optional<std::string> last_event_id = std::nullopt) {
    // The last-event-id starts empty and is set only when given, so a call without one matches a
    // request with no such header.
    RouteRequest request{
        .match = match_route(method, path), .body = std::move(body), .last_event_id = std::nullopt};
    if (last_event_id) request.last_event_id = *last_event_id;
    // rt.run drives the dispatch coroutine to completion, so each call returns a finished reply.
    return rt.run(dispatch(manager, std::move(request)));
  }

  Runtime rt = test_support::make_runtime();
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<Session> session;
};

// Under the default rule the method matches in any letter case, and stray slashes at either end of
// the whole path are dropped. A doubled inner slash or a capitalised segment, however, is no
// route.
TEST(MatchRoute, NormalisesMethodAndPath) {
  struct Case {
    std::string method;
    std::string path;
    RouteOp op;
    std::string id;
    std::string query;
  };
  // The query is whatever follows the first '?', later '?' included, and the id stays
  // percent-encoded. /v1/sessions//events still matches, with an empty id. An unknown method, even
  // a non-ASCII one, is method-not-allowed on a known path. No-route matches drop the id but keep
  // the query.
  const Case cases[] = {
      {"POST", "/v1/sessions", RouteOp::CreateSession, "", ""},
      {"POST", "v1/sessions", RouteOp::CreateSession, "", ""},
      {"POST", "/v1/sessions/", RouteOp::CreateSession, "", ""},
      {"POST", "//v1/sessions//", RouteOp::CreateSession, "", ""},
      {"post", "/v1/sessions", RouteOp::CreateSession, "", ""},
      {"pOsT", "/v1/sessions?x=1", RouteOp::CreateSession, "", "x=1"},
      {"POST", "/v1//sessions", RouteOp::NoSuchRoute, "", ""},
      {"POST", "/V1/sessions", RouteOp::NoSuchRoute, "", ""},
      {"POST", "/v1/Sessions", RouteOp::NoSuchRoute, "", ""},
      {"GET", "/v1/sessions", RouteOp::MethodNotAllowed, "", ""},
      {"GET", "/v1/sessions/", RouteOp::MethodNotAllowed, "", ""},
      {"GET", "/v1/sessions/abc?x=1", RouteOp::ViewSession, "abc", "x=1"},
      {"get", "/v1/sessions/abc/", RouteOp::ViewSession, "abc", ""},
      {"GET", "/v1/sessions/a%2Fb?q=1?r", RouteOp::ViewSession, "a%2Fb", "q=1?r"},
      {"GET", "/v1/sessions/abc/?after=2", RouteOp::ViewSession, "abc", "after=2"},
      {"DELETE", "/v1/sessions/abc", RouteOp::MethodNotAllowed, "abc", ""},
      {"POST", "/v1/sessions/abc", RouteOp::MethodNotAllowed, "abc", ""},
      {"GET", "/v1/sessions/abc/events?after=4", RouteOp::EventsPage, "abc", "after=4"},
      {"GET", "/v1/sessions//events", RouteOp::EventsPage, "", ""},
      {"Post", "/v1/sessions/abc/events", RouteOp::PostEvents, "abc", ""},
      {"HEAD", "/v1/sessions/abc/events", RouteOp::MethodNotAllowed, "abc", ""},
      {"PUT", "/v1/sessions/abc/events", RouteOp::MethodNotAllowed, "abc", ""},
      {"PATCH", "/v1/sessions", RouteOp::MethodNotAllowed, "", ""},
      {"G\xC3\xA9T", "/v1/sessions/abc", RouteOp::MethodNotAllowed, "abc", ""},
      {"GET", "/v1/sessions/abc/Events", RouteOp::NoSuchRoute, "", ""},
      {"GET", "/v1/sessions/abc/events/stream", RouteOp::NoSuchRoute, "", ""},
      {"POST", "/v1/sessions/abc/events/stream", RouteOp::NoSuchRoute, "", ""},
      {"GET", "/v1/local-sessions?cwd=%2Fw&x", RouteOp::LocalSessions, "", "cwd=%2Fw&x"},
      {"POST", "/v1/local-sessions", RouteOp::MethodNotAllowed, "", ""},
      {"GET", "/v1/local-sessions/abc", RouteOp::NoSuchRoute, "", ""},
      {"GET", "", RouteOp::NoSuchRoute, "", ""},
      {"GET", "/", RouteOp::NoSuchRoute, "", ""},
      {"GET", "?after=1", RouteOp::NoSuchRoute, "", "after=1"},
      {"GET", "/v1", RouteOp::NoSuchRoute, "", ""},
      {"GET", "/v2/sessions/abc", RouteOp::NoSuchRoute, "", ""},
      {"GET", "/sessions/abc/events", RouteOp::NoSuchRoute, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch match = match_route(c.method, c.path);
    EXPECT_EQ(match.op, c.op);
    EXPECT_EQ(match.id, c.id);
    EXPECT_EQ(match.query, c.query);
  }
}

// The HTTP endpoint's rule: the raw path exactly, the event stream path
// among the routes; its methods are exactly GET and HEAD, the JSON routes'
// any letter case.
TEST(MatchRoute, ExactPathsTakeTheEventStreamAndNothingLoose) {
  struct Case {
    std::string method;
    std::string path;
    RouteOp op;
    std::string id;
  };
  // The stream answers only upper-case GET or HEAD. Any other method, lower-case get included,
  // gives StreamMethodNotAllowed with the id still read. The JSON routes keep any letter case, and
  // any slash out of place is no route.
  const Case cases[] = {
      {"GET", "/v1/sessions/abc/events/stream", RouteOp::EventStream, "abc"},
      {"HEAD", "/v1/sessions/a%2Fb/events/stream", RouteOp::EventStream, "a%2Fb"},
      {"get", "/v1/sessions/abc/events/stream", RouteOp::StreamMethodNotAllowed, "abc"},
      {"POST", "/v1/sessions/abc/events/stream", RouteOp::StreamMethodNotAllowed, "abc"},
      {"get", "/v1/sessions/abc", RouteOp::ViewSession, "abc"},
      {"HEAD", "/v1/sessions/abc", RouteOp::MethodNotAllowed, "abc"},
      {"post", "/v1/sessions", RouteOp::CreateSession, ""},
      {"POST", "/v1/sessions/abc/events", RouteOp::PostEvents, "abc"},
      {"GET", "/v1/local-sessions", RouteOp::LocalSessions, ""},
      {"POST", "/v1/sessions/", RouteOp::NoSuchRoute, ""},
      {"POST", "v1/sessions", RouteOp::NoSuchRoute, ""},
      {"GET", "//v1/sessions/abc", RouteOp::NoSuchRoute, ""},
      {"GET", "/v1/sessions//events", RouteOp::NoSuchRoute, ""},
      {"GET", "/v1/sessions/abc/events/stream/", RouteOp::NoSuchRoute, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // In this form the query is passed apart from the path, and every match carries it through
    // unchanged, whatever the op.
    RouteMatch match = match_route(c.method, c.path, "q=1", PathRule::Exact);
    EXPECT_EQ(match.op, c.op);
    EXPECT_EQ(match.id, c.id);
    EXPECT_EQ(match.query, "q=1");
  }
  // The lenient rule has no event stream.
  EXPECT_EQ(match_route("GET", "/v1/sessions/abc/events/stream", "", PathRule::Lenient).op,
            RouteOp::NoSuchRoute);
}

TEST(MatchRoute, APlainPathHasOneLeadingSlashAndNoQuery) {
  struct Case {
    std::string path;
    bool plain;
  };
  // plain holds only for exactly one leading slash and no '?', even an empty query after it.
  // Trailing slashes are allowed, and an empty path is not plain.
  const Case cases[] = {
      {"/v1/sessions", true},
      {"/v1/sessions///", true},
      {"/v1/sessions?", false},
      {"/v1/sessions?x=1", false},
      {"v1/sessions", false},
      {"//v1/sessions", false},
      {"/", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(match_route("POST", c.path).plain, c.plain) << c.path;
}

// Every reply names the session of a session path, whatever its answer; a
// creation's names the session it made.
TEST_F(RouteTest, TheReplyNamesTheSessionOfItsPath) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::optional<std::string> session;
  };
  // A path with a non-empty id names it even on 400, 404 or 405. An empty id names nothing, and
  // neither do the no-route rows, which drop the id. None of these rows makes a session, so
  // created stays false.
  const Case cases[] = {
      {"GET", "/v1/sessions/sesn_a", 200, "sesn_a"},
      {"GET", "/v1/sessions/sesn_a/events?after=x", 400, "sesn_a"},
      {"GET", "/v1/sessions/nope/events", 404, "nope"},
      {"PUT", "/v1/sessions/ghost", 405, "ghost"},
      {"POST", "/v1/sessions/sesn_a/events", 400, "sesn_a"},  // no body
      {"GET", "/v1/sessions//events", 404, std::nullopt},
      {"POST", "/v1/sessions", 400, std::nullopt},  // no body: nothing made
      {"GET", "/v1/sessions", 405, std::nullopt},
      {"GET", "/v1/sessions/sesn_a/events/stream", 404, std::nullopt},
      {"GET", "/v1/local-sessions/sesn_a", 404, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteReply reply = call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    // Asserting here keeps the id from being read from an absent session.
    ASSERT_EQ(reply.session.has_value(), c.session.has_value());
    if (c.session) {
      EXPECT_EQ(reply.session->id, *c.session);
      EXPECT_FALSE(reply.session->created);
    }
  }
}

TEST_F(RouteTest, AnswersEachRowOfTheRouteTable) {
  // The expected texts list keys in sorted order, as nlohmann::json objects dump them.
  const std::string view = R"({"created_at":"2026-12-10T02:05:17.004Z","cwd":"/w/a","id":"sesn_a",)"
                           R"("permission_mode":"plan","status":"idle","type":"session"})";
  const std::string not_allowed = error_text(ApiErrorKind::InvalidRequest, "method not allowed");
  const std::string no_route = error_text(ApiErrorKind::NotFound, "no such route");
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // sesn_a/../v1/sessions/sesn_a is not resolved as a dot segment, so it is no route. The empty-id
  // events row puts that empty id into its not-found message, hence the two spaces.
  const Case cases[] = {
      {"GET", "/v1/sessions/sesn_a", 200, view},
      {"get", "sesn_a/../v1/sessions/sesn_a", 404, no_route},
      {"GET", "/v1/sessions/sesn_a?after=abc", 200, view},  // the view ignores the query
      {"GET", "/v1/sessions/sesn_ledgered", 200,
       R"({"created_at":"2026-12-10T02:05:17.004Z","cwd":"/w/a","id":"sesn_ledgered",)"
       R"("permission_mode":"plan","status":"idle","type":"session"})"},
      {"GET", "/v1/sessions/nope", 404,
       error_text(ApiErrorKind::NotFound, "session nope not found")},
      {"GET", "/v1/sessions//events", 404,
       error_text(ApiErrorKind::NotFound, "session  not found")},
      {"GET", "/v1/sessions", 405, not_allowed},
      {"PUT", "/v1/sessions", 405, not_allowed},
      {"POST", "/v1/local-sessions", 405, not_allowed},
      {"DELETE", "/v1/sessions/sesn_a", 405, not_allowed},
      {"POST", "/v1/sessions/sesn_a", 405, not_allowed},
      {"HEAD", "/v1/sessions/sesn_a", 405, not_allowed},
      {"HEAD", "/v1/sessions/sesn_a/events", 405, not_allowed},
      {"PATCH", "/v1/sessions/nope/events", 405, not_allowed},
      {"GET", "/v1/sessions/sesn_a/events/stream", 404, no_route},
      {"DELETE", "/v1/other", 404, no_route},
      {"GET", "", 404, no_route},
      {"GET", "/", 404, no_route},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Every row sends {"cwd":5}, which a create would refuse. No row here maps a body, so each
    // answer comes from the route alone.
    RouteReply reply = call(c.method, c.path, json{{"cwd", 5}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.dump(), c.body);
  }
}

TEST_F(RouteTest, PostsMapTheirBodyFirstThenReachTheirOperation) {
  struct Case {
    std::string path;
    std::optional<json> body;
    std::string refusal;  // the 400 message, or empty when the operation is reached
  };
  // Body mapping comes before any lookup: the events post to the unknown session nope is refused
  // for its body, not as not found. An array body reaches the create operation when it has four
  // elements.
  const Case cases[] = {
      {"/v1/sessions", std::nullopt, "a JSON body is required"},
      {"/v1/sessions", json(nullptr),
       "invalid body: invalid type: null, expected struct CreateBody"},
      {"/v1/sessions", json{{"cwd", 5}},
       "invalid body: invalid type: integer `5`, expected a string"},
      {"/v1/sessions", json::object(), ""},
      {"/v1/sessions", json::array({"/w", nullptr, nullptr, nullptr}), ""},
      {"/v1/sessions/nope/events", std::nullopt, "a JSON body is required"},
      {"/v1/sessions/nope/events", json::object(), "invalid body: missing field `events`"},
      {"/v1/sessions/sesn_a/events", json{{"events", 1}},
       "invalid body: invalid type: integer `1`, expected a sequence"},
      {"/v1/sessions/sesn_a/events", json{{"events", json::array()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.body ? c.body->dump() : "(none)"));
    // Each case runs in both transport forms, and both must give the same answer.
    for (RouteBody& body : both_forms(c.body)) {
      RouteReply reply = call_with("POST", c.path, std::move(body));
      if (!c.refusal.empty()) {
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body.dump(), error_text(ApiErrorKind::InvalidRequest, c.refusal));
        continue;
      }
      // Reached the operation: whatever it answers, it is none of the
      // router's own refusals.
      if (!reply.body.contains("error")) continue;
      const std::string message = reply.body.at("error").at("message");
      EXPECT_NE(message, "a JSON body is required");
      // rfind at position 0 tests a prefix: the message must not start with "invalid body: ".
      EXPECT_NE(message.rfind("invalid body: ", 0), 0u) << message;
      EXPECT_NE(message, "method not allowed");
      EXPECT_NE(message, "no such route");
    }
  }
  // The listing is reached too, its body ignored.
  RouteReply listing = call("GET", "/v1/local-sessions?cwd=/w", json(nullptr));
  EXPECT_NE(listing.status, 404);
  EXPECT_NE(listing.status, 405);
  if (listing.body.contains("error")) {
    const std::string message = listing.body.at("error").at("message");
    EXPECT_NE(message, "a JSON body is required");
    EXPECT_NE(message.rfind("invalid body: ", 0), 0u) << message;
  }
}

// A create body is an object whose four string fields may each be absent or null. It may instead
// be an array of exactly four elements in the order cwd, permission_mode, system, resume. Unknown
// object keys are ignored.
TEST(ReadCreateBody, MapsObjectsAndFourElementArrays) {
  struct Case {
    std::optional<json> body;
    std::string expected;  // the fields as "cwd|mode|system|resume" (- when absent), or the error
  };
  auto text = [](const CreateBody& b) {
    auto one = [](const std::optional<std::string>& f) { return f ? *f : std::string("-"); };
    return one(b.cwd) + "|" + one(b.permission_mode) + "|" + one(b.system) + "|" + one(b.resume);
  };
  const std::string bad = "invalid body: ";
  // In byte order the fields run cwd, permission_mode, resume, system. So {"system":1,"cwd":2}
  // reports cwd's 2, and a false permission_mode is reported before the bad system. Array elements
  // are checked in order before the length, so [null,5] reports the 5, and five elements with a
  // map fourth report the map first.
  const Case cases[] = {
      {std::nullopt, "a JSON body is required"},
      {json::object(), "-|-|-|-"},
      {json::parse(R"({"cwd":"/w","permission_mode":"plan","system":"s","resume":"r","x":[1]})"),
       "/w|plan|s|r"},
      {json::parse(R"({"cwd":null,"system":"s"})"), "-|-|s|-"},
      {json::parse(R"(["/w",null,null,null])"), "/w|-|-|-"},
      {json::parse(R"(["/w","acceptEdits","s","r"])"), "/w|acceptEdits|s|r"},
      {json::parse(R"({"cwd":5})"), bad + "invalid type: integer `5`, expected a string"},
      {json::parse(R"({"cwd":-1})"), bad + "invalid type: integer `-1`, expected a string"},
      {json::parse(R"({"cwd":true})"), bad + "invalid type: boolean `true`, expected a string"},
      {json::parse(R"({"cwd":2.5})"),
       bad + "invalid type: floating point `2.5`, expected a string"},
      {json::parse(R"({"cwd":[]})"), bad + "invalid type: sequence, expected a string"},
      {json::parse(R"({"cwd":{"a":1}})"), bad + "invalid type: map, expected a string"},
      // Fields are looked at in the byte order of their names.
      {json::parse(R"({"system":1,"cwd":2})"),
       bad + "invalid type: integer `2`, expected a string"},
      {json::parse(R"({"system":1,"resume":"r","permission_mode":false})"),
       bad + "invalid type: boolean `false`, expected a string"},
      {json(nullptr), bad + "invalid type: null, expected struct CreateBody"},
      {json("x"), bad + "invalid type: string \"x\", expected struct CreateBody"},
      {json(7), bad + "invalid type: integer `7`, expected struct CreateBody"},
      {json::array(), bad + "invalid length 0, expected struct CreateBody with 4 elements"},
      {json::parse(R"(["/w"])"),
       bad + "invalid length 1, expected struct CreateBody with 4 elements"},
      {json::parse(R"([null,null,null])"),
       bad + "invalid length 3, expected struct CreateBody with 4 elements"},
      // A bad element comes before the missing ones.
      {json::parse(R"([null,5])"), bad + "invalid type: integer `5`, expected a string"},
      {json::parse(R"([null,null,null,null,null])"),
       bad + "invalid length 5, expected fewer elements in array"},
      {json::parse(R"([null,null,null,{},null])"), bad + "invalid type: map, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body ? c.body->dump() : "(none)");
    for (RouteBody& body : both_forms(c.body)) {
      // Each form is moved into the reader, which consumes it.
      auto got = read_create_body(std::move(body));
      if (got) {
        EXPECT_EQ(text(*got), c.expected);
      } else {
        EXPECT_EQ(got.error().kind, ApiErrorKind::InvalidRequest);
        EXPECT_EQ(got.error().message, c.expected);
      }
    }
  }
}

TEST(ReadEventsBody, MapsTheEventsListOfAnObjectOrAOneElementArray) {
  struct Case {
    std::optional<json> body;
    std::string expected;  // the events as JSON text, or the error
  };
  const std::string bad = "invalid body: ";
  // An events body is an object holding an events array, or a one-element array wrapping that
  // array. The elements pass through as any JSON, numbers and null included, and other object keys
  // are ignored.
  const Case cases[] = {
      {std::nullopt, "a JSON body is required"},
      {json::object(), bad + "missing field `events`"},
      {json::parse(R"({"other":[1]})"), bad + "missing field `events`"},
      {json::parse(R"({"events":[]})"), "[]"},
      {json::parse(R"({"events":[1,{"type":"user.message","id":"u1"},null],"x":2})"),
       R"([1,{"id":"u1","type":"user.message"},null])"},
      {json::parse(R"([[{"type":"user.interrupt"}]])"), R"([{"type":"user.interrupt"}])"},
      {json::parse(R"({"events":null})"), bad + "invalid type: null, expected a sequence"},
      {json::parse(R"({"events":{}})"), bad + "invalid type: map, expected a sequence"},
      {json::parse(R"({"events":"a"})"), bad + "invalid type: string \"a\", expected a sequence"},
      {json::parse(R"([5])"), bad + "invalid type: integer `5`, expected a sequence"},
      {json::array(), bad + "invalid length 0, expected struct EventsBody with 1 element"},
      {json::parse(R"([[1],2])"), bad + "invalid length 2, expected fewer elements in array"},
      {json(nullptr), bad + "invalid type: null, expected struct EventsBody"},
      {json(true), bad + "invalid type: boolean `true`, expected struct EventsBody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body ? c.body->dump() : "(none)");
    for (RouteBody& body : both_forms(c.body)) {
      auto got = read_events_body(std::move(body));
      if (got) {
        // Comparing dumps shows the events unchanged, apart from nlohmann's sorted key order.
        EXPECT_EQ(json(got->events).dump(), c.expected);
      } else {
        EXPECT_EQ(got.error().kind, ApiErrorKind::InvalidRequest);
        EXPECT_EQ(got.error().message, c.expected);
      }
    }
  }
}

TEST(ParseAfterCursor, TakesTheFirstAfterPieceElseTheFallback) {
  struct Case {
    std::string query;
    std::optional<std::string> fallback;
    std::string expected;  // the cursor, "none", or "bad"
  };
  // Only a piece named exactly after with an '=' counts, and the first one decides even when it is
  // bad. Its value is decimal digits with at most one leading '+' and any leading zeros, with no
  // spaces and no percent-decoding, up to 18446744073709551615. The fallback is read by the same
  // rule, only when no after= piece exists, so after= with fallback 9 stays bad.
  const Case cases[] = {
      {"", std::nullopt, "none"},
      {"x=1&y", std::nullopt, "none"},
      {"after", std::nullopt, "none"},
      {"After=3", std::nullopt, "none"},
      {"xafter=3", std::nullopt, "none"},
      {"after=7", std::nullopt, "7"},
      {"after=+7", std::nullopt, "7"},
      {"after=007", std::nullopt, "7"},
      {"after=0", std::nullopt, "0"},
      {"after=18446744073709551615", std::nullopt, "18446744073709551615"},
      {"after=00018446744073709551615", std::nullopt, "18446744073709551615"},
      {"after=18446744073709551616", std::nullopt, "bad"},
      {"after=99999999999999999999", std::nullopt, "bad"},
      {"after=", std::nullopt, "bad"},
      {"after=+", std::nullopt, "bad"},
      {"after=-1", std::nullopt, "bad"},
      {"after=++1", std::nullopt, "bad"},
      {"after= 7", std::nullopt, "bad"},
      {"after=7 ", std::nullopt, "bad"},
      {"after=7%20", std::nullopt, "bad"},
      {"after=0x10", std::nullopt, "bad"},
      {"after=1&after=2", std::nullopt, "1"},
      {"after=x&after=2", std::nullopt, "bad"},
      {"x=1&after=3&y", std::nullopt, "3"},
      {"&after=4", std::nullopt, "4"},
      {"x=1&after=3", "9", "3"},  // the fallback only without an after= piece
      {"after=", "9", "bad"},
      {"x=1", "9", "9"},
      {"", "+0012", "12"},
      {"", "", "bad"},
      {"", "abc", "bad"},
      {"", "18446744073709551616", "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.fallback.value_or("(none)"));
    std::optional<std::string_view> fallback;
    if (c.fallback) fallback = *c.fallback;
    // got holds an optional cursor, empty when neither the query nor the fallback gives one.
    auto got = parse_after_cursor(c.query, fallback);
    if (c.expected == "bad") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ApiError::invalid_request("after must be a decimal cursor"));
    } else {
      ASSERT_TRUE(got) << got.error().message;
      // **got unwraps the result and then the optional inside it.
      EXPECT_EQ(*got ? std::to_string(**got) : "none", c.expected);
    }
  }
}

TEST(ErrorReply, EachKindHasItsStatusAndTheOneErrorBody) {
  struct Case {
    ApiError error;
    int status;
    std::string body;
  };
  // Each kind maps to one status: invalid request 400, permission 403, not found 404, conflict
  // 409, gone 410 and api 502. The message is carried verbatim, quotes and newline escaped only by
  // JSON, even when empty.
  const Case cases[] = {
      {ApiError::invalid_request("bad"), 400,
       R"({"error":{"message":"bad","type":"invalid_request_error"},"type":"error"})"},
      {ApiError::not_found("gone?"), 404,
       R"({"error":{"message":"gone?","type":"not_found_error"},"type":"error"})"},
      {ApiError::conflict("m"), 409,
       R"({"error":{"message":"m","type":"conflict_error"},"type":"error"})"},
      {ApiError::gone("old"), 410,
       R"({"error":{"message":"old","type":"gone_error"},"type":"error"})"},
      {ApiError::api("\"quoted\"\n"), 502,
       R"({"error":{"message":"\"quoted\"\n","type":"api_error"},"type":"error"})"},
      {ApiError::permission(""), 403,
       R"({"error":{"message":"","type":"permission_error"},"type":"error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RouteReply reply = error_reply(c.error);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.dump(), c.body);
  }
  // error_body takes any type text, such as authentication_error, which none of these ApiErrors
  // produces.
  EXPECT_EQ(error_body("authentication_error", "invalid bearer token").dump(),
            R"({"error":{"message":"invalid bearer token","type":"authentication_error"},)"
            R"("type":"error"})");
}

TEST_F(RouteTest, EventsPageReplaysAfterTheCursor) {
  struct Case {
    std::string path;
    std::optional<std::string> last_event_id;
    int status;
    std::vector<std::string> cursors;  // of the page, when 200
    std::string error;                 // the error body, otherwise
  };
  const std::string bad_cursor =
      error_text(ApiErrorKind::InvalidRequest, "after must be a decimal cursor");
  // With cursors 3 to 5 retained, after=2 still replays everything, while after=1 has lost event 2
  // and gets 410. A cursor at or past the newest gives an empty page. The query's after wins over
  // the last-event-id, which serves only as the fallback, so ?x=1 with 0 is gone.
  const Case cases[] = {
      {"/v1/sessions/sesn_a/events", std::nullopt, 200, {"3", "4", "5"}, ""},
      {"/v1/sessions/sesn_a/events?after=2", std::nullopt, 200, {"3", "4", "5"}, ""},
      {"/v1/sessions/sesn_a/events?after=3", std::nullopt, 200, {"4", "5"}, ""},
      {"/v1/sessions/sesn_a/events?after=5", std::nullopt, 200, {}, ""},
      {"/v1/sessions/sesn_a/events?after=99", std::nullopt, 200, {}, ""},
      {"/v1/sessions/sesn_a/events?after=1",
       std::nullopt,
       410,
       {},
       error_text(ApiErrorKind::Gone, "cursor 1 is older than the retained buffer (oldest is 3)")},
      {"/v1/sessions/sesn_a/events", "4", 200, {"5"}, ""},
      {"/v1/sessions/sesn_a/events?after=3", "1", 200, {"4", "5"}, ""},
      {"/v1/sessions/sesn_a/events?x=1",
       "0",
       410,
       {},
       error_text(ApiErrorKind::Gone, "cursor 0 is older than the retained buffer (oldest is 3)")},
      {"/v1/sessions/sesn_a/events", "x", 400, {}, bad_cursor},
      {"/v1/sessions/sesn_a/events?after=abc", std::nullopt, 400, {}, bad_cursor},
      // The cursor is checked before the session is looked up.
      {"/v1/sessions/nope/events?after=abc", std::nullopt, 400, {}, bad_cursor},
      {"/v1/sessions/nope/events?after=1",
       std::nullopt,
       404,
       {},
       error_text(ApiErrorKind::NotFound, "session nope not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.last_event_id.value_or("(none)"));
    RouteReply reply = call("GET", c.path, json{{"ignored", true}}, c.last_event_id);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      // A 200 page holds exactly data and next_page, with next_page null since the whole replay
      // fits on one page.
      const json body = body_of(reply);
      EXPECT_EQ(cursors_of(body), c.cursors);
      EXPECT_EQ(body.size(), 2u);
      EXPECT_TRUE(body.at("next_page").is_null());
    } else {
      EXPECT_EQ(reply.body.dump(), c.error);
    }
  }

  // The events are the retained objects, unchanged.
  auto retained = replay_after(*session, std::nullopt);
  ASSERT_TRUE(retained);
  json stored = json::array();
  for (const auto& [seq, event] : *retained) stored.push_back(event);
  EXPECT_EQ(body_of(call("GET", "/v1/sessions/sesn_a/events")).at("data"), stored);
  // The first retained event's id ends in its cursor, 3.
  EXPECT_EQ(stored.at(0).at("id"), "sevt_3");
}

// A cursor beyond the newest event, up to 2^64 - 1, from the query or the
// last-event-id: an empty page, whether the session lives or has ended.
TEST_F(RouteTest, ACursorBeyondTheNewestGivesAnEmptyPage) {
  // The first pass has the session live. The second ends its event log under the lock, and it
  // stays ended for the rest of the test.
  for (const bool ended : {false, true}) {
    {
      std::lock_guard guard(session->lock);
      if (ended) session->state.events.end();
    }
    // 18446744073709551615 is the largest cursor parse_after_cursor accepts; the value one below
    // it is checked too.
    for (const std::string cursor : {"18446744073709551615", "18446744073709551614"}) {
      SCOPED_TRACE(cursor + (ended ? " ended" : " live"));
      // Both replies are made before the loop body runs: one carries the cursor in the query, the
      // other as last-event-id.
      for (const RouteReply& reply :
           {call("GET", "/v1/sessions/sesn_a/events?after=" + cursor),
            call("GET", "/v1/sessions/sesn_a/events", std::nullopt, cursor)}) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(body_of(reply), json::parse(R"({"data":[],"next_page":null})"));
      }
    }
  }
}

TEST_F(RouteTest, EventsPageHoldsTheWholeRetainedBuffer) {
  // The default retention of 10000, with 10005 events appended, leaves cursors 6 to 10005. after=5
  // sits just before the oldest, so all 10000 come back on one page with no next_page.
  auto full = make_session("sesn_full");
  append_messages(*full, 10005);
  manager->insert_session(full);
  RouteReply reply = call("GET", "/v1/sessions/sesn_full/events?after=5");
  ASSERT_EQ(reply.status, 200);
  const json body = body_of(reply);
  const json& data = body.at("data");
  ASSERT_EQ(data.size(), 10000u);
  EXPECT_EQ(data.front().at("cursor"), "6");
  EXPECT_EQ(data.back().at("cursor"), "10005");
  EXPECT_TRUE(body.at("next_page").is_null());
}

}  // namespace
}  // namespace radu::agent
