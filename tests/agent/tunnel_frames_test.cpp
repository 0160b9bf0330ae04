/*
 * Checks the tunnel's frame layer in both directions. Outbound frames (hello, ping, response,
 * events, live) are compared byte for byte with compact JSON text whose keys come out in sorted
 * order. Inbound texts go through read_frame into one of its frame kinds, which describe turns
 * into short strings for table checks. The events frame has two writers: events_frame_text builds
 * text piece by piece, and EventsFrameText is filled from EventItems that hold an EventLog's
 * stored texts. Both are held to the writer's text of the same frame built as a value. Cursor
 * parsing, request fields, the nesting limit and revoking upgrade statuses are checked through
 * tables.
 */
#include "agent/tunnel/frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/session/event_log.hpp"

namespace radu::agent::tunnel {
namespace {

using nlohmann::json;

// Expected wire strings are compared against frame_text, the same writer the frames go out with,
// so key order and escaping are part of each check.
std::string text_of(const json& frame) { return frame_text(frame); }

TEST(TunnelFramesTest, HelloWithOneDirectoryNoBindingsAndNoBypass) {
  // With one directory and no bindings, the hello still carries an empty bindings array and
  // allow_bypass false, and its keys come out sorted.
  AgentConfig config;
  config.dirs = {"/w/app"};
  EXPECT_EQ(text_of(hello_frame(config)),
            R"({"agent":{"program":"tandor-radu","version":"0.14.7"},"allow_bypass":false,)"
            R"("bindings":[],"dirs":["/w/app"],"op":"hello"})");
}

TEST(TunnelFramesTest, HelloKeepsDirectoryAndBindingOrderAndReplacesBadBytes) {
  AgentConfig config;
  // The third directory ends in a byte that is not valid UTF-8. The expected dirs text shows it
  // replaced by the Unicode replacement character, while the order z then a is kept, not sorted.
  config.dirs = {"/w/z", "/w/a", std::string("/w/\xff")};
  config.bindings = {{"/w/z", "reviewer"}, {"/w/a", "coder"}};
  config.allow_bypass = true;
  json hello = hello_frame(config);
  // Bindings keep the config's order; only the keys inside each binding (agent, dir) are sorted.
  EXPECT_EQ(text_of(hello["bindings"]),
            R"([{"agent":"reviewer","dir":"/w/z"},{"agent":"coder","dir":"/w/a"}])");
  EXPECT_EQ(text_of(hello["dirs"]), "[\"/w/z\",\"/w/a\",\"/w/\xEF\xBF\xBD\"]");
  EXPECT_EQ(hello["allow_bypass"], true);
}

TEST(TunnelFramesTest, PingIsThirteenCharacters) {
  EXPECT_EQ(text_of(ping_frame()), R"({"op":"ping"})");
  // The 13 counts the braces (2), the quoted "op" (4), the colon (1) and the quoted "ping" (6).
  EXPECT_EQ(text_of(ping_frame()).size(), 13u);
}

TEST(TunnelFramesTest, ResponseEchoesTheIdUnchanged) {
  struct Case {
    json id;
    std::string wire;
  };
  // The id is echoed whatever its JSON type: number, string, null and object each appear exactly
  // as given, next to the status and body.
  const std::vector<Case> cases = {
      {json(7), R"({"body":{"ok":true},"id":7,"op":"ma.response","status":201})"},
      {json("7"), R"({"body":{"ok":true},"id":"7","op":"ma.response","status":201})"},
      {json(nullptr), R"({"body":{"ok":true},"id":null,"op":"ma.response","status":201})"},
      {json{{"k", 1}}, R"({"body":{"ok":true},"id":{"k":1},"op":"ma.response","status":201})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(response_frame(c.id, 201, json{{"ok", true}})), c.wire) << c.wire;
}

TEST(TunnelFramesTest, EventsCarryTextCursorsAndMarkALossOnlyWhenAsked) {
  // The first event carries its own cursor member 3. The item's cursor comes from the pair's
  // number 12, written as a string, and the event's own member is left untouched.
  std::vector<std::pair<std::uint64_t, json>> events = {
      {12, json{{"type", "session.status"}, {"cursor", 3}, {"a", "b"}}},
      {13, json{{"type", "agent.message"}}},
  };
  EXPECT_EQ(
      events_frame_text("s1", events, false),
      R"({"events":[{"cursor":"12","event":{"a":"b","cursor":3,"type":"session.status"}},)"
      R"({"cursor":"13","event":{"type":"agent.message"}}],"op":"ma.events","session":"s1"})");
  // events_lost appears only when asked; with false the key is absent rather than false.
  EXPECT_EQ(events_frame_text("s1", std::span(events).first(1), true),
            R"({"events":[{"cursor":"12","event":{"a":"b","cursor":3,"type":"session.status"}}],)"
            R"("events_lost":true,"op":"ma.events","session":"s1"})");
  // No events still gives an empty events array.
  EXPECT_EQ(events_frame_text("s1", {}, false), R"({"events":[],"op":"ma.events","session":"s1"})");
}

// The events frame is written as text piece by piece; it must be the very
// bytes the writer gives for the same frame built as a value.
TEST(TunnelFramesTest, EventsFrameTextIsTheWritersTextOfTheFrame) {
  struct Case {
    std::string name, session;
    std::vector<std::pair<std::uint64_t, json>> events;
    bool lost;
  };
  // The cases cover escapes in the session name and event texts, invalid UTF-8, the largest 64-bit
  // cursor, and a lost mark on an empty batch.
  const std::vector<Case> cases = {
      {"plain", "s1", {{1, json{{"type", "agent.message"}}}}, false},
      {"escapes in the session and the events",
       "s\"1\\\n\x01",
       {{7, json{{"text", "tab\there \"q\" \u00e9 \xF0\x9F\x98\x80"}, {"n", -3}, {"f", 0.5}}},
        {8, json{{"nested", json::array({json::object(), nullptr, true})}}}},
       true},
      {"invalid UTF-8 replaced", "s\xFF", {{18446744073709551615u, json{{"t", "a\xC3"}}}}, false},
      {"no events", "s", {}, true},
  };
  for (const Case& c : cases) {
    // The reference frame is built as an nlohmann value, with each cursor turned into a decimal
    // string.
    json items = json::array();
    for (const auto& [cursor, event] : c.events)
      items.push_back({{"cursor", std::to_string(cursor)}, {"event", event}});
    json frame = {{"events", items}, {"op", "ma.events"}, {"session", c.session}};
    if (c.lost) frame["events_lost"] = true;
    EXPECT_EQ(events_frame_text(c.session, c.events, c.lost), text_of(frame)) << c.name;
  }
}

// Items written once from the texts the event log keeps and cut into frames
// later give the frames written from the events' values directly, however
// the cuts fall: within one set of items, at its end, and across two sets
// into one frame.
TEST(TunnelFramesTest, EventItemsCutIntoFramesAreTheFramesOfThoseEvents) {
  EventLog log;
  for (std::uint64_t n = 1; n <= 7; ++n)
    log.append(json{{"n", n}, {"text", "a,b\"c} \u00e9\n\xC3"}, {"type", "agent.message"}},
               "2026-12-10T02:05:17.004Z", 100);
  const auto& logged = log.retained();
  std::vector<std::pair<std::uint64_t, json>> events;
  // These seq and value pairs are the reference for events_frame_text; the EventItems below use
  // the stored json_text instead.
  for (const SharedEvent& record : logged) events.emplace_back(record->seq, record->value());
  EventItems first;
  for (std::size_t i = 0; i < 5; ++i) first.add(logged[i]->seq, logged[i]->json_text());
  EventItems second;
  for (std::size_t i = 5; i < 7; ++i) second.add(logged[i]->seq, logged[i]->json_text());
  const auto span = std::span(events);

  EventsFrameText one;
  EXPECT_EQ(first.front_cursor(), 1u);
  // A limit of 2 moves items 1 and 2 and returns the cursor of the last one taken. This leaves
  // first with 3 items, fronted by cursor 3.
  EXPECT_EQ(first.take_into(one, 2), std::optional<std::uint64_t>(2));
  EXPECT_EQ(std::move(one).finish("s1", false), events_frame_text("s1", span.subspan(0, 2), false));

  // The last three of the first set and both of the second, in one frame.
  EventsFrameText across;
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first.front_cursor(), 3u);
  // The limit of 10 exceeds what first holds, so it gives up 3, 4 and 5, returns 5 and empties
  // first. Second then gets 10 - 3 = 7 places but holds only 6 and 7.
  EXPECT_EQ(first.take_into(across, 10), std::optional<std::uint64_t>(5));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.take_into(across, 10 - across.count()), std::optional<std::uint64_t>(7));
  EXPECT_EQ(across.count(), 5u);
  EXPECT_EQ(std::move(across).finish("s1", true), events_frame_text("s1", span.subspan(2), true));

  EventsFrameText none;
  // Second is used up, so take_into reports nullopt, and finishing still gives a valid empty
  // frame.
  EXPECT_EQ(second.take_into(none, 10), std::nullopt);
  EXPECT_EQ(std::move(none).finish("s1", false), events_frame_text("s1", {}, false));
  // A used-up set takes new items from the start.
  first.add(logged[6]->seq, logged[6]->json_text());
  EventsFrameText again;
  EXPECT_EQ(first.take_into(again, 1), std::optional<std::uint64_t>(7));
  EXPECT_EQ(std::move(again).finish("s1", false), events_frame_text("s1", span.subspan(6), false));
}

TEST(TunnelFramesTest, LiveHoldsOneEvent) {
  // A live frame wraps its single event in an events array, with op ma.live and no cursor.
  json delta{{"type", "session.message_delta"}, {"message_id", "m1"}, {"text", "hi"}};
  EXPECT_EQ(text_of(live_frame("s2", delta)),
            R"({"events":[{"message_id":"m1","text":"hi","type":"session.message_delta"}],)"
            R"("op":"ma.live","session":"s2"})");
}

// Absent values print as "none" so table rows can show what read_frame left unset.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "none"; }
std::string opt(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "none"; }

// One inbound frame as a short text for the table below.
std::string describe(const InboundFrame& frame) {
  // A visitor over every InboundFrame alternative. A request shows its whole value dumped, an ack
  // its session and parsed cursor, and a replay its optional session and after.
  struct {
    std::string operator()(const DroppedFrame&) const { return "dropped"; }
    std::string operator()(const UnhandledFrame& f) const { return "unhandled " + opt(f.op); }
    std::string operator()(const ReadyFrame&) const { return "ready"; }
    std::string operator()(const PongFrame&) const { return "pong"; }
    std::string operator()(const RequestFrame& f) const {
      return "request " + f.frame.value.to_nlohmann().dump();
    }
    std::string operator()(const AckFrame& f) const {
      return "ack " + f.session + " " + std::to_string(f.cursor);
    }
    std::string operator()(const ReplayFrame& f) const {
      return "replay " + opt(f.session) + " " + opt(f.after);
    }
  } visitor;
  return std::visit(visitor, frame);
}

TEST(TunnelFramesTest, ReadsInboundMessages) {
  // Text that is not JSON, or has anything after the value, is dropped. Valid JSON without a
  // string op is unhandled and shows none. Ops match case-sensitively, and extra members are
  // ignored. An ack needs a string session and a valid cursor, otherwise the whole frame is
  // dropped. A replay keeps going with none for a missing or bad member.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ready", "dropped"},
      {"", "dropped"},
      {R"({"op":"ready"} x)", "dropped"},
      {R"({"op":"ready","x":1})", "ready"},
      {R"({"op":"READY"})", "unhandled READY"},
      {R"({"op":"pong","n":2})", "pong"},
      {"[1]", "unhandled none"},
      {R"("ma.ack")", "unhandled none"},
      {R"({"session":"s"})", "unhandled none"},
      {R"({"op":7})", "unhandled none"},
      {R"({"op":"ping"})", "unhandled ping"},
      {R"({"op":"hello"})", "unhandled hello"},
      {R"({"op":"ma.response"})", "unhandled ma.response"},
      {R"({"op":"ma.request","id":1,"path":"/v1/sessions"})",
       R"(request {"id":1,"op":"ma.request","path":"/v1/sessions"})"},
      {R"({"op":"ma.ack","session":"s","cursor":"+7"})", "ack s 7"},
      {R"({"op":"ma.ack","session":"s","cursor":7})", "ack s 7"},
      {R"({"op":"ma.ack","session":"s","cursor":"007"})", "ack s 7"},
      {R"({"op":"ma.ack","session":"s","cursor":"-7"})", "dropped"},
      {R"({"op":"ma.ack","session":"s","cursor":"7.0"})", "dropped"},
      {R"({"op":"ma.ack","session":"s","cursor":7.0})", "dropped"},
      {R"({"op":"ma.ack","session":"s","cursor":7.5})", "dropped"},
      {R"({"op":"ma.ack","session":"s","cursor":"7 "})", "dropped"},
      {R"({"op":"ma.ack","session":"s","cursor":""})", "dropped"},
      {R"({"op":"ma.ack","session":"s","cursor":"x7"})", "dropped"},
      {R"({"op":"ma.ack","session":"s"})", "dropped"},
      {R"({"op":"ma.ack","cursor":7})", "dropped"},
      {R"({"op":"ma.ack","session":5,"cursor":7})", "dropped"},
      {R"({"op":"ma.replay","session":"s","after":3})", "replay s 3"},
      {R"({"op":"ma.replay","session":"s","after":"abc"})", "replay s none"},
      {R"({"op":"ma.replay","session":"s"})", "replay s none"},
      {R"({"op":"ma.replay","after":"3"})", "replay none 3"},
      {R"({"op":"ma.replay","session":null,"after":"3"})", "replay none 3"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(describe(read_frame(text)), expected) << text;
}

TEST(TunnelFramesTest, AFrameNestsAtMostAsDeepAsTheReaderAllows) {
  // The frame is one level; its body may take the remaining ones.
  const auto request_with_body = [](std::size_t depth) {
    // For depth 3 the body is "[[[]]]". Together with the frame object, kMaxDepth - 1 arrays reach
    // exactly kMaxDepth levels.
    return R"({"op":"ma.request","id":1,"body":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  const InboundFrame deepest = read_frame(request_with_body(radu::json::kMaxDepth - 1));
  ASSERT_TRUE(std::holds_alternative<RequestFrame>(deepest));
  auto fields = read_request(std::get<RequestFrame>(deepest).frame.value);
  ASSERT_TRUE(fields && fields->body);
  // The body text is only brackets, so its length is twice the array depth.
  EXPECT_EQ(fields->body->text().size(), 2 * (radu::json::kMaxDepth - 1));
  // One level more than the reader allows drops the whole frame, not just its body.
  EXPECT_EQ(describe(read_frame(request_with_body(radu::json::kMaxDepth))), "dropped");
}

TEST(TunnelFramesTest, ReadsCursors) {
  // Accepted are JSON unsigned integers and digit strings with at most one leading plus and any
  // leading zeros, up to 2^64 - 1. Rejected are 2^64 in either form, minus signs (even -0),
  // fractions, exponents, whitespace, the empty string and other JSON types.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"7", 7},
      {R"("7")", 7},
      {R"("+7")", 7},
      {R"("007")", 7},
      {"0", 0},
      {R"("18446744073709551615")", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},
      {R"("18446744073709551616")", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("++7")", std::nullopt},
      {R"(" 7")", std::nullopt},
      {R"("")", std::nullopt},
      {"-7", std::nullopt},
      {"-0", std::nullopt},
      {"7.0", std::nullopt},
      {"7e0", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[7]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Through the reader, as an inbound frame's value arrives.
    auto frame = read_frame(R"({"op":"ma.replay","session":"s","after":)" + text + "}");
    ASSERT_TRUE(std::holds_alternative<ReplayFrame>(frame)) << text;
    EXPECT_EQ(std::get<ReplayFrame>(frame).after, expected) << text;
  }
  EXPECT_EQ(read_cursor_text("42"), 42u);
  // Raw cursor text is read the same way, and an inner space makes it invalid.
  EXPECT_EQ(read_cursor_text("4 2"), std::nullopt);
}

TEST(TunnelFramesTest, ReadsRequestFields) {
  // Each frame checked as read_frame checks it, and held for the test.
  std::vector<radu::json::OwnedValue> frames;
  const auto request = [&frames](std::string text) {
    // check_owned's result is dereferenced unchecked, so every text given here must be valid JSON.
    frames.push_back(*radu::json::check_owned(std::move(text)));
    return read_request(frames.back().value);
  };
  auto fields = request(R"({"op":"ma.request","id":null,"method":"POST",)"
                        R"("path":"/v1/sessions?x=1","body":{"a":[1]}})");
  ASSERT_TRUE(fields);
  EXPECT_TRUE(fields->id.is_null());
  EXPECT_EQ(fields->method, "POST");
  EXPECT_EQ(fields->path, "/v1/sessions?x=1");
  ASSERT_TRUE(fields->body);
  EXPECT_EQ(fields->body->to_nlohmann(), json::parse(R"({"a":[1]})"));

  // Missing or mistyped method and path read as empty; null body as none.
  fields = request(R"({"id":{"k":1},"method":5,"body":null})");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->id, json::parse(R"({"k":1})"));
  EXPECT_EQ(fields->method, "");
  EXPECT_EQ(fields->path, "");
  EXPECT_FALSE(fields->body);

  // The last of repeated members counts.
  fields = request(R"({"id":1,"path":"/a","path":5,"method":"GET","method":"POST",)"
                   R"("body":null,"body":[2],"id":2})");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->id, json(2));
  EXPECT_EQ(fields->method, "POST");
  EXPECT_EQ(fields->path, "");
  ASSERT_TRUE(fields->body);
  EXPECT_EQ(fields->body->text(), "[2]");

  // Without an id, or when the value is not an object, read_request gives nothing.
  EXPECT_FALSE(request(R"({"method":"GET","path":"/v1/sessions/x"})"));
  EXPECT_FALSE(request("[1]"));
}

TEST(TunnelFramesTest, RevokingUpgradeStatuses) {
  // Only 401, 403 and 404 revoke; other 4xx codes, 5xx codes and 200 do not.
  for (std::uint16_t s : {401, 403, 404}) EXPECT_TRUE(upgrade_status_revokes(s)) << s;
  for (std::uint16_t s : {400, 402, 405, 500, 503, 200})
    EXPECT_FALSE(upgrade_status_revokes(s)) << s;
}

}  // namespace
}  // namespace radu::agent::tunnel
