/*
 * Tests a session's server-sent-event stream. The first group covers turning the `after` query
 * value or the Last-Event-ID header into a cursor, decoding a session id from its path segment,
 * and the exact bytes of event, error and keep-alive frames. The stream tests build a body with
 * open_event_stream, sse_event_frames and with_keep_alive, then read it on a test runtime until
 * next() answers nothing. Sessions are made by make_session and fed through append. The keep-alive
 * tests race the timer against a producer thread and against hurry().
 */
#include "agent/http/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/events.hpp"
#include "agent/session/manager.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::agent::http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// `retained` becomes retained_events, the size of the event buffer. The gone-frame test passes 2,
// so three appends push the oldest events out from under a stream opened at cursor 0.
std::shared_ptr<Session> make_session(std::uint64_t retained = 10000) {
  return std::make_shared<Session>(SessionInit{.id = "sesn_stream",
                                               .cwd = "/w/a",
                                               .system = "",
                                               .created_at = "2026-12-10T02:05:17.004Z",
                                               .ledger_root = std::nullopt,
                                               .permission_mode = "plan",
                                               .retained_events = retained});
}

// The lock is held across end() and append_events, so a reader on another thread sees the end and
// the event together. The event appended after end() still gets a cursor: the ended-session test
// streams it as id 2.
void append(Session& session, json event, bool end = false) {
  std::lock_guard guard(session.lock);
  if (end) session.state.events.end();
  append_events(session, session.state, {std::move(event)});
}

TEST(HttpStreamQuery, CursorFromQueryAndLastEventId) {
  struct Case {
    std::string_view query;
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> cursor;  // when accepted
    std::string_view error;               // when refused: its message
  };
  // `bad` is the refusal that stream_cursor answers, while `dup` comes from parse_stream_query
  // itself. In these cases only a duplicated `after` key fails the parse.
  const std::string_view bad = "after must be a decimal cursor";
  const std::string_view dup = "Failed to deserialize query string: duplicate field `after`";
  // The header counts only when the query has no `after` key at all: "after=3" with header 12
  // gives 3, and "after=" with header 5 is refused. Keys are compared after percent-decoding, so
  // "aft%65r" is a second `after`. 18446744073709551615 is the largest u64 and one more overflows
  // into the refusal.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {"", "12", 12, ""},
      {"x=1", "12", 12, ""},
      {"after=3", "12", 3, ""},
      {"after=%2B7", std::nullopt, 7, ""},
      {"after=+7", std::nullopt, std::nullopt, bad},  // "+" is a space here
      {"after=", "5", std::nullopt, bad},             // the query wins even when empty
      {"after", "5", std::nullopt, bad},
      {"after=abc", "5", std::nullopt, bad},
      {"after=%zz", std::nullopt, std::nullopt, bad},
      {"after=007", std::nullopt, 7, ""},
      {"after=18446744073709551615", std::nullopt, 18446744073709551615u, ""},
      {"after=18446744073709551616", std::nullopt, std::nullopt, bad},
      {"after=-1", std::nullopt, std::nullopt, bad},
      {"after=1&after=2", std::nullopt, std::nullopt, dup},
      {"after=1&x=2&aft%65r=2", std::nullopt, std::nullopt, dup},
      {"aft%65r=4", std::nullopt, 4, ""},
      {"&&after=5&", std::nullopt, 5, ""},
      {"x=%zz&after=6", std::nullopt, 6, ""},
      {"after=%26", std::nullopt, std::nullopt, bad},  // decodes to "&"
      {"", "abc", std::nullopt, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + std::string(c.header.value_or("<none>")));
    auto query = parse_stream_query(c.query);
    if (!query) {
      EXPECT_EQ(query.error(), c.error);
      continue;
    }
    // With neither a query value nor a header, the accepted cursor is nullopt.
    auto cursor = stream_cursor(*query, c.header);
    if (c.error.empty()) {
      ASSERT_TRUE(cursor.has_value()) << cursor.error().message;
      EXPECT_EQ(*cursor, c.cursor);
    } else {
      ASSERT_FALSE(cursor.has_value());
      EXPECT_EQ(cursor.error(), ApiError::invalid_request(std::string(c.error)));
    }
  }
}

TEST(HttpStreamQuery, FormValuesAreDecodedLossily) {
  // "%FF" alone is not UTF-8, so it becomes the replacement character's three bytes, and "+"
  // becomes a space.
  auto query = parse_stream_query("after=%FF1+2");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->after,
            "\xEF\xBF\xBD"
            "1 2");
}

TEST(HttpStreamQuery, TheIdIsPercentDecodedAndMustBeUtf8) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> id;
  };
  // Unlike the query, "+" stays literal and a malformed escape such as "%zz" or "%4" is kept as
  // written. Only decoded bytes that are not UTF-8 give nullopt.
  const Case cases[] = {
      {"sesn_1", "sesn_1"}, {"a%2Fb", "a/b"},       {"a+b", "a+b"},        {"%zz", "%zz"},
      {"%4", "%4"},         {"%C3%A9", "\xC3\xA9"}, {"%FF", std::nullopt}, {"a%C3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_stream_id(c.raw), c.id) << c.raw;
}

TEST(HttpStreamFrames, EventErrorAndKeepAliveFramesAreExact) {
  const json event = {{"type", "agent.message"},
                      {"id", "sevt_3"},
                      {"cursor", "3"},
                      {"text", "a\nb\r"},
                      {"processed_at", "2026-12-10T02:05:17.004Z"}};
  // The id line carries the number passed in. The data line is compact JSON with its keys sorted,
  // and "\n" and "\r" in the text are escaped, so the frame keeps one data line.
  EXPECT_EQ(event_frame(3, event),
            "id: 3\ndata: {\"cursor\":\"3\",\"id\":\"sevt_3\",\"processed_at\":"
            "\"2026-12-10T02:05:17.004Z\",\"text\":\"a\\nb\\r\",\"type\":\"agent.message\"}\n\n");
  EXPECT_EQ(error_frame(ApiError::gone("cursor 1 is older")),
            "event: error\ndata: {\"error\":{\"message\":\"cursor 1 is older\",\"type\":"
            "\"gone_error\"},\"type\":\"error\"}\n\n");
  // A line starting with ":" is an SSE comment, which clients ignore.
  EXPECT_EQ(kKeepAliveFrame, ":\n\n");
}

// Reads every frame of `body` until it ends.
asio::awaitable<std::vector<std::string>> drain(BodyStream& body) {
  std::vector<std::string> frames;
  while (auto frame = co_await body.next()) frames.push_back(**frame);
  co_return frames;
}

TEST(HttpStreamFrames, AnEndedSessionEndsTheBodyAfterItsLastEvent) {
  auto runtime = test_support::make_runtime();
  auto session = make_session();
  append(*session, json{{"type", "agent.message"}});
  append(*session, json{{"type", "session.status_terminated"}}, /*end=*/true);
  // Cursor 1 means the client holds event 1, so only event 2 comes, and the ended session then
  // closes the body.
  auto stream = open_event_stream(session, 1);
  ASSERT_TRUE(stream.has_value());
  auto body = with_keep_alive(sse_event_frames(std::move(*stream)), 1h);
  const std::vector<std::string> frames = runtime.run(drain(*body));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("id: 2\ndata: {")) << frames[0];

  // A client that has seen everything gets no frame at all.
  auto seen = open_event_stream(session, 2);
  ASSERT_TRUE(seen.has_value());
  auto empty = with_keep_alive(sse_event_frames(std::move(*seen)), 1h);
  EXPECT_TRUE(runtime.run(drain(*empty)).empty());
}

TEST(HttpStreamFrames, AStreamThatFallsOutOfTheBufferEndsWithTheGoneFrame) {
  auto runtime = test_support::make_runtime();
  auto session = make_session(/*retained=*/2);
  // The stream is opened before any append. With a buffer of 2, cursor 0 can no longer be
  // continued, so the body yields one gone frame and no events.
  auto stream = open_event_stream(session, 0);
  ASSERT_TRUE(stream.has_value());
  for (int i = 0; i < 3; ++i) append(*session, json{{"type", "agent.message"}});
  auto body = with_keep_alive(sse_event_frames(std::move(*stream)), 1h);
  const std::vector<std::string> frames = runtime.run(drain(*body));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("event: error\ndata: {\"error\":{\"message\":\"cursor 0"))
      << frames[0];
  EXPECT_NE(frames[0].find("\"type\":\"gone_error\""), std::string::npos);
}

// The keep-alive timer races every wait for the next event. With a tiny
// interval and a producer on another thread, events keep arriving while
// timers fire; every one of them must still come out, in order, once.
TEST(HttpStreamKeepAlive, IdleFramesAndRacingEventsLoseNothing) {
  auto runtime = test_support::make_runtime();
  auto session = make_session();
  auto stream = open_event_stream(session, std::nullopt);
  ASSERT_TRUE(stream.has_value());
  // A 1 ms interval makes timers fire between events, so keep-alives interleave with them.
  auto body = with_keep_alive(sse_event_frames(std::move(*stream)), 1ms);

  // Nothing appended yet: the first frame is a keep-alive.
  auto first = runtime.run(body->next());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, kKeepAliveFrame);

  constexpr int kEvents = 3000;
  std::thread producer([&] {
    for (int i = 1; i <= kEvents; ++i) {
      append(*session, json{{"type", "agent.message"}, {"n", i}});
      // Every fifth event is followed by a pause of 300 to 1500 microseconds so that timers win
      // some waits. For i = 10, (10 % 7) * 200 + 300 gives 900.
      if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300 + (i % 7) * 200));
    }
    append(*session, json{{"type", "session.status_terminated"}}, /*end=*/true);
  });
  const std::vector<std::string> frames = runtime.run(drain(*body));
  producer.join();

  std::vector<std::uint64_t> ids;
  int keep_alives = 0;
  for (const std::string& frame : frames) {
    if (frame == kKeepAliveFrame) {
      ++keep_alives;
      continue;
    }
    ASSERT_TRUE(frame.starts_with("id: ")) << frame;
    // The number sits between "id: " and the first newline.
    ids.push_back(std::stoull(frame.substr(4, frame.find('\n') - 4)));
  }
  // The keep-alive count depends on timing, so it is recorded rather than asserted.
  RecordProperty("keep_alives", keep_alives);
  // The one extra id is the session.status_terminated event that ends the stream.
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kEvents + 1));
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1);
}

// hurry() gets a keep-alive frame out at once, long before the interval:
// to the wait in progress, or to the next wait when none is in progress;
// a frame that is ready goes first.
TEST(HttpStreamKeepAlive, HurryAnswersAKeepAliveAtOnce) {
  auto runtime = test_support::make_runtime();
  auto session = make_session();
  auto stream = open_event_stream(session, std::nullopt);
  ASSERT_TRUE(stream.has_value());
  auto body = with_keep_alive(sse_event_frames(std::move(*stream)), 1h);
  const std::vector<std::string> frames =
      runtime.run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // Each wait is bounded, so that a hurry that does nothing fails the
        // test instead of holding it for the interval.
        auto next = [&]() -> asio::awaitable<void> {
          // 20 s is far below the 1 h interval, so only hurry() can produce a frame in time.
          auto frame = co_await rt::with_deadline(body->next(), 20s);
          // An expired deadline or an empty answer is stored as "<nothing>", so the value checks
          // show which wait failed.
          out.push_back(frame && *frame ? std::string(***frame) : std::string("<nothing>"));
        };
        // While a wait is in progress.
        auto ex = co_await asio::this_coro::executor;
        auto hurry = [&] { body->hurry(); };
        // Posting delays hurry() until next() below has begun waiting.
        asio::post(ex, std::move(hurry));
        co_await next();
        // With no wait in progress.
        body->hurry();
        co_await next();
        // A frame that is ready comes first; the hurry is kept for the wait
        // after it.
        append(*session, json{{"type", "agent.message"}, {"n", 1}});
        // The appended event is ready before this hurry, so it comes out first and the keep-alive
        // answers the wait after it.
        body->hurry();
        co_await next();
        co_await next();
        co_return out;
      }());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], kKeepAliveFrame);
  EXPECT_EQ(frames[1], kKeepAliveFrame);
  EXPECT_TRUE(frames[2].starts_with("id: 1\n")) << frames[2];
  EXPECT_EQ(frames[3], kKeepAliveFrame);
}

}  // namespace
}  // namespace radu::agent::http
