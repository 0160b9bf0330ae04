#include "agent/tunnel/pump.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/event_shapes.hpp"
#include "agent/session/events.hpp"
#include "base/json_write.hpp"
#include "agent/session/manager.hpp"
#include "agent/session_fixture.hpp"
#include "agent/tunnel/frames.hpp"
#include "rt/channel.hpp"
#include "rt/stop_signal.hpp"
#include "rt/task_handle.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"

namespace radu::agent::tunnel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Session> make_session(const std::string& id, std::uint64_t retained = 10000) {
  return testing::test_session(testing::SessionFields().id(id).retained(retained));
}

json thought(int n) { return json{{"type", "agent.thinking"}, {"text", "t" + std::to_string(n)}}; }

void append_thoughts(Session& session, int count) {
  std::vector<json> events;
  for (int i = 0; i < count; ++i) events.push_back(thought(i));
  std::lock_guard guard(session.lock);
  append_events(session, session.state, std::move(events));
}

// Pumps on a runtime of their own thread, writing into a queue that the test
// reads; sessions without adapters are fed straight from the test thread.
class PumpRig {
 public:
  explicit PumpRig(std::size_t capacity = kOutboundCapacity, TunnelObservers observers = {})
      : manager(SessionManager::create(AgentConfig{})),
        observers_(std::move(observers)),
        runtime_(test_support::make_runtime()),
        channel_(rt::Channel<Outbound>::make(capacity)) {
    thread_ = std::thread([this] {
      auto held = hold();
      runtime_.run(std::move(held));
    });
  }
  ~PumpRig() {
    stop_.raise();
    thread_.join();
  }
  PumpRig(const PumpRig&) = delete;
  PumpRig& operator=(const PumpRig&) = delete;

  rt::TaskHandle start(const std::string& id, std::optional<std::uint64_t> cursor) {
    rt::TaskHandle task = rt::TaskHandle::spawn(
        runtime_.executor(), tunnel_pump(manager, sender(), id, cursor), "pump failed");
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(task);
    return task;
  }
  TunnelLink& link() {
    if (!link_)
      link_ = std::make_unique<TunnelLink>(runtime_.executor(), manager, sender(), observers_);
    return *link_;
  }
  // Runs `fn` on the runtime's thread once the scheduler has had plenty of
  // turns for what the pumps can do without waiting, and waits for it: a
  // pump blocked on the full queue is blocked by then, and `fn` runs as one
  // step that no pump interleaves with.
  // A pump that never lets the scheduler go would keep `fn` from ever
  // running, and the rig from ever stopping: that ends the test program
  // with a failure instead of hanging it.
  void on_runtime(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto step = settle_then(std::move(fn), done);
    rt::TaskHandle::spawn(runtime_.executor(), std::move(step));
    if (finished.wait_for(test_support::kSoon) == std::future_status::ready) return;
    ADD_FAILURE() << "the runtime never got to the step: a task holds its thread";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  rt::ChannelSender<Outbound>& sender() { return channel_.first; }
  rt::ChannelReceiver<Outbound>& receiver() { return channel_.second; }
  // The text of the next queued frame, if one is queued (pumps send whole
  // frames).
  std::optional<std::string> take() {
    auto message = receiver().try_receive();
    if (!message) return std::nullopt;
    return std::move(message->text);
  }

  // The next frame the pumps queued, waiting up to a generous bound for it.
  // Its text must be the compact writer's, keys in order, as the platform
  // gets it.
  std::optional<json> next() {
    std::optional<std::string> got;
    test_support::eventually([&] { return (got = take()).has_value(); });
    if (!got) return std::nullopt;
    json frame = json::parse(*got);
    EXPECT_EQ(radu::json::dump(frame), *got);
    return frame;
  }

  std::shared_ptr<SessionManager> manager;

 private:
  static asio::awaitable<void> settle_then(std::function<void()> fn,
                                           std::shared_ptr<std::promise<void>> done) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 100; ++i) co_await asio::post(ex, asio::use_awaitable);
    fn();
    done->set_value();
  }

  // Once the test is done: every pump is aborted and waited for, so that no
  // suspended pump keeps its session (and so itself) alive.
  asio::awaitable<void> hold() {
    co_await stop_.wait();
    std::vector<rt::TaskHandle> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      tasks = tasks_;
    }
    if (link_) {
      std::lock_guard lock(link_->pumps_mutex);
      for (const auto& [id, task] : link_->pumps) tasks.push_back(task);
    }
    link_.reset();
    for (const rt::TaskHandle& task : tasks) task.abort();
    for (const rt::TaskHandle& task : tasks) co_await task.wait();
  }

  const TunnelObservers observers_;
  rt::Runtime runtime_;
  std::pair<rt::ChannelSender<Outbound>, rt::ChannelReceiver<Outbound>> channel_;
  std::unique_ptr<TunnelLink> link_;
  std::mutex tasks_mutex_;
  std::vector<rt::TaskHandle> tasks_;  // every pump start() made
  rt::StopSignal stop_;
  std::thread thread_;
};

// Whether a pump has subscribed to the session's live channel.
bool subscribed(Session& session) { return session.live.receiver_count() > 0; }

std::vector<std::string> cursors_of(const json& frame) {
  std::vector<std::string> out;
  for (const auto& item : frame["events"]) out.push_back(item["cursor"].get<std::string>());
  return out;
}

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

json delta(const std::string& message_id, const std::string& text) {
  return json{{"events", json::array({message_delta_event(message_id, text)})},
              {"op", "ma.live"},
              {"session", "s1"}};
}

std::size_t count_lines(const test_support::LogCapture& logs, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// ---- Pure parts ---------------------------------------------------------------------

TEST(FlushMessageDelta, SendsAtTheSizeOrTheDelay) {
  const auto t0 = Clock::now();
  struct Case {
    std::string name;
    std::size_t bytes;
    Clock::duration since_start;
    bool flushed;
  };
  const Case cases[] = {
      {"small and young", 10, 0ms, false},
      {"2047 bytes", 2047, 49ms, false},
      {"2048 bytes", 2048, 0ms, true},
      {"at 50 ms", 1, 50ms, true},
      {"just before 50 ms", 1, 50ms - 1ns, false},
  };
  for (const Case& c : cases) {
    std::optional<PendingDelta> pending = PendingDelta{"m1", std::string(c.bytes, 'x'), t0};
    auto event = flush_message_delta(pending, t0 + c.since_start);
    EXPECT_EQ(event.has_value(), c.flushed) << c.name;
    EXPECT_EQ(pending.has_value(), !c.flushed) << c.name;
    if (event) {
      EXPECT_EQ(*event, json::parse(R"({"message_id":"m1","text":")" + std::string(c.bytes, 'x') +
                                    R"(","type":"session.message_delta"})"))
          << c.name;
    }
  }
  std::optional<PendingDelta> none;
  EXPECT_FALSE(flush_message_delta(none, t0 + 1h));
}

// ---- Numbered events ----------------------------------------------------------------

TEST(TunnelPump, TheWindowCheckMovesAGoneCursorAndMarksTheNextBatch) {
  struct Case {
    std::string name;
    std::uint64_t retained;  // the session keeps this many of its 9 events
    std::optional<std::uint64_t> cursor;
    std::vector<std::string> first_batch;
    bool lost;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"from the start, all kept", 100, std::nullopt, range(1, 9), false, ""},
      {"from the start, 1 to 6 gone", 3, std::nullopt, range(7, 9), true,
       "cursor None is gone; resuming from Some(6)"},
      {"after 3, all kept", 100, 3, range(4, 9), false, ""},
      {"after 2, 1 to 6 gone", 3, 2, range(7, 9), true,
       "cursor Some(2) is gone; resuming from Some(6)"},
      {"after 6, 1 to 6 gone", 3, 6, range(7, 9), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    PumpRig rig;
    auto session = make_session("s1", c.retained);
    rig.manager->insert_session(session);
    append_thoughts(*session, 9);
    rig.start("s1", c.cursor);
    auto first = rig.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["op"], "ma.events");
    EXPECT_EQ((*first)["session"], "s1");
    EXPECT_EQ(cursors_of(*first), c.first_batch);
    EXPECT_EQ(first->contains("events_lost"), c.lost);
    if (c.lost) {
      EXPECT_EQ((*first)["events_lost"], true);
    }
    // The next batch is never marked.
    append_thoughts(*session, 1);
    auto second = rig.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(cursors_of(*second), std::vector<std::string>{"10"});
    EXPECT_FALSE(second->contains("events_lost"));
    // Each item carries the event as retained.
    EXPECT_EQ((*second)["events"][0]["event"]["cursor"], "10");
    EXPECT_EQ((*second)["events"][0]["event"]["text"], "t0");
    if (c.warning.empty()) {
      EXPECT_EQ(count_lines(logs, "is gone"), 0u);
    } else {
      EXPECT_EQ(count_lines(logs, c.warning), 1u);
      EXPECT_EQ(count_lines(logs, R"("session":"s1")"), 1u);
    }
  }
}

TEST(TunnelPump, ABacklogGoesOutInBatchesOfAHundred) {
  PumpRig rig;
  auto session = make_session("s1");
  rig.manager->insert_session(session);
  append_thoughts(*session, 250);
  rig.start("s1", std::nullopt);
  std::vector<std::string> all;
  std::vector<std::size_t> sizes;
  while (all.size() < 250) {
    auto frame = rig.next();
    ASSERT_TRUE(frame);
    sizes.push_back((*frame)["events"].size());
    for (auto& cursor : cursors_of(*frame)) all.push_back(cursor);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(all, range(1, 250));
}

// The pump writes each item from the text the session's record holds: its
// frames are the very bytes of the frames built from the events' values,
// the batch after lost events included.
TEST(TunnelPump, FramesAreTheTextsOfTheFramesOfTheRetainedEvents) {
  PumpRig rig;
  auto session = make_session("s1", 120);
  rig.manager->insert_session(session);
  std::vector<json> events;
  for (int i = 0; i < 130; ++i)
    events.push_back(json{{"type", "agent.message"},
                          {"text", "q\"\\\n\u00e9 \xF0\x9F\x98\x80 " + std::to_string(i)},
                          {"n", -i},
                          {"f", 0.5 + i}});
  events[40]["text"] = "bad \xC3";
  testing::append_to(*session, std::move(events));
  auto retained = replay_after(*session, std::nullopt);  // 11 to 130
  ASSERT_TRUE(retained.has_value());
  const auto span = std::span<const SequencedEvent>(*retained);
  rig.start("s1", 5);  // 6 to 10 are gone
  std::optional<std::string> first, second;
  ASSERT_TRUE(test_support::eventually([&] { return (first = rig.take()).has_value(); }));
  ASSERT_TRUE(test_support::eventually([&] { return (second = rig.take()).has_value(); }));
  EXPECT_EQ(*first, events_frame_text("s1", span.first(kPumpBatchLimit), true));
  EXPECT_EQ(*second, events_frame_text("s1", span.subspan(kPumpBatchLimit), false));
}

// The pump falls more than the retained buffer behind while it waits for
// room in the queue: it moves past the lost events and marks the next batch.
TEST(TunnelPump, GoneMidStreamResumesAfterTheGapAndMarksIt) {
  test_support::LogCapture logs;
  PumpRig rig(1);
  auto session = make_session("s1", 5);
  rig.manager->insert_session(session);
  rig.start("s1", std::nullopt);
  ASSERT_TRUE(test_support::eventually([&] { return subscribed(*session); }));
  append_thoughts(*session, 3);
  // The batch 1..3 fills the queue; the buffer then moves on to 19..23.
  ASSERT_TRUE(test_support::eventually([&] { return rig.receiver().size() == 1; }));
  append_thoughts(*session, 20);
  auto first = rig.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(cursors_of(*first), range(1, 3));
  EXPECT_FALSE(first->contains("events_lost"));
  auto second = rig.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(cursors_of(*second), range(19, 23));
  EXPECT_EQ((*second)["events_lost"], true);
  EXPECT_EQ(count_lines(logs, "cursor Some(3) is gone; resuming from Some(18)"), 1u);
}

// The pump copies what the session retains and sends the copy as the queue
// takes it: events that leave the buffer while the pump waits for room still
// arrive once it has copied them. Only what left the buffer before the next
// copy is lost, and the batch after the gap says so.
TEST(TunnelPump, WhatThePumpCopiedArrivesWhileThePlatformDoesNotRead) {
  test_support::LogCapture logs;
  PumpRig rig(1);
  auto session = make_session("s1", 150);
  rig.manager->insert_session(session);
  append_thoughts(*session, 150);
  // The queue is full: the pump copies 1..150 and waits to queue 1..100.
  ASSERT_EQ(rig.sender().try_send(std::string("held")), rt::Channel<Outbound>::TrySend::Sent);
  rig.start("s1", std::nullopt);
  // Meanwhile the buffer moves on to 301..450: 1..300 have left it.
  rig.on_runtime([&] { append_thoughts(*session, 300); });
  ASSERT_EQ(rig.take(), "held");

  std::vector<std::string> cursors;
  std::vector<std::size_t> sizes;
  std::vector<bool> lost;
  while (cursors.size() < 300) {
    auto frame = rig.next();
    ASSERT_TRUE(frame);
    ASSERT_EQ((*frame)["op"], "ma.events");
    sizes.push_back((*frame)["events"].size());
    lost.push_back(frame->value("events_lost", false));
    for (auto& cursor : cursors_of(*frame)) cursors.push_back(cursor);
  }
  std::vector<std::string> expected = range(1, 150);
  const std::vector<std::string> after_gap = range(301, 450);
  expected.insert(expected.end(), after_gap.begin(), after_gap.end());
  EXPECT_EQ(cursors, expected);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 50, 100, 50}));
  EXPECT_EQ(lost, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(count_lines(logs, "cursor Some(150) is gone; resuming from Some(300)"), 1u);
  EXPECT_EQ(rig.receiver().size(), 0u);
}

// A cursor at or beyond the newest event, up to 2^64 - 1: nothing is sent,
// the pump waits without holding the scheduler (other tasks run) and ends
// once the session ends; on a session that has ended already it ends at once.
TEST(TunnelPump, ACursorBeyondTheNewestSendsNothingAndEndsWithTheSession) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t cursor;
    bool ended;
  };
  const Case cases[] = {{max, false}, {max - 1, false}, {max, true}, {max - 1, true}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cursor) + (c.ended ? " ended" : " live"));
    test_support::LogCapture logs;
    PumpRig rig;
    auto session = make_session("s1");
    rig.manager->insert_session(session);
    testing::append_to(*session, {thought(1), thought(2), thought(3), thought(4), thought(5)},
                       c.ended);
    auto pump = rig.start("s1", c.cursor);
    if (!c.ended) {
      // Other tasks get their turns while the pump waits, also after an
      // append that its cursor is still beyond.
      rig.on_runtime([&] { append_thoughts(*session, 1); });
      rig.on_runtime([] {});
      EXPECT_FALSE(pump.is_finished());
      testing::append_to(*session, {json{{"type", "session.status_terminated"}}}, true);
    }
    EXPECT_TRUE(test_support::eventually([&] { return pump.is_finished(); }));
    EXPECT_EQ(rig.receiver().size(), 0u);
    EXPECT_EQ(count_lines(logs, "pump"), 0u);
    EXPECT_EQ(count_lines(logs, "is gone"), 0u);
  }
}

TEST(TunnelPump, AnEndedSessionEndsItsPumpQuietlyOnceEverythingIsSent) {
  test_support::LogCapture logs;
  PumpRig rig;
  auto session = make_session("s1");
  rig.manager->insert_session(session);
  append_thoughts(*session, 2);
  auto pump = rig.start("s1", std::nullopt);
  ASSERT_TRUE(rig.next());
  EXPECT_FALSE(pump.is_finished());
  {
    std::lock_guard guard(session->lock);
    session->state.events.end();
    append_events(*session, session->state,
                  {json{{"reason", "x"}, {"type", "session.status_terminated"}}});
  }
  auto last = rig.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(cursors_of(*last), std::vector<std::string>{"3"});
  EXPECT_TRUE(test_support::eventually([&] { return pump.is_finished(); }));
  EXPECT_EQ(count_lines(logs, "pump"), 0u);
}

TEST(TunnelPump, AnUnknownSessionStopsThePumpWithAWarning) {
  test_support::LogCapture logs;
  PumpRig rig;
  auto pump = rig.start("nobody", std::nullopt);
  EXPECT_TRUE(test_support::eventually([&] { return pump.is_finished(); }));
  EXPECT_EQ(count_lines(logs, "pump stops: session nobody not found"), 1u);
  EXPECT_EQ(rig.receiver().size(), 0u);
}

// Once the connection has dropped the queue's receiving side, the pump ends
// at its next attempt to queue.
TEST(TunnelPump, AClosedQueueEndsThePump) {
  PumpRig rig;
  auto session = make_session("s1");
  rig.manager->insert_session(session);
  auto pump = rig.start("s1", std::nullopt);
  ASSERT_TRUE(test_support::eventually([&] { return subscribed(*session); }));
  { auto dropped = std::move(rig.receiver()); }
  EXPECT_FALSE(pump.is_finished());
  append_thoughts(*session, 1);
  EXPECT_TRUE(test_support::eventually([&] { return pump.is_finished(); }));
}

// ---- Live text ----------------------------------------------------------------------

TEST(TunnelPump, LivePiecesAreCoalescedForFiftyMillisecondsOrUpToTheSize) {
  PumpRig rig;
  auto session = make_session("s1");
  rig.manager->insert_session(session);
  rig.start("s1", std::nullopt);
  ASSERT_TRUE(test_support::eventually([&] { return subscribed(*session); }));

  const auto sent = Clock::now();
  for (char c : {'a', 'b', 'c'}) session->live.send(LiveText{"m1", std::string(10, c)});
  auto coalesced = rig.next();
  const auto arrived = Clock::now();
  ASSERT_TRUE(coalesced);
  EXPECT_EQ(*coalesced,
            delta("m1", std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c')));
  // Held for the delay from the first piece on: not sent before 50 ms.
  EXPECT_GE(arrived - sent, 50ms);

  // A piece beyond the flush size goes out as one delta on its own.
  session->live.send(LiveText{"m1", std::string(3000, 'z')});
  auto big = rig.next();
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, delta("m1", std::string(3000, 'z')));
}

TEST(TunnelPump, ANewMessageSendsThePendingDeltaFirst) {
  PumpRig rig;
  auto session = make_session("s1");
  rig.manager->insert_session(session);
  rig.start("s1", std::nullopt);
  ASSERT_TRUE(test_support::eventually([&] { return subscribed(*session); }));
  session->live.send(LiveText{"m1", std::string(100, 'a')});
  session->live.send(LiveText{"m2", "bb"});
  auto first = rig.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, delta("m1", std::string(100, 'a')));
  auto second = rig.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, delta("m2", "bb"));
}

// A pending delta meets a batch: dropped when the batch holds its complete
// message, else sent just before the batch.
TEST(TunnelPump, TheCompleteMessageSupersedesItsPendingDelta) {
  struct Case {
    std::string name;
    json event;
    bool delta_sent;
  };
  const Case cases[] = {
      {"its agent.message",
       json{{"message_id", "m1"}, {"text", "hello"}, {"type", "agent.message"}}, false},
      {"another message's agent.message",
       json{{"message_id", "m0"}, {"text", "x"}, {"type", "agent.message"}}, true},
      {"another kind of event with that message id",
       json{{"message_id", "m1"}, {"type", "agent.thinking"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpRig rig;
    auto session = make_session("s1");
    rig.manager->insert_session(session);
    rig.start("s1", std::nullopt);
    ASSERT_TRUE(test_support::eventually([&] { return subscribed(*session); }));
    {
      // The pump reads the events only once this lock is released, so its
      // delta is pending by then.
      std::lock_guard guard(session->lock);
      session->live.send(LiveText{"m1", "hel"});
      append_events(*session, session->state, {c.event});
    }
    auto first = rig.next();
    ASSERT_TRUE(first);
    if (c.delta_sent) {
      EXPECT_EQ(*first, delta("m1", "hel"));
      first = rig.next();
      ASSERT_TRUE(first);
    }
    EXPECT_EQ((*first)["op"], "ma.events");
    EXPECT_EQ(cursors_of(*first), std::vector<std::string>{"1"});
    // Nothing else came in between: the next frame is the next batch.
    append_thoughts(*session, 1);
    auto next = rig.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(cursors_of(*next), std::vector<std::string>{"2"});
  }
}

// While the pump waits for room in a full queue, more than 1024 pairs of m3
// stream in: the pending m3 delta is dropped, the rest of m3 is skipped, m4
// is forwarded again.
TEST(TunnelPump, AfterTheLiveChannelLaggedTheRestOfThatMessageIsSkipped) {
  PumpRig rig(1);
  auto session = make_session("s1");
  rig.manager->insert_session(session);
  rig.start("s1", std::nullopt);
  ASSERT_TRUE(test_support::eventually([&] { return subscribed(*session); }));
  append_thoughts(*session, 1);
  ASSERT_TRUE(test_support::eventually([&] { return rig.receiver().size() == 1; }));
  // The queue is full. m2 then m3: the pump takes both, m3 pending, and
  // waits to queue the m2 delta (no longer reading the live channel).
  rig.on_runtime([&] {
    session->live.send(LiveText{"m2", "a"});
    session->live.send(LiveText{"m3", "first"});
  });
  rig.on_runtime([&] {
    for (int i = 0; i < 1100; ++i) session->live.send(LiveText{"m3", "x"});
    session->live.send(LiveText{"m4", "next"});
  });
  auto events = rig.next();
  ASSERT_TRUE(events);
  EXPECT_EQ(cursors_of(*events), std::vector<std::string>{"1"});
  auto held = rig.next();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, delta("m2", "a"));
  auto after = rig.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, delta("m4", "next"));
  // Nothing of m3 follows: the next frame is the next batch.
  append_thoughts(*session, 1);
  auto next = rig.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(cursors_of(*next), std::vector<std::string>{"2"});
}

// ---- start_pump -----------------------------------------------------------------------

TEST(StartPump, AReplayReplacesTheRunningPump) {
  std::vector<rt::TaskHandle> started;
  TunnelObservers observers;
  observers.pump_started = [&](const std::string&, std::optional<std::uint64_t>,
                               const rt::TaskHandle& task) { started.push_back(task); };
  PumpRig rig(kOutboundCapacity, std::move(observers));
  auto session = make_session("s1");
  rig.manager->insert_session(session);
  append_thoughts(*session, 4);
  TunnelLink& link = rig.link();
  start_pump(link, "s1", std::nullopt);
  auto first = rig.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(cursors_of(*first), range(1, 4));
  start_pump(link, "s1", 2);
  auto replayed = rig.next();
  ASSERT_TRUE(replayed);
  EXPECT_EQ(cursors_of(*replayed), range(3, 4));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(test_support::eventually([&] { return started[0].is_finished(); }));
  EXPECT_FALSE(started[1].is_finished());
  {
    std::lock_guard lock(link.pumps_mutex);
    ASSERT_EQ(link.pumps.size(), 1u);
    EXPECT_FALSE(link.pumps.at("s1").is_finished());
  }
  // Only the new pump goes on.
  append_thoughts(*session, 1);
  auto next = rig.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(cursors_of(*next), std::vector<std::string>{"5"});
}

}  // namespace
}  // namespace radu::agent::tunnel
