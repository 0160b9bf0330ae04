/*
 * Tests for a session's event log and its readers. append_events numbers and stamps events under
 * the session lock, and the retained window is bounded by count and by bytes. replay_after and
 * visit_events_after read that window from a cursor, and EventStream takes events live, woken
 * through the session's newest_cursor watch. A ledger writer decides per batch whether its events
 * stay hidden from every reader until make_events_readable releases them. The coroutine tests run
 * on a runtime of their own, with every wait bounded by kSoon.
 */
#include "agent/session/events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/session_fixture.hpp"
#include "base/json_write.hpp"
#include "rt/detached.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using rt::Runtime;
using test_support::kSoon;
using namespace std::chrono_literals;

// The largest cursor a request may carry, 2^64 - 1.
constexpr std::uint64_t kMaxCursor = std::numeric_limits<std::uint64_t>::max();

// A session with no adapter process behind it, retaining as many events as
// `config` says.
std::shared_ptr<Session> make_session(const AgentConfig& config = AgentConfig{},
                                      std::string id = "sesn_events",
                                      std::optional<std::string> ledger_root = std::nullopt,
                                      LedgerWriter ledger_writer = {}) {
  // Only retained_events is taken from config. Without a ledger root the writer is never called,
  // as the ledger-writer cases below show.
  return testing::test_session(testing::SessionFields()
                                   .id(std::move(id))
                                   .ledger_root(std::move(ledger_root))
                                   .retained(config.retained_events)
                                   .ledger_writer(std::move(ledger_writer)));
}

// The text carries n so events can be told apart; n is not the sequence number the log assigns.
json message(int n) { return json{{"type", "agent.message"}, {"text", "m" + std::to_string(n)}}; }

// Appends `count` message events under the session lock, as producers do.
void append_messages(Session& session, int count) {
  std::vector<json> events;
  for (int i = 0; i < count; ++i) events.push_back(message(i));
  // append_events expects the session lock held; the guard spans only the append.
  std::lock_guard guard(session.lock);
  append_events(session, session.state, std::move(events));
}

// Worked example: three events get sequence numbers 1 to 3, and each gets a cursor string of that
// number, replacing whatever cursor the caller set, string or number. A missing id becomes sevt_
// plus the number, while msg_own is kept. processed_at is overwritten with one stamp shared by the
// whole batch, and next_seq ends at 4.
TEST(AppendEvents, NumbersStampsAndKeepsABuildersId) {
  auto session = make_session();
  std::vector<json> events = {
      message(1),
      json{{"type", "agent.message"}, {"id", "msg_own"}, {"cursor", "999"}},
      json{{"type", "agent.thinking"}, {"processed_at", "old"}, {"cursor", 7}},
  };
  {
    std::lock_guard guard(session->lock);
    append_events(*session, session->state, std::move(events));
  }
  auto all = replay_after(*session, std::nullopt);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  const std::string ids[] = {"sevt_1", "msg_own", "sevt_3"};
  const std::string stamp = (*all)[0].second.at("processed_at");
  // Only the stamp's length is checked, against a stamp of the same format, since its value
  // depends on the clock.
  EXPECT_EQ(stamp.size(), std::string("2026-12-10T02:05:17.004Z").size()) << stamp;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [seq, event] = (*all)[i];
    EXPECT_EQ(seq, i + 1);
    EXPECT_EQ(event.at("cursor"), std::to_string(i + 1));
    EXPECT_EQ(event.at("id"), ids[i]);
    EXPECT_EQ(event.at("processed_at"), stamp);
  }
  EXPECT_EQ(session->state.events.next_seq(), 4u);
}

// Each record carries the frame of its event as stamped, written when the
// event was numbered, and the event's compact JSON inside that frame: the
// writer's text for escapes, non-ASCII, bad UTF-8, numbers and nesting, up
// to the largest sequence number. The record keeps the text alone: the
// value read back from it writes the same bytes again.
TEST(AppendEvents, EachRecordHoldsTheFrameOfItsStampedEvent) {
  struct Case {
    std::string name;
    std::uint64_t seq;
    json event;
  };
  const Case cases[] = {
      {"plain", 1, message(1)},
      {"escapes and non-ASCII", 42,
       json{{"type", "agent.message"},
            {"text", "tab\t \"q\" \\ \r\n\x01 \u00e9 \xF0\x9F\x98\x80"}}},
      {"bad UTF-8 replaced", 7, json{{"type", "agent.message"}, {"text", "a\xC3"}}},
      {"numbers and nesting", 9,
       json{{"type", "agent.thinking"},
            {"f", 0.1},
            {"big", 1e20},
            {"n", -3},
            {"list", json::array({json::object(), nullptr, true})}}},
      {"an id of its own", 10, json{{"type", "agent.message"}, {"id", "msg_own"}}},
      {"the largest sequence number", kMaxCursor, message(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    // number_from makes the next append take c.seq, which reaches the largest sequence number
    // without appending that many events.
    log.number_from(c.seq);
    // The third argument is the retained count limit; 10 leaves room for the single event.
    log.append(c.event, "2026-12-10T02:05:17.004Z", 10);
    ASSERT_EQ(log.retained().size(), 1u);
    const LoggedEvent& logged = *log.retained().front();
    EXPECT_EQ(logged.seq, c.seq);
    json stamped = c.event;
    // The expected value is stamped the way the log stamps: an id only when absent, then
    // processed_at and the cursor, all dumped with the same writer.
    if (!stamped.contains("id")) stamped["id"] = "sevt_" + std::to_string(c.seq);
    stamped["processed_at"] = "2026-12-10T02:05:17.004Z";
    stamped["cursor"] = std::to_string(c.seq);
    const std::string text = radu::json::dump(stamped);
    // A frame is "id: " and the number, a newline, "data: " and the compact JSON, then a blank
    // line.
    EXPECT_EQ(logged.frame, "id: " + std::to_string(c.seq) + "\ndata: " + text + "\n\n");
    EXPECT_EQ(logged.json_text(), text);
    const json read_back = logged.value();
    EXPECT_EQ(read_back.at("cursor"), std::to_string(c.seq));
    EXPECT_EQ(radu::json::dump(read_back), text);
    // event_frame rebuilt from the value read back equals the stored frame, so a reader may use
    // either one.
    EXPECT_EQ(event_frame(c.seq, read_back), logged.frame);
  }
}

// A record's own text members are read from its text; members of nested
// values and members that are not text do not count.
TEST(AppendEvents, ARecordsTextFieldsAreItsOwnMembers) {
  struct Case {
    std::string name;
    json event;
    std::optional<std::string> message_id;
    bool is_message;
  };
  // A message-like object nested inside another event; its message_id must never be taken as the
  // outer record's own.
  const json nested_message = json{{"type", "agent.message"}, {"message_id", "m9"}};
  const Case cases[] = {
      {"a message", json{{"type", "agent.message"}, {"message_id", "m1"}}, "m1", true},
      {"escapes in the text", json{{"type", "agent.message"}, {"message_id", "a\"b\n\u00e9"}},
       "a\"b\n\u00e9", true},
      {"only nested", json{{"type", "agent.tool_use"}, {"input", nested_message}}, std::nullopt,
       false},
      {"nested and own",
       json{{"type", "agent.thinking"}, {"message_id", "m2"}, {"x", nested_message}}, "m2", false},
      {"not text", json{{"type", "agent.message"}, {"message_id", 5}}, std::nullopt, true},
      {"absent", json{{"type", "session.status_idle"}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    log.append(c.event, "2026-12-10T02:05:17.004Z", 10);
    const LoggedEvent& logged = *log.retained().front();
    EXPECT_EQ(logged.text_field("message_id"), c.message_id);
    EXPECT_EQ(logged.has_text_field("type", "agent.message"), c.is_message);
    // The cursor is stamped as a string, so text_field finds it as text: "1" for the first event
    // of a fresh log.
    EXPECT_EQ(logged.text_field("cursor"), "1");
  }
}

// Only the idle, running and terminated status events change the status. A preparing event or a
// non-status event leaves it as it was, and the session view reports the same value as the log.
TEST(AppendEvents, StatusEventsSetTheStatus) {
  struct Case {
    std::string start;
    std::string type;
    std::string expected;
  };
  const Case cases[] = {
      {"running", "session.status_idle", "idle"},
      {"idle", "session.status_running", "running"},
      {"idle", "session.status_terminated", "terminated"},
      {"idle", "session.status_preparing", "idle"},
      {"running", "agent.message", "running"},
  };
  for (const Case& c : cases) {
    auto session = make_session();
    session->state.events.set_status(c.start);
    {
      std::lock_guard guard(session->lock);
      append_events(*session, session->state, {json{{"type", c.type}}});
    }
    EXPECT_EQ(session->state.events.status(), c.expected) << c.type;
    EXPECT_EQ(session_view(*session).at("status"), c.expected) << c.type;
  }
}

TEST(AppendEvents, AnEmptyListChangesNothing) {
  int writes = 0;
  // Even with a ledger root, a known agent session id and an open stream, an empty batch changes
  // nothing: no number, no retained event, no touch, no ledger write, no publish.
  auto session = make_session(AgentConfig{}, "sesn_l", "/ledger", [&writes](Session&) {
    ++writes;
    return false;
  });
  session->set_agent_session_id("agent-1");
  auto stream = open_event_stream(session, std::nullopt);
  ASSERT_TRUE(stream.has_value());
  // Moving last_activity an hour back makes any touch by the append show up as a change.
  const auto before = session->state.events.last_activity() - 1h;
  session->state.events.touch(before);
  {
    std::lock_guard guard(session->lock);
    append_events(*session, session->state, {});
  }
  EXPECT_EQ(session->state.events.next_seq(), 1u);
  EXPECT_TRUE(session->state.events.retained().empty());
  EXPECT_EQ(session->state.events.last_activity(), before);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(session->newest_cursor.version(), 0u);
}

// The writer sees every batch of a session with a ledger root, ended or not
// and before its agent session id is known (what the ledger then writes, if
// anything, is its own decision: tests/agent/ledger_test.cpp), and no batch
// of a session without one.
TEST(AppendEvents, TheLedgerWriterSeesEveryBatchOfALedgeredSession) {
  struct Case {
    std::optional<std::string> ledger_root;
    bool ended;
    std::string agent_id;
    int writes;
  };
  // An empty ledger root still counts as a root, so only nullopt turns the writer off; an ended
  // session or an empty agent id does not. The writer runs after the batch of two is numbered, so
  // it sees next_seq 3.
  const Case cases[] = {
      {"/ledger", false, "agent-1", 1},    {"", false, "agent-1", 1},
      {std::nullopt, false, "agent-1", 0}, {"/ledger", true, "agent-1", 1},
      {"/ledger", false, "", 1},           {std::nullopt, true, "", 0},
  };
  for (const Case& c : cases) {
    int writes = 0;
    std::uint64_t seen_next_seq = 0;
    auto session = make_session(AgentConfig{}, "sesn_l", c.ledger_root, [&](Session& s) {
      ++writes;
      seen_next_seq = s.state.events.next_seq();
      return false;
    });
    if (c.ended) session->state.events.end();
    session->set_agent_session_id(c.agent_id);
    append_messages(*session, 2);
    EXPECT_EQ(writes, c.writes) << c.ledger_root.value_or("(none)") << " ended=" << c.ended
                                << " agent=" << c.agent_id;
    if (c.writes > 0) {
      EXPECT_EQ(seen_next_seq, 3u);
    }
  }
}

// newest_cursor is published only while a stream is open. Two appends before any stream leave
// version 0. With one stream open, a batch of three sets the value to 5 in a single version bump.
// Once the stream is gone, the next append publishes nothing and the value stays 5.
TEST(AppendEvents, TheNewestCursorIsPublishedOnlyToReceivers) {
  auto session = make_session();
  append_messages(*session, 2);
  EXPECT_EQ(session->newest_cursor.version(), 0u);
  EXPECT_EQ(session->newest_cursor.value(), 0u);
  {
    auto stream = open_event_stream(session, std::nullopt);
    ASSERT_TRUE(stream.has_value());
    append_messages(*session, 3);
    EXPECT_EQ(session->newest_cursor.version(), 1u);
    EXPECT_EQ(session->newest_cursor.value(), 5u);
  }
  append_messages(*session, 1);
  EXPECT_EQ(session->newest_cursor.version(), 1u);
  EXPECT_EQ(session->newest_cursor.value(), 5u);
}

// What every kind of reader sees of a session: the sequence numbers of a
// replay and of a visit from the start, those a stream opened before took
// so far, and the status of the session's view.
struct ReadersSee {
  // Defaulted equality lets each step compare the three lists and the status in one expectation.
  std::vector<std::uint64_t> replayed, visited, streamed;
  std::string status;
  friend bool operator==(const ReadersSee&, const ReadersSee&) = default;
};

// Printing the struct makes gtest failure messages show the lists and the status instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const ReadersSee& seen) {
  auto list = [&](const std::vector<std::uint64_t>& seqs) {
    out << "[";
    for (std::uint64_t seq : seqs) out << " " << seq;
    out << " ]";
  };
  list(seen.replayed);
  list(seen.visited);
  list(seen.streamed);
  return out << " " << seen.status;
}

// streamed accumulates across calls, because try_next yields only events the stream has not taken
// yet; error items are skipped. The visit is capped at 100, more than these steps ever append.
ReadersSee readers_see(Session& session, EventStream& stream,
                       std::vector<std::uint64_t>& streamed) {
  ReadersSee seen;
  if (auto replayed = replay_after(session, std::nullopt))
    for (const auto& [seq, event] : *replayed) seen.replayed.push_back(seq);
  (void)visit_events_after(session, std::nullopt, 100,
                           [&](const LoggedEvent& e) { seen.visited.push_back(e.seq); });
  while (auto item = stream.try_next())
    if (item->has_value()) streamed.push_back((**item)->seq);
  seen.streamed = streamed;
  seen.status = session_view(session).at("status");
  return seen;
}

// A batch the ledger writer holds back is seen by no reader (replay, visit,
// stream, the view's status) and wakes no stream until the writer makes it
// readable; what is readable stays so while later batches wait, and a
// batch the writer does not hold makes everything before it readable too.
TEST(AppendEvents, ABatchTheLedgerWriterHoldsIsReadOnlyOnceMadeReadable) {
  // The writer reads hold on every batch, so flipping it between steps changes how later batches
  // are treated.
  bool hold = true;
  auto session =
      make_session(AgentConfig{}, "sesn_held", "/ledger", [&](Session&) { return hold; });
  auto stream = open_event_stream(session, std::nullopt);
  ASSERT_TRUE(stream.has_value());
  std::vector<std::uint64_t> streamed;
  const json running{{"type", "session.status_running"}};
  const json idle{{"type", "session.status_idle"}};
  struct Step {
    std::string name;
    std::function<void()> act;
    ReadersSee expected;
    std::uint64_t published;  // the stream's wake-ups so far
  };
  // Worked trace: events 1 and 2 are held. Making readable up to 2 exposes only 1, so the end is
  // exclusive; up to 3 exposes both and the running status. A lower end later is ignored. Held
  // events 3 and 4, and a status set after them, stay hidden. The largest end stops at 4. A batch
  // that is not held releases the held 5 together with its own 6.
  const std::vector<Step> steps = {
      {"two events held",
       [&] {
         testing::append_to(*session, {message(1), running});
       },
       {{}, {}, {}, "idle"},
       0},
      {"made readable up to the first",
       [&] { make_events_readable(*session, 2); },
       {{1}, {1}, {1}, "idle"},
       1},
      {"then past both",
       [&] { make_events_readable(*session, 3); },
       {{1, 2}, {1, 2}, {1, 2}, "running"},
       2},
      {"a stale end changes nothing",
       [&] { make_events_readable(*session, 2); },
       {{1, 2}, {1, 2}, {1, 2}, "running"},
       2},
      {"a later batch held",
       [&] {
         testing::append_to(*session, {idle, message(4)});
       },
       {{1, 2}, {1, 2}, {1, 2}, "running"},
       2},
      {"the status set after it waits with it",
       [&] {
         std::lock_guard guard(session->lock);
         session->state.events.set_status("terminated");
       },
       {{1, 2}, {1, 2}, {1, 2}, "running"},
       2},
      {"an end beyond the appended stops at them",
       [&] { make_events_readable(*session, std::numeric_limits<std::uint64_t>::max()); },
       {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, "terminated"},
       3},
      {"held again",
       [&] { testing::append_to(*session, {message(5)}); },
       {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, "terminated"},
       3},
      {"a batch not held takes the held one along",
       [&] {
         hold = false;
         testing::append_to(*session, {running});
       },
       {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, "running"},
       4},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(readers_see(*session, *stream, streamed), step.expected) << step.name;
    // One wake-up per release, not per event: releasing 3 and 4 together bumps the version once.
    EXPECT_EQ(session->newest_cursor.version(), step.published) << step.name;
  }
  // The log's own status comes from event 6, the last one appended.
  std::lock_guard guard(session->lock);
  EXPECT_EQ(session->state.events.status(), "running");
}

// The retained events are bounded by their bytes (their frames) as by
// their count: the oldest leave first, and the newest stays even alone
// beyond the bound.
TEST(AppendEvents, TheRetainedBytesAreBoundedAndTheOldestLeaveFirst) {
  const auto text_event = [](std::size_t bytes) {
    return json{{"text", std::string(bytes, 'x')}, {"type", "agent.message"}};
  };
  // The size the buffer counts for one event of `bytes` of text, numbered
  // with a single digit: every such event counts the same.
  EventLog probe;
  probe.append(text_event(1000), "2026-12-10T02:05:17.004Z", 10);
  const std::size_t one = probe.retained_bytes();
  EXPECT_EQ(one, retained_size(*probe.retained().front()));
  struct Case {
    std::string name;
    std::size_t count_limit, byte_limit;
    int appended;
    std::vector<std::uint64_t> retained;
  };
  // Worked example: with room for 3 * one bytes, five appends keep 3, 4 and 5. Three and a half
  // sizes still keep three, since part of an event is never kept. A count limit of 2 cuts first,
  // and a byte bound below one event still keeps the newest alone.
  const std::vector<Case> cases = {
      {"both bounds far", 10, 10 * one, 5, {1, 2, 3, 4, 5}},
      {"bytes for three", 10, 3 * one, 5, {3, 4, 5}},
      {"bytes for three and a bit", 10, 3 * one + one / 2, 5, {3, 4, 5}},
      {"the count first", 2, 3 * one, 5, {4, 5}},
      {"bytes for less than one", 10, one / 2, 3, {3}},
  };
  for (const Case& c : cases) {
    EventLog log;
    for (int i = 0; i < c.appended; ++i)
      log.append(text_event(1000), "2026-12-10T02:05:17.004Z", c.count_limit, c.byte_limit);
    std::vector<std::uint64_t> seqs;
    for (const SharedEvent& e : log.retained()) seqs.push_back(e->seq);
    EXPECT_EQ(seqs, c.retained) << c.name;
    EXPECT_EQ(log.retained_bytes(), c.retained.size() * one) << c.name;
  }
}

// A session's events go through the same bound, given by its fields.
TEST(AppendEvents, ASessionKeepsItsRetainedBytesBound) {
  // Worked numbers: each event holds 10 KiB of text plus its framing, so six fit in 64 KiB. Of ten
  // events, the first four leave and 5 is the oldest; cursor 1 is therefore gone.
  auto session = testing::test_session(
      testing::SessionFields().id("sesn_bytes").retained(100).retained_bytes(64 * 1024));
  for (int i = 0; i < 10; ++i)
    testing::append_to(*session,
                       {json{{"text", std::string(10 * 1024, 'y')}, {"type", "agent.message"}}});
  const auto replayed = replay_after(*session, std::nullopt);
  ASSERT_TRUE(replayed.has_value());
  // Each event counts its frame, a little over 10 KiB: six fit.
  ASSERT_EQ(replayed->size(), 6u);
  EXPECT_EQ(replayed->front().first, 5u);
  EXPECT_EQ(replay_after(*session, 1).error(),
            ApiError::gone("cursor 1 is older than the retained buffer (oldest is 5)"));
}

// Replays with the production limit of 10000 retained events.
TEST(ReplayAfter, RetainedWindowAndCursors) {
  // Worked numbers: 10005 appends with a limit of 10000 keep events 6 to 10005. A cursor names the
  // last event already seen, so cursor 5 replays everything from 6, while cursor 4 or 0 would miss
  // event 5 and is gone. Cursors at or past the newest, up to 2^64 - 1, give an empty replay, and
  // an empty session accepts any cursor.
  const AgentConfig config;
  ASSERT_EQ(config.retained_events, 10000u);
  auto full = make_session(config);
  append_messages(*full, 10005);
  auto empty = make_session(config);

  struct Case {
    const char* name;
    Session* session;
    std::optional<std::uint64_t> cursor;
    std::size_t count;    // events replayed
    std::uint64_t first;  // their first sequence number, when any
    std::string gone;     // the gone_error text, when it fails
  };
  const Case cases[] = {
      {"no cursor", full.get(), std::nullopt, 10000, 6, ""},
      {"cursor 4", full.get(), 4, 0, 0, "cursor 4 is older than the retained buffer (oldest is 6)"},
      {"cursor 0", full.get(), 0, 0, 0, "cursor 0 is older than the retained buffer (oldest is 6)"},
      {"cursor 5", full.get(), 5, 10000, 6, ""},
      {"cursor 10000", full.get(), 10000, 5, 10001, ""},
      {"newest", full.get(), 10005, 0, 0, ""},
      {"past newest", full.get(), 20000, 0, 0, ""},
      {"the largest cursor but one", full.get(), kMaxCursor - 1, 0, 0, ""},
      {"the largest cursor", full.get(), kMaxCursor, 0, 0, ""},
      {"empty, no cursor", empty.get(), std::nullopt, 0, 0, ""},
      {"empty, cursor 0", empty.get(), 0, 0, 0, ""},
      {"empty, cursor 7", empty.get(), 7, 0, 0, ""},
      {"empty, the largest cursor", empty.get(), kMaxCursor, 0, 0, ""},
  };
  ASSERT_EQ(full->state.events.retained().size(), 10000u);
  EXPECT_EQ(full->state.events.retained().front()->seq, 6u);
  EXPECT_EQ(full->state.events.retained().back()->seq, 10005u);
  for (const Case& c : cases) {
    auto got = replay_after(*c.session, c.cursor);
    if (!c.gone.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), ApiError::gone(c.gone)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    ASSERT_EQ(got->size(), c.count) << c.name;
    // An empty window has no first number to check, so only the count is compared.
    if (c.count == 0) continue;
    EXPECT_EQ(got->front().first, c.first) << c.name;
    EXPECT_EQ(got->back().first, c.first + c.count - 1) << c.name;
    EXPECT_EQ(got->back().second.at("cursor"), std::to_string(c.first + c.count - 1)) << c.name;
  }
  // Visiting in place reads the same window, a batch at a time.
  for (const Case& c : cases) {
    std::vector<std::uint64_t> seqs;
    auto visited = visit_events_after(*c.session, c.cursor, 100,
                                      [&](const LoggedEvent& e) { seqs.push_back(e.seq); });
    if (!c.gone.empty()) {
      ASSERT_FALSE(visited.has_value()) << c.name;
      EXPECT_EQ(visited.error(), ApiError::gone(c.gone)) << c.name;
      continue;
    }
    ASSERT_TRUE(visited.has_value()) << c.name;
    // The visit stops at its limit of 100, so it reads the smaller of the replay count and 100,
    // starting at the same first number.
    const std::size_t expected = std::min<std::size_t>(c.count, 100);
    EXPECT_EQ(visited->count, expected) << c.name;
    ASSERT_EQ(seqs.size(), expected) << c.name;
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], c.first + i) << c.name;
    // ended stays false for a live session, even when the window is used up.
    EXPECT_FALSE(visited->ended) << c.name;
  }
}

// ended in the result means an ended session has nothing after what was visited. Reaching the
// newest event of an ended session sets it. A visit of an ended session that stops at its limit of
// 3 before the newest does not, and a live session never does.
TEST(VisitEventsAfter, StopsAtTheLimitAndTellsWhenAnEndedSessionHasNoMore) {
  struct Case {
    const char* name;
    bool ended;
    std::optional<std::uint64_t> cursor;
    std::size_t count;
    bool nothing_more;
  };
  const Case cases[] = {
      {"live, first three", false, std::nullopt, 3, false},
      {"live, the last two", false, 3, 2, false},
      {"ended, first three", true, std::nullopt, 3, false},
      {"ended, the last two", true, 3, 2, true},
      {"ended, after the newest", true, 5, 0, true},
      {"live, the largest cursor", false, kMaxCursor, 0, false},
      {"ended, the largest cursor", true, kMaxCursor, 0, true},
      {"ended, the largest cursor but one", true, kMaxCursor - 1, 0, true},
  };
  for (const Case& c : cases) {
    // A session's end is for good: each case has a session of its own.
    auto session = make_session(AgentConfig{});
    append_messages(*session, 5);
    {
      std::lock_guard guard(session->lock);
      // end() is called under the lock, as producers mark a session's end.
      if (c.ended) session->state.events.end();
    }
    std::size_t seen = 0;
    auto visited = visit_events_after(*session, c.cursor, 3, [&](const LoggedEvent&) { ++seen; });
    ASSERT_TRUE(visited.has_value()) << c.name;
    EXPECT_EQ(visited->count, c.count) << c.name;
    EXPECT_EQ(seen, c.count) << c.name;
    EXPECT_EQ(visited->ended, c.nothing_more) << c.name;
  }
}

// Takes items from `stream` until it ends or `limit` items were taken;
// each wait is bounded by kSoon (a broken stream shows as a missing item).
asio::awaitable<std::vector<StreamItem>> take(EventStream* stream, std::size_t limit) {
  // A timeout and the end of the stream both stop the loop without adding an item, but an error
  // item is kept, so callers see it as the last entry.
  std::vector<StreamItem> items;
  while (items.size() < limit) {
    auto item = co_await rt::with_deadline(stream->next(), kSoon);
    if (!item || !*item) break;
    items.push_back(std::move(**item));
  }
  co_return items;
}

std::vector<std::uint64_t> seqs_of(const std::vector<StreamItem>& items) {
  std::vector<std::uint64_t> seqs;
  // An error item shows as 0, a number no event takes, since numbering starts at 1.
  for (const auto& item : items) seqs.push_back(item ? (*item)->seq : 0);
  return seqs;
}

// Waits until `waiters` streams wait on the session's newest-cursor watch,
// then appends `events` and, when `end` is set, marks the session ended in
// the same lock scope.
asio::awaitable<void> append_when_waiting(std::shared_ptr<Session> session, std::size_t waiters,
                                          std::vector<json> events, bool end) {
  while (session->newest_cursor.waiting() < waiters) co_await rt::sleep(1ms);
  // The loop above makes this append happen only once the streams are parked on the watch, so it
  // exercises the wake-up path. The end and the append share one lock scope.
  std::lock_guard guard(session->lock);
  if (end) session->state.events.end();
  append_events(*session, session->state, std::move(events));
}

struct WakeResult {
  std::vector<std::uint64_t> before;              // yielded before the append
  bool waited = false;                            // try_next found nothing and the stream went on
  std::vector<std::vector<std::uint64_t>> after;  // per stream, after the append
};

// Worked trace: with five events, a stream from cursor 2 takes 3, 4 and 5, then finds nothing and
// has not ended. A second stream from cursor 5 has nothing yet. Once the first parks, event 6 is
// appended, and both streams then take 6.
asio::awaitable<WakeResult> streams_wake_on_append(std::shared_ptr<Session> session) {
  WakeResult result;
  auto first = open_event_stream(session, 2);
  auto second = open_event_stream(session, 5);
  if (!first || !second) co_return result;
  result.before = seqs_of(co_await take(&*first, 3));
  result.waited = !first->try_next() && !first->ended();
  auto ex = co_await asio::this_coro::executor;
  // Detached so that the append runs while the take below is parked. Waiting for one waiter is
  // enough, because the second stream is read only afterwards.
  rt::start_detached(ex, append_when_waiting(session, 1, {message(6)}, false), "append");
  result.after.push_back(seqs_of(co_await take(&*first, 1)));
  result.after.push_back(seqs_of(co_await take(&*second, 1)));
  co_return result;
}

TEST(EventStream, YieldsTheRetainedEventsThenWakesOnAppend) {
  Runtime rt = test_support::make_runtime();
  auto session = make_session();
  append_messages(*session, 5);
  WakeResult got = rt.run(streams_wake_on_append(session));
  EXPECT_EQ(got.before, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_TRUE(got.waited);
  ASSERT_EQ(got.after.size(), 2u);
  EXPECT_EQ(got.after[0], (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(got.after[1], (std::vector<std::uint64_t>{6}));
}

struct EndResult {
  std::vector<std::uint64_t> seqs;
  std::string last_type;
  bool ended = false;
  bool next_after_end = false;  // whether next() gave anything after the end
};

asio::awaitable<EndResult> stream_of_ending_session(std::shared_ptr<Session> session) {
  EndResult result;
  auto stream = open_event_stream(session, std::nullopt);
  if (!stream) co_return result;
  auto ex = co_await asio::this_coro::executor;
  // Worked trace: two events exist. This batch adds 3 and a terminated event 4 and ends the
  // session, so the stream yields 1 to 4, ends, and gives nothing more within kSoon.
  std::vector<json> last = {message(3), json{{"type", "session.status_terminated"}}};
  rt::start_detached(ex, append_when_waiting(session, 1, std::move(last), true), "end");
  auto items = co_await take(&*stream, 100);
  result.seqs = seqs_of(items);
  if (!items.empty() && items.back()) result.last_type = (*items.back())->value().at("type");
  result.ended = stream->ended();
  auto more = co_await rt::with_deadline(stream->next(), kSoon);
  result.next_after_end = more && *more;
  co_return result;
}

TEST(EventStream, AnEndedSessionsStreamEndsAfterItsLastEvents) {
  Runtime rt = test_support::make_runtime();
  auto session = make_session();
  append_messages(*session, 2);
  EndResult got = rt.run(stream_of_ending_session(session));
  EXPECT_EQ(got.seqs, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(got.last_type, "session.status_terminated");
  EXPECT_TRUE(got.ended);
  EXPECT_FALSE(got.next_after_end);
}

// Gives nullopt when the stream cannot open or has not ended after the take, so a stream left
// waiting cannot pass for an empty one.
asio::awaitable<std::optional<std::size_t>> items_of_delivered_session(
    std::shared_ptr<Session> session, std::optional<std::uint64_t> cursor) {
  auto stream = open_event_stream(session, cursor);
  if (!stream) co_return std::nullopt;
  auto items = co_await take(&*stream, 100);
  if (!stream->ended()) co_return std::nullopt;
  co_return items.size();
}

TEST(EventStream, AnEndedSessionDeliversWhatIsLeftThenEnds) {
  struct Case {
    std::optional<std::uint64_t> cursor;
    std::size_t items;
  };
  // Three events in an ended session: cursor 1 leaves 2, no cursor leaves 3, and cursor 3 or
  // anything beyond it, up to 2^64 - 1, leaves none. Every case must still end.
  const Case cases[] = {{3, 0},         {1, 2}, {std::nullopt, 3}, {10, 0}, {kMaxCursor - 1, 0},
                        {kMaxCursor, 0}};
  for (const Case& c : cases) {
    Runtime rt = test_support::make_runtime();
    auto session = make_session();
    append_messages(*session, 3);
    session->state.events.end();
    EXPECT_EQ(rt.run(items_of_delivered_session(session, c.cursor)), c.items)
        << "cursor " << c.cursor.value_or(0);
  }
}

struct BehindResult {
  std::vector<std::uint64_t> seqs;  // 0 for an error item
  std::optional<ApiError> error;
  bool ended = false;
};

// Reads event 1, then lets `appended` more events arrive before reading on,
// taking at most `more` items.
asio::awaitable<BehindResult> reader_behind(std::shared_ptr<Session> session, int appended,
                                            std::size_t more) {
  BehindResult result;
  auto stream = open_event_stream(session, std::nullopt);
  if (!stream) co_return result;
  auto first = co_await take(&*stream, 1);
  // The append runs synchronously with no await in between, so the window slides past the reader's
  // cursor before it reads on.
  append_messages(*session, appended);
  auto items = co_await take(&*stream, more);
  items.insert(items.begin(), first.begin(), first.end());
  result.seqs = seqs_of(items);
  if (!items.empty() && !items.back()) result.error = items.back().error();
  result.ended = stream->ended();
  co_return result;
}

TEST(EventStream, AReaderTooFarBehindGetsGoneLast) {
  struct Case {
    std::uint64_t limit;
    int appended;  // after the reader took event 1 of 1
    std::vector<std::uint64_t> seqs;
    std::optional<ApiError> error;
  };
  // Worked numbers: with a window of 4 and event 1 read, four more appends keep 2 to 5 and the
  // reader at cursor 1 goes on. Five more keep 3 to 6, so cursor 1 is older than the oldest, 3,
  // and the next item is a gone error, after which the stream ends. A window of 10000 with 10001
  // more appends behaves the same.
  const Case cases[] = {
      {4, 4, {1, 2, 3, 4, 5}, std::nullopt},
      {4, 5, {1, 0}, ApiError::gone("cursor 1 is older than the retained buffer (oldest is 3)")},
      {10000,
       10001,
       {1, 0},
       ApiError::gone("cursor 1 is older than the retained buffer (oldest is 3)")},
  };
  for (const Case& c : cases) {
    Runtime rt = test_support::make_runtime();
    AgentConfig config;
    config.retained_events = c.limit;
    auto session = make_session(config);
    append_messages(*session, 1);
    // more is one less than the expected items, because event 1 is taken before the appends.
    BehindResult got = rt.run(reader_behind(session, c.appended, c.seqs.size() - 1));
    const std::string name =
        std::to_string(c.appended) + " behind a window of " + std::to_string(c.limit);
    EXPECT_EQ(got.seqs, c.seqs) << name;
    EXPECT_EQ(got.error, c.error) << name;
    EXPECT_EQ(got.ended, c.error.has_value()) << name;
  }
}

TEST(EventStream, TryNextTakesWhatIsThereWithoutWaiting) {
  auto session = make_session();
  append_messages(*session, 3);
  auto stream = open_event_stream(session, 1);
  ASSERT_TRUE(stream.has_value());
  std::vector<std::uint64_t> seqs;
  while (auto item = stream->try_next()) {
    ASSERT_TRUE(item->has_value());
    seqs.push_back((**item)->seq);
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_FALSE(stream->ended());
  // cursor() reports the number of the last event taken, 3 here.
  EXPECT_EQ(stream->cursor(), 3u);

  append_messages(*session, 1);
  auto fourth = stream->try_next();
  ASSERT_TRUE(fourth && fourth->has_value());
  EXPECT_EQ((**fourth)->seq, 4u);
  // try_next gives an empty optional both when nothing is ready and at the end; only ended() tells
  // the two apart.
  EXPECT_FALSE(stream->try_next().has_value());

  {
    std::lock_guard guard(session->lock);
    session->state.events.end();
  }
  EXPECT_FALSE(stream->try_next().has_value());
  EXPECT_TRUE(stream->ended());
}

// Streams hand out the records the session retains, shared: every reader
// gets the very record, never a copy of its value.
TEST(EventStream, StreamsYieldTheRetainedRecordsThemselves) {
  // Comparing raw pointers shows both streams hand out the retained records themselves, the same
  // record 2 to two readers.
  auto session = make_session();
  append_messages(*session, 2);
  auto all = open_event_stream(session, std::nullopt);
  auto after_first = open_event_stream(session, 1);
  ASSERT_TRUE(all.has_value() && after_first.has_value());
  auto one = all->try_next();
  auto two = all->try_next();
  auto other = after_first->try_next();
  ASSERT_TRUE(one && one->has_value() && two && two->has_value() && other && other->has_value());
  std::lock_guard guard(session->lock);
  const auto& retained = session->state.events.retained();
  EXPECT_EQ(one->value().get(), retained[0].get());
  EXPECT_EQ(two->value().get(), retained[1].get());
  EXPECT_EQ(other->value().get(), retained[1].get());
}

// A stream whose cursor is beyond the newest event, up to 2^64 - 1, yields
// nothing while its session lives, also after appends, and ends with it.
TEST(EventStream, ACursorBeyondTheNewestWaitsForTheSessionsEnd) {
  // Cursor 3, the newest, is the control. The cursors beyond it get nothing, even after events 4
  // and 5, and end only when the terminated event ends the session.
  for (const std::uint64_t cursor : {kMaxCursor, kMaxCursor - 1, std::uint64_t{3}}) {
    SCOPED_TRACE(cursor);
    auto session = make_session();
    append_messages(*session, 3);
    auto stream = open_event_stream(session, cursor);
    ASSERT_TRUE(stream.has_value());
    EXPECT_FALSE(stream->try_next().has_value());
    EXPECT_FALSE(stream->ended());
    if (cursor != 3) {
      append_messages(*session, 2);
      EXPECT_FALSE(stream->try_next().has_value());
      EXPECT_FALSE(stream->ended());
    }
    // The true flag ends the session together with the appended terminated event.
    testing::append_to(*session, {json{{"type", "session.status_terminated"}}}, true);
    if (cursor == 3) {
      // The control: a cursor at the newest gets the session's last event.
      auto last = stream->try_next();
      ASSERT_TRUE(last && last->has_value());
      EXPECT_EQ((**last)->seq, 4u);
    }
    EXPECT_FALSE(stream->try_next().has_value());
    EXPECT_TRUE(stream->ended());
  }
}

// Worked trace: an unknown id is not_found. After the oldest event is dropped, cursor 0 is gone
// because the oldest is now 2, and the failed subscribe leaves no receiver registered. Cursor 1
// opens one receiver and starts at event 2.
TEST(SubscribeEvents, LooksTheSessionUpAndChecksTheCursor) {
  auto manager = SessionManager::create(AgentConfig{});
  auto session = make_session(AgentConfig{}, "sesn_known");
  append_messages(*session, 3);
  manager->insert_session(session);

  auto unknown = subscribe_events(*manager, "sesn_other", std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), ApiError::not_found("session sesn_other not found"));

  {
    std::lock_guard guard(session->lock);
    session->state.events.drop_oldest();  // as if event 1 had been dropped
  }
  auto gone = subscribe_events(*manager, "sesn_known", 0);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(),
            ApiError::gone("cursor 0 is older than the retained buffer (oldest is 2)"));
  EXPECT_EQ(session->newest_cursor.receiver_count(), 0u);

  auto stream = subscribe_events(*manager, "sesn_known", 1);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(session->newest_cursor.receiver_count(), 1u);
  auto item = stream->try_next();
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ((**item)->seq, 2u);

  // The stream keeps its session alive after the manager let go of it.
  EXPECT_EQ(manager->erase_session("sesn_known"), session);
  std::weak_ptr<Session> weak = session;
  session.reset();
  // The weak pointer is still live after the manager and the test let go, so the stream alone
  // holds the session.
  EXPECT_FALSE(weak.expired());
  auto next = stream->try_next();
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((**next)->seq, 3u);
}

}  // namespace
}  // namespace radu::agent
