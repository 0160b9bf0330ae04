/*
 * Tests how agent sessions end and are cleared: ending a session directly, ending through the idle
 * watcher, dropping a creation claim whose answer was never delivered, and removal once an
 * acknowledgement covers the last event. The helpers build a manager with chosen idle and
 * retention times, sessions whose ACP output lands in a queue, and a reader that replays the event
 * log from the start. Each test changes session state under `session.lock`, then calls the
 * lifetime function. It then checks the replayed events, the frames sent to the adapter, the stop
 * signal and whether the manager still holds the session. The asynchronous tests run inside a
 * runtime and poll with `eventually_async` instead of fixed waits.
 */
#include "agent/lifetime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/create.hpp"
#include "agent/session/event_shapes.hpp"
#include "agent/session/events.hpp"
#include "agent/session_fixture.hpp"
#include "rt/detached.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::eventually_async;
using test_support::make_runtime;
using namespace std::chrono_literals;

// The idle timeout decides when the watcher ends a quiet session, and the retention decides how
// long an ended session stays findable before it is removed.
std::shared_ptr<SessionManager> make_manager(std::chrono::milliseconds idle,
                                             std::chrono::milliseconds retention) {
  AgentConfig config;
  config.dirs = {"/"};
  config.idle_timeout = idle;
  config.ended_retention = retention;
  return SessionManager::create(std::move(config));
}

std::shared_ptr<Session> make_session(const std::string& id) {
  return testing::test_session(
      testing::SessionFields().id(id).cwd("/").mode("default").retained(100));
}

// A session whose ACP connection writes into a queue the test reads.
struct WiredSession {
  std::shared_ptr<Session> session;
  AcpLineQueue queue;
  // Replaces the session's ACP connection with one that feeds `queue`, so every line the lifetime
  // code sends can be read back.
  explicit WiredSession(const std::string& id) : session(make_session(id)) {
    session->acp = std::make_shared<AcpConnection>(queue.sender());
  }
  // Drains the queue, so each call returns only the lines sent since the last one; `json::parse`
  // throws if a line is not valid JSON.
  std::vector<json> frames() {
    std::vector<json> out;
    for (const std::string& line : queue.take_all()) out.push_back(json::parse(line));
    return out;
  }
};

// Passing `std::nullopt` replays from the beginning of the log; the sequence numbers are dropped.
// A failed replay gives an empty list.
std::vector<json> events_of(Session& session) {
  std::vector<json> out;
  auto replayed = replay_after(session, std::nullopt);
  if (replayed)
    for (auto& [seq, event] : *replayed) out.push_back(std::move(event));
  return out;
}

// The event state is guarded by `session.lock`, so even a read takes it.
bool ended(Session& session) {
  std::lock_guard guard(session.lock);
  return session.state.events.ended();
}

// Each call appends one event and so advances the event cursor by one, which the acknowledgement
// tests count on.
void append(Session& session, json event) {
  std::lock_guard guard(session.lock);
  std::vector<json> events;
  events.push_back(std::move(event));
  append_events(session, session.state, std::move(events));
}

TEST(PreparingEvent, CarriesTheStage) {
  EXPECT_EQ(preparing_event("launching").dump(),
            R"({"stage":"launching","type":"session.status_preparing"})");
}

// Expected values: 1800s/4 = 450s capped to 30s; 1s/4 = 250ms; 20ms/4 = 5ms raised to 10ms; 0
// raised to 10ms; 200s/4 = 50s capped to 30s.
TEST(IdleCheckPeriod, IsAQuarterOfTheTimeoutWithinTenMillisecondsAndThirtySeconds) {
  struct Case {
    std::chrono::steady_clock::duration timeout, period;
  };
  for (const Case& c :
       {Case{1800s, 30s}, Case{1s, 250ms}, Case{20ms, 10ms}, Case{0ms, 10ms}, Case{200s, 30s}}) {
    // The timeout in milliseconds is streamed so a failure shows which case broke.
    EXPECT_EQ(idle_check_period(c.timeout), c.period)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.timeout).count();
  }
}

TEST(EndSession, EndsOnceAnswersPendingPermissionsAndRaisesTheStop) {
  WiredSession wired("sesn_end");
  Session& session = *wired.session;
  {
    std::lock_guard guard(session.lock);
    // A turn with half-sent text: ending flushes it as an `agent.message` ahead of the termination
    // event, which is why two events are expected.
    session.state.turn.begin();
    session.state.turn.unsent().message = PendingText{"m1", "half a sent"};
    // The pending permission carries request id `perm-7`; ending must answer it on the wire and
    // empty the confirmations.
    session.state.confirmations.put("tool-1", PendingConfirmation{{}, json("perm-7")});
  }
  end_session(session, std::string("idle_timeout"));
  // The first end wins: the reason stays `idle_timeout` and no second termination event is
  // appended.
  end_session(session, std::string("start_failed"));  // changes nothing

  const std::vector<json> events = events_of(session);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "agent.message");
  EXPECT_EQ(events[1]["type"], "session.status_terminated");
  EXPECT_EQ(events[1]["reason"], "idle_timeout");
  {
    std::lock_guard guard(session.lock);
    EXPECT_TRUE(session.state.events.ended());
    EXPECT_EQ(session.state.events.status(), "terminated");
    EXPECT_TRUE(session.state.confirmations.empty());
  }
  const std::vector<json> frames = wired.frames();
  ASSERT_EQ(frames.size(), 1u);
  // The answer is a JSON-RPC result to the adapter's own request id, with a cancelled outcome.
  EXPECT_EQ(frames[0].dump(),
            R"({"id":"perm-7","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_TRUE(session.stop.raised());
}

// The adapter's standard input closes with the end, once the answers
// queued for it are written: the writer queue closes, its lines kept.
TEST(EndSession, ClosesTheAdaptersInputAfterItsLastLines) {
  WiredSession wired("sesn_input");
  {
    std::lock_guard guard(wired.session->lock);
    wired.session->state.confirmations.put("tool-1", PendingConfirmation{{}, json("perm-1")});
  }
  EXPECT_FALSE(wired.queue.closed());
  end_session(*wired.session, std::string("idle_timeout"));
  // The queue is closed by the end itself, yet the cancelled answer written during the end is
  // still in it.
  EXPECT_TRUE(wired.queue.closed());
  const std::vector<json> frames = wired.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["id"], "perm-1");
  // Later lines go nowhere.
  send_line(*wired.session->acp, json{{"jsonrpc", "2.0"}, {"method", "late"}});
  EXPECT_TRUE(wired.frames().empty());
}

// A session whose creator's answer never reached it is ended and cleared
// when the claim goes; once delivered, the session stays.
TEST(CreatedSession, EndsAndClearsItsSessionUnlessTheAnswerWasDelivered) {
  auto manager = make_manager(1h, 1h);
  WiredSession lost("sesn_lost");
  WiredSession kept("sesn_kept");
  manager->insert_session(lost.session);
  manager->insert_session(kept.session);
  { CreatedSession claim(manager, "sesn_lost"); }
  {
    CreatedSession claim(manager, "sesn_kept");
    claim.delivered();
  }
  { CreatedSession claim(manager, "sesn_never_held"); }  // changes nothing
  EXPECT_TRUE(ended(*lost.session));
  EXPECT_TRUE(lost.session->stop.raised());
  EXPECT_TRUE(lost.queue.closed());
  EXPECT_EQ(manager->find_session("sesn_lost"), nullptr);
  EXPECT_TRUE(events_of(*lost.session).empty());  // ended without a reason
  EXPECT_FALSE(ended(*kept.session));
  EXPECT_EQ(manager->find_session("sesn_kept"), kept.session);
}

TEST(EndSession, WithoutAReasonAppendsNothingAndKeepsTheStatus) {
  auto session = make_session("sesn_quiet");
  end_session(*session, std::nullopt);
  EXPECT_TRUE(events_of(*session).empty());
  std::lock_guard guard(session->lock);
  EXPECT_TRUE(session->state.events.ended());
  // No termination event was appended, so the reported status stays at its initial `idle` even
  // though the session counts as ended.
  EXPECT_EQ(session->state.events.status(), "idle");
}

TEST(EndSession, ReleasesWaitingRequests) {
  auto rt = make_runtime();
  WiredSession wired("sesn_wait");
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<AcpReply> reply;
    // The connection and output pointer are lambda parameters, not captures, so the coroutine
    // frame holds them while the detached coroutine runs after the lambda is gone.
    auto ask = [](std::shared_ptr<AcpConnection> acp,
                  std::optional<AcpReply>* out) -> asio::awaitable<void> {
      *out = co_await acp_request(acp, "session/prompt", json::object(), std::nullopt);
    };
    rt::start_detached(ex, ask(wired.session->acp, &reply), "request");
    // Waits until the request line has been written, so the request is really pending before the
    // session ends.
    EXPECT_TRUE(co_await eventually_async([&] { return !wired.queue.take_all().empty(); }));
    end_session(*wired.session, std::string("idle_timeout"));
    EXPECT_TRUE(co_await eventually_async([&] { return reply.has_value(); }));
    if (reply) {
      // Ending resolves the waiting request with the process-ended error instead of leaving it
      // hanging.
      EXPECT_EQ(reply->error(), std::string(kAgentProcessEnded));
    }
  }());
}

// With a 200ms timeout the check period is 50ms; the session ends at the first check at least
// 200ms after `start`, then goes after the 300ms retention.
TEST(IdleWatcher, EndsAnIdleSessionAtTheFirstCheckPastTheTimeoutThenClearsIt) {
  auto rt = make_runtime();
  const auto idle = 200ms;
  auto manager = make_manager(idle, 300ms);
  auto session = make_session("sesn_idle");
  manager->insert_session(session);
  std::vector<std::string> removed;
  auto hook = on_session_removed(
      [&](const SessionManager&, const std::string& id) { removed.push_back(id); });
  rt.run([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard guard(session->lock);
      // Marks `start` as the last activity, the point the timeout is measured from.
      session->state.events.touch(start);
    }
    spawn_idle_watcher(co_await asio::this_coro::executor, manager, session);
    EXPECT_TRUE(co_await eventually_async([&] { return ended(*session); }));
    // Never before the timeout has passed since the last activity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, idle);
    // Ending alone does not remove the session; removal waits for the retention.
    EXPECT_NE(manager->find_session("sesn_idle"), nullptr);  // kept for the retention
    EXPECT_TRUE(co_await eventually_async([&] { return !removed.empty(); }));
  }());
  const std::vector<json> events = events_of(*session);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "idle_timeout");
  EXPECT_EQ(manager->find_session("sesn_idle"), nullptr);
  EXPECT_EQ(removed, std::vector<std::string>{"sesn_idle"});
}

TEST(IdleWatcher, KeepsABusyTurnButNotOneWaitingForAPermission) {
  struct Case {
    const char* name;
    bool turn_running;
    bool permission_pending;
    bool future_activity;  // the last activity lies after the checks
    bool ends;
  };
  const Case cases[] = {
      {"busy turn", true, false, false, false},
      {"turn waiting for a permission", true, true, false, true},
      {"no turn", false, false, false, true},
      {"last activity in the future", false, false, true, false},
  };
  for (const Case& c : cases) {
    auto rt = make_runtime();
    // A 40ms timeout gives a 10ms check period, by the quarter rule tested above.
    auto manager = make_manager(40ms, 1h);
    WiredSession wired(std::string("sesn_") + c.name);
    Session& session = *wired.session;
    {
      std::lock_guard guard(session.lock);
      if (c.turn_running) session.state.turn.begin();
      // For past activity this sets now − 1h, well beyond the timeout; for future activity now −
      // (−1h) = now + 1h, which no check reaches.
      session.state.events.touch(std::chrono::steady_clock::now() - (c.future_activity ? -1h : 1h));
      if (c.permission_pending)
        session.state.confirmations.put("t", PendingConfirmation{{}, json(3)});
    }
    rt.run([&]() -> asio::awaitable<void> {
      spawn_idle_watcher(co_await asio::this_coro::executor, manager, wired.session);
      if (c.ends) {
        EXPECT_TRUE(co_await eventually_async([&] { return ended(session); })) << c.name;
      } else {
        // Ten checks or more, none of which may end it.
        co_await rt::sleep(150ms);
        EXPECT_FALSE(ended(session)) << c.name;
      }
    }());
    if (c.permission_pending) {
      const std::vector<json> frames = wired.frames();
      ASSERT_EQ(frames.size(), 1u) << c.name;
      EXPECT_EQ(frames[0]["id"], 3) << c.name;
      EXPECT_EQ(frames[0]["result"], json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
    }
    end_session(session, std::nullopt);  // lets the watcher go
  }
}

TEST(AckSession, ClearsAnEndedSessionOnceItsLastEventIsAcknowledged) {
  auto manager = make_manager(1800s, 600s);
  auto session = make_session("sesn_acked");
  // These eleven events take cursors 1 to 11, so the termination event appended by the end takes
  // 12.
  for (int i = 0; i < 11; ++i) append(*session, json{{"type", "session.status_idle"}});
  end_session(*session, std::string("idle_timeout"));  // cursor 12
  manager->insert_session(session);
  std::vector<std::string> removed;
  auto hook = on_session_removed(
      [&](const SessionManager&, const std::string& id) { removed.push_back(id); });

  // An acknowledgement below the last event keeps the session. One covering it removes the session
  // and returns true. Repeating it finds nothing and returns false.
  EXPECT_FALSE(ack_session(*manager, "sesn_acked", 11));
  EXPECT_NE(manager->find_session("sesn_acked"), nullptr);
  EXPECT_TRUE(ack_session(*manager, "sesn_acked", 12));
  EXPECT_EQ(manager->find_session("sesn_acked"), nullptr);
  EXPECT_FALSE(ack_session(*manager, "sesn_acked", 12));
  EXPECT_EQ(removed, std::vector<std::string>{"sesn_acked"});
}

TEST(AckSession, KeepsTheLargestCursorAndClearsALiveSessionOnlyAfterItsEnd) {
  auto manager = make_manager(1800s, 600s);
  auto session = make_session("sesn_live");
  for (int i = 0; i < 3; ++i) append(*session, json{{"type", "session.status_idle"}});
  manager->insert_session(session);
  // A live session keeps an acknowledgement beyond its last event, cursor 3, without being
  // removed. The lower acknowledgement of 5 does not reduce the kept 20.
  EXPECT_FALSE(ack_session(*manager, "sesn_live", 20));
  EXPECT_FALSE(ack_session(*manager, "sesn_live", 5));
  {
    std::lock_guard guard(session->lock);
    EXPECT_EQ(session->state.events.acked_cursor(), 20u);
  }
  EXPECT_NE(manager->find_session("sesn_live"), nullptr);  // live: kept
  // Ended with cursor 4, which the kept 20 covers: the next acknowledgement
  // clears it, even one with a lower cursor.
  end_session(*session, std::string("idle_timeout"));
  EXPECT_TRUE(ack_session(*manager, "sesn_live", 1));
  EXPECT_EQ(manager->find_session("sesn_live"), nullptr);
}

}  // namespace
}  // namespace radu::agent
