// Turns and steering against the fake adapter: how a turn ends as the
// agent answers, a failed start, attachments that fail, steering with its
// deadline injected, and the adapter killed while a turn fetches.
#include "agent/turns.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/event_shapes.hpp"
#include "agent/session/events.hpp"
#include "agent/fake_adapter_fixture.hpp"
#include "agent/lifetime.hpp"
#include "agent/session/manager.hpp"
#include "agent/user_events.hpp"
#include "fakes/attachment_host.hpp"
#include "rt/detached.hpp"
#include "support/runtime.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::eventually_async;
using testing::FakeDir;
using namespace std::chrono_literals;

using testing::events_of;
using testing::kSessionId;
using testing::with_live;
using Live = testing::LiveSession;

// Collects each event's "type" in log order, with "" for an event that has none, so whole event
// sequences can be compared as plain lists.
std::vector<std::string> types_of(Session& session) {
  std::vector<std::string> out;
  for (const json& e : events_of(session)) out.push_back(e.value("type", ""));
  return out;
}

// The default content of a turn or steering message: one text block saying "hi". Several tests
// compare it against what the fake received.
std::vector<json> hi() { return {json{{"type", "text"}, {"text", "hi"}}}; }

// What one turn left behind, copied out inside with_live while the live session still exists.
struct TurnRun {
  std::vector<json> events;
  std::size_t prompts = 0;  // session/prompt requests the fake received
};

// Runs one turn of a ready session with `blocks`, the fake answering the
// prompt as `prompt_action` says.
TurnRun run_turn(const json& prompt_action, std::vector<json> blocks) {
  // The fake handles every session/prompt call as `prompt_action` says: a result, an error, steps
  // sent before it, or nothing given.
  FakeDir dir(json{{"methods", {{"session/prompt", prompt_action}}}});
  TurnRun run;
  with_live(dir, [&](Live& live) -> asio::awaitable<void> {
    // The turn is marked begun before turn_task runs. The checks after it returns show that
    // turn_task itself clears the running flag and the prompt phase, and leaves no confirmation
    // pending, whichever way the turn ended.
    live.session->state.turn.begin();
    co_await turn_task(live.session, std::move(blocks));
    EXPECT_FALSE(live.session->state.turn.running());
    EXPECT_FALSE(live.session->state.turn.prompt_phase());
    EXPECT_TRUE(live.session->state.confirmations.empty());
    run.events = events_of(*live.session);
    // This stays zero when the turn fails before prompting, as it does when an attachment cannot
    // be read.
    run.prompts = dir.received("session/prompt").size();
  });
  return run;
}

// Only the exact text "cancelled" maps to an interrupted stop. "Cancelled" with a capital and the
// empty string both fall to end_turn, while acp_stop_reason always echoes the raw text. The first
// check compares dumped text, so it also pins the sorted key order of the serialized event.
TEST(TurnEndEvent, InterruptedOnlyForCancelled) {
  EXPECT_EQ(
      turn_end_event("cancelled").dump(),
      std::string(
          R"({"acp_stop_reason":"cancelled","stop_reason":{"type":"interrupted"},"type":"session.status_idle"})"));
  for (const char* stop : {"end_turn", "max_tokens", "refusal", "Cancelled", ""})
    EXPECT_EQ(turn_end_event(stop), (json{{"acp_stop_reason", stop},
                                          {"stop_reason", {{"type", "end_turn"}}},
                                          {"type", "session.status_idle"}}))
        << stop;
}

TEST(TurnTask, EndsAsTheAgentsAnswerSays) {
  const json chunk{{"update",
                    {{"sessionUpdate", "agent_message_chunk"},
                     {"messageId", "m1"},
                     {"content", {{"type", "text"}, {"text", "done"}}}}}};
  const json permission{{"permission", {{"toolCallId", "tc9"}}},
                        {"options", json::array({{{"kind", "allow_once"}, {"optionId", "a"}}})}};
  // A block whose fetch goes to port 1 on the loopback address. The tests expect this to fail, and
  // the turn then ends with an error before any prompt is sent.
  const json unreachable{
      {"type", "image"}, {"mimeType", "image/png"}, {"_tandor_fetch", "https://127.0.0.1:1/a.png"}};
  struct Case {
    const char* what;
    json action;
    std::vector<std::string> types;
    json last;            // the idle event's own fields
    std::string error{};  // the start of the session.error's message
    std::vector<json> blocks = hi();
  };
  // The idle event's fields when the result carries no string stopReason, as in the empty, array
  // and numeric cases: the reason defaults to end_turn.
  const json idle_end{{"acp_stop_reason", "end_turn"}, {"stop_reason", {{"type", "end_turn"}}}};
  // After a failure, the idle event carries only stop_reason end_turn and no acp_stop_reason
  // field.
  const json failed{{"stop_reason", {{"type", "end_turn"}}}};
  // Each case names what the fake does, the exact event types the turn appends, and the idle
  // event's own fields. For example, an unanswered permission step yields a tool_use followed by
  // two idle events.
  const std::vector<Case> cases = {
      {"cancelled",
       {{"result", {{"stopReason", "cancelled"}}}},
       {"session.status_idle"},
       {{"acp_stop_reason", "cancelled"}, {"stop_reason", {{"type", "interrupted"}}}}},
      {"other reason",
       {{"result", {{"stopReason", "max_tokens"}}}},
       {"session.status_idle"},
       {{"acp_stop_reason", "max_tokens"}, {"stop_reason", {{"type", "end_turn"}}}}},
      {"no reason", {{"result", json::object()}}, {"session.status_idle"}, idle_end},
      {"not an object", {{"result", json::array()}}, {"session.status_idle"}, idle_end},
      {"numeric reason", {{"result", {{"stopReason", 3}}}}, {"session.status_idle"}, idle_end},
      {"text first",
       {{"steps", json::array({chunk})}, {"result", {{"stopReason", "end_turn"}}}},
       {"agent.message", "session.status_idle"},
       idle_end},
      {"a permission left open",
       {{"steps", json::array({permission})}},
       {"agent.tool_use", "session.status_idle", "session.status_idle"},
       idle_end},
      {"error",
       {{"error", {{"code", 1}, {"message", "boom"}}}},
       {"session.error", "session.status_idle"},
       failed,
       "session/prompt failed: boom"},
      {"text before an error",
       {{"steps", json::array({chunk})}, {"error", {{"code", 1}, {"message", "boom"}}}},
       {"agent.message", "session.error", "session.status_idle"},
       failed,
       "session/prompt failed: boom"},
      {"an attachment that cannot be read",
       json::object(),
       {"session.error", "session.status_idle"},
       failed,
       "an attachment could not be read: fetch failed: ",
       {hi()[0], unreachable}},
  };
  for (const Case& c : cases) {
    const TurnRun run = run_turn(c.action, c.blocks);
    std::vector<std::string> types;
    for (const json& e : run.events) types.push_back(e.value("type", ""));
    EXPECT_EQ(types, c.types) << c.what;
    // Only the unreadable-attachment case sends no prompt. Every other case sends exactly one,
    // even when the answer is an error.
    EXPECT_EQ(run.prompts, c.error.starts_with("an attachment") ? 0u : 1u) << c.what;
    if (run.events.empty()) continue;
    json own = run.events.back();
    // Envelope fields differ from run to run, so they are removed. What is left of the last event
    // must equal the case's `last` exactly.
    for (const char* envelope : {"id", "cursor", "processed_at", "type"}) own.erase(envelope);
    EXPECT_EQ(own, c.last) << c.what;
    for (const json& e : run.events) {
      // Error messages are checked by prefix, so the detail after "fetch failed: " is not pinned.
      // Cases with an empty `error` only reach this check if they append a session.error.
      if (e["type"] == "session.error") {
        EXPECT_TRUE(e["error"]["message"].get<std::string>().starts_with(c.error))
            << c.what << ": " << e.dump();
      }
      if (e["type"] == "agent.message") {
        EXPECT_NE(e.dump().find("done"), std::string::npos);
      }
    }
  }
}

TEST(TurnTask, AFailedStartEndsTheTurnSilently) {
  FakeDir dir;
  // With ready false, the session has not finished starting, so the spawned turn has to wait on
  // start_state before it can prompt.
  with_live(
      dir, /*ready=*/false, /*steering=*/false, /*endpoint=*/false,
      [&](Live& live) -> asio::awaitable<void> {
        live.session->state.turn.begin();
        auto ex = co_await asio::this_coro::executor;
        spawn_turn(ex, live.session, hi());
        // The turn waits for the start.
        for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(live.session->state.turn.running());
        // Once start_state is set to this value, the turn has to stop without appending any event
        // and without sending a prompt.
        live.session->start_state.set(2);
        EXPECT_TRUE(co_await eventually_async([&] { return !live.session->state.turn.running(); }));
        EXPECT_TRUE(events_of(*live.session).empty());
        EXPECT_TRUE(dir.received("session/prompt").empty());
      });
}

TEST(SteerTask, PromptRequiredStartsATurnOnlyWhenNoneRuns) {
  // Every steering call is answered "promptRequired", meaning the agent wants the message sent as
  // a prompt instead.
  FakeDir dir(
      json{{"methods", {{"_session/steering", {{"result", {{"outcome", "promptRequired"}}}}}}}});
  with_live(dir, /*ready=*/true, /*steering=*/true, /*endpoint=*/false,
            [&](Live& live) -> asio::awaitable<void> {
              // A turn runs meanwhile: the message is dropped.
              live.session->state.turn.begin();
              // While a turn is running, a promptRequired answer drops the message, so nothing is
              // appended.
              co_await steer_task(live.session, hi());
              EXPECT_TRUE(events_of(*live.session).empty());
              // The turn has ended: a new one starts with the same blocks.
              live.session->state.turn.stop();
              // With no turn running, the same answer starts a new turn with the same blocks. That
              // turn appends running then idle and sends one session/prompt carrying "hi".
              co_await steer_task(live.session, hi());
              EXPECT_EQ(types_of(*live.session), (std::vector<std::string>{"session.status_running",
                                                                           "session.status_idle"}));
              // Both steering calls reached the fake. Each carries the idleBehavior meta together
              // with the fake's own session id.
              const auto steering = dir.received("_session/steering");
              CO_REQUIRE(steering.size() == 2u);
              EXPECT_EQ(steering[0]["params"],
                        (json{{"_meta", {{"steering", {{"idleBehavior", "promptRequired"}}}}},
                              {"prompt", hi()},
                              {"sessionId", "sess_fake"}}));
              const auto prompts = dir.received("session/prompt");
              CO_REQUIRE(prompts.size() == 1u);
              EXPECT_EQ(prompts[0]["params"]["prompt"], json(hi()));
            });
}

TEST(SteerTask, FailuresAppendOnlyAnError) {
  // The fake never answers steering, so only the injected 200ms deadline ends the first call.
  FakeDir dir(json{{"methods", {{"_session/steering", {{"never", true}}}}}});
  with_live(dir, /*ready=*/true, /*steering=*/true, /*endpoint=*/false,
            [&](Live& live) -> asio::awaitable<void> {
              live.session->state.turn.begin();
              // The timeout appends a single "steering failed" error and leaves the running turn
              // alone.
              co_await steer_task(live.session, hi(), TurnTiming{.steering_deadline = 200ms});
              const json bad_link{{"type", "image"},
                                  {"mimeType", "image/png"},
                                  {"_tandor_fetch", "https://127.0.0.1:1/a.png"}};
              // This attachment fails to fetch before any steering request is sent, which is why
              // the fake records only one steering call.
              std::vector<json> blocks = {bad_link};
              co_await steer_task(live.session, std::move(blocks),
                                  TurnTiming{.steering_deadline = 200ms});
              const auto events = events_of(*live.session);
              CO_REQUIRE(events.size() == 2u);
              EXPECT_EQ(events[0]["error"]["message"],
                        std::string("steering failed: _session/steering timed out"));
              EXPECT_EQ(events[1]["type"], std::string("session.error"));
              EXPECT_TRUE(events[1]["error"]["message"].get<std::string>().starts_with(
                  "an attachment could not be read: fetch failed: "));
              EXPECT_TRUE(live.session->state.turn.running());  // the running turn is untouched
              EXPECT_EQ(dir.received("_session/steering").size(), 1u);
            });
}

// The fetch is held until the adapter's end is recorded, then completes: the
// prompt after it fails at once, and the ended session takes no event of the
// turn.
TEST(TurnTask, AnAdapterKilledWhileAnAttachmentIsFetchedEndsTheTurnQuietly) {
  FakeDir dir;
  fakes::AttachmentHost host;
  // A held route is served only once the test calls release(). Until then the turn stays inside
  // the attachment fetch.
  host.set("/slow.txt",
           fakes::AttachmentHost::Route{
               .status = 200, .body = "late", .location = std::nullopt, .delay = {}, .held = true});
  with_live(dir, [&](Live& live) -> asio::awaitable<void> {
    const json link{
        {"type", "document"},
        {"source",
         {{"type", "url"}, {"media_type", "text/plain"}, {"url", host.url("/slow.txt")}}}};
    std::vector<json> first = {json{{"type", "user.message"}, {"content", json::array({link})}}};
    // Posting a user message that links the slow document starts a turn, and that turn begins
    // fetching it.
    EXPECT_TRUE(co_await post_user_events(live.manager, kSessionId, std::move(first)));
    // The host has seen the request, so the fetch is now in flight when the adapter is killed.
    EXPECT_TRUE(co_await eventually_async([&] { return host.served().size() == 1; }));
    ::kill(dir.info()["pid"].get<pid_t>(), SIGKILL);
    // Waits under the session lock for the event log to record that the adapter ended.
    EXPECT_TRUE(co_await eventually_async([&] {
      std::lock_guard lock(live.session->lock);
      return live.session->state.events.ended();
    }));
    // A snapshot of the event types at the end. Comparing it after the release shows the finishing
    // turn appended nothing.
    const auto at_end = types_of(*live.session);
    EXPECT_TRUE(live.session->state.turn.running());  // still fetching

    // The fetch now completes. The turn's prompt then fails at once against the dead adapter, and
    // the turn stops.
    host.release();
    EXPECT_TRUE(co_await eventually_async([&] { return !live.session->state.turn.running(); }));
    EXPECT_EQ(session_view(*live.session)["status"], std::string("terminated"));
    EXPECT_EQ(types_of(*live.session), at_end);
    // The turn's start, then only what the adapter's exit reported.
    const auto events = events_of(*live.session);
    // The three events are the turn's start, the exit error, and an idle event whose stop reason
    // is retries_exhausted. All of these come from the adapter's exit, not from the turn.
    CO_REQUIRE(events.size() == 3u);
    EXPECT_EQ(events[0]["type"], std::string("session.status_running"));
    EXPECT_EQ(events[1]["error"]["message"], std::string("the local agent process exited"));
    EXPECT_EQ(events[2]["stop_reason"]["type"], std::string("retries_exhausted"));
    EXPECT_TRUE(dir.received("session/prompt").empty());
    // Once the session has ended, a new message is refused with a 409 conflict instead of starting
    // a turn.
    std::vector<json> second = {json{{"type", "user.message"}, {"content", hi()}}};
    auto again = co_await post_user_events(live.manager, kSessionId, std::move(second));
    CO_REQUIRE(!again);
    EXPECT_EQ(again.error(), ApiError::conflict("the session has ended"));
    EXPECT_EQ(again.error().status(), 409);
  });
}

TEST(TurnTask, ATurnWhoseSessionEndedWhileThePromptRanAppendsNothing) {
  // The prompt is never answered, so the turn stays in its prompt until something outside ends it.
  FakeDir dir(json{{"methods", {{"session/prompt", {{"never", true}}}}}});
  with_live(dir, [&](Live& live) -> asio::awaitable<void> {
    live.session->state.turn.begin();
    auto ex = co_await asio::this_coro::executor;
    spawn_turn(ex, live.session, hi());
    EXPECT_TRUE(
        co_await eventually_async([&] { return dir.received("session/prompt").size() == 1; }));
    // Ending the session releases the pending prompt. The turn must then stop without adding an
    // idle or error event of its own.
    end_session(*live.session, std::string("idle_timeout"));
    // The prompt is released by the end; the turn appends nothing of its own.
    EXPECT_TRUE(co_await eventually_async([&] { return !live.session->state.turn.running(); }));
    const auto types = types_of(*live.session);
    EXPECT_EQ(std::count(types.begin(), types.end(), "session.status_idle"), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "session.error"), 0);
    EXPECT_EQ(session_view(*live.session)["status"], std::string("terminated"));
  });
}

}  // namespace
}  // namespace radu::agent
