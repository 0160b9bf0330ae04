/*
 * Exercises the session manager through sessions that have no adapter process behind them: the
 * admission caps and the creation tokens that reserve a place, lookups in the map with and without
 * the restore hook, insertion and erasure, the session's JSON view and its text form, UTC
 * timestamps and session ids. `manager_with` fills a manager under the default limits with live
 * sessions and with ended ones. A token from `check_caps` counts as a creation in flight for as
 * long as it lives, so cap checks depend on how many tokens are still held.
 */
#include "agent/session/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/session_fixture.hpp"
#include "base/utf8.hpp"
#include "support/runtime.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// A session with no adapter process behind it.
std::shared_ptr<Session> make_session(const std::string& id, bool ended, std::string cwd = "/w/a") {
  auto session = testing::test_session(testing::SessionFields().id(id).cwd(std::move(cwd)));
  // Ending the event log is what makes a session count as ended rather than live for the caps.
  if (ended) session->state.events.end();
  return session;
}

// A manager with the production limits holding `live` sessions that have
// not ended and `ended` ones that have.
std::shared_ptr<SessionManager> manager_with(int live, int ended) {
  // The default config carries the production caps, 16 live and 64 in total, which the messages
  // below state.
  auto manager = SessionManager::create(AgentConfig{});
  for (int i = 0; i < live; ++i)
    manager->insert_session(make_session("live" + std::to_string(i), false));
  for (int i = 0; i < ended; ++i)
    manager->insert_session(make_session("ended" + std::to_string(i), true));
  return manager;
}

const std::string kLiveCap = "this machine already runs 16 live sessions (the cap)";
const std::string kTotalCap =
    "this machine holds 64 sessions, live or ended and not yet cleared (the cap)";

TEST(CheckCaps, CountsLiveSessionsEndedSessionsAndCreationsInFlight) {
  struct Case {
    int live;
    int ended;
    int tokens_held;       // creations already in flight
    std::string expected;  // "ok" or the conflict message
  };
  // In-flight tokens count toward both caps: {15,0,1} gives 15+1=16 and hits the live cap,
  // {0,63,1} gives 63+1=64 and hits the total cap, and {16,48,0} reaches both but names the live
  // cap.
  const std::vector<Case> cases = {
      {0, 0, 0, "ok"},        {15, 0, 0, "ok"},      {16, 0, 0, kLiveCap}, {15, 0, 1, kLiveCap},
      {14, 0, 1, "ok"},       {0, 64, 0, kTotalCap}, {0, 63, 0, "ok"},     {0, 63, 1, kTotalCap},
      {15, 49, 0, kTotalCap}, {16, 48, 0, kLiveCap},  // both caps reached: the live cap is named
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.live << " live, " << c.ended << " ended, " << c.tokens_held << " in flight");
    auto manager = manager_with(c.live, c.ended);
    // The tokens are kept in `held` so their places stay taken during the final check; dropping
    // one would free its place.
    std::vector<CreationToken> held;
    for (int i = 0; i < c.tokens_held; ++i) {
      auto token = check_caps(manager);
      ASSERT_TRUE(token);
      held.push_back(std::move(*token));
    }
    auto token = check_caps(manager);
    if (c.expected == "ok") {
      ASSERT_TRUE(token) << token.error().message;
      // The token that was just granted is still alive here, so it counts as one more in flight.
      EXPECT_EQ(manager->creations_in_flight(), static_cast<std::uint64_t>(c.tokens_held) + 1);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().kind, ApiErrorKind::Conflict);
      EXPECT_EQ(token.error().status(), 409);
      EXPECT_EQ(token.error().message, c.expected);
      // A refusal gives its place back.
      EXPECT_EQ(manager->creations_in_flight(), static_cast<std::uint64_t>(c.tokens_held));
    }
  }
}

TEST(CheckCaps, DroppingTheTokenFreesItsPlace) {
  // Fifteen live sessions leave exactly one place, so the first token takes it and the second
  // check is refused.
  auto manager = manager_with(15, 0);
  {
    auto token = check_caps(manager);
    ASSERT_TRUE(token);
    EXPECT_EQ(check_caps(manager).error().message, kLiveCap);
    // Moving the token keeps one place taken.
    CreationToken moved = std::move(*token);
    EXPECT_EQ(manager->creations_in_flight(), 1u);
    // A moved-to token still refers to the manager it was issued by.
    EXPECT_EQ(&moved.manager(), manager.get());
  }
  EXPECT_EQ(manager->creations_in_flight(), 0u);
  // This token is a temporary destroyed at the end of the full expression, so the count is back at
  // zero on the next line.
  EXPECT_TRUE(check_caps(manager));
  EXPECT_EQ(manager->creations_in_flight(), 0u);
}

TEST(CheckCaps, UsesTheConfiguredLimits) {
  AgentConfig config;
  config.max_live = 2;
  config.max_total = 3;
  // With max_live 2 and max_total 3, "a" live, "b" ended and `first` held, the live count is
  // 1+1=2, which is the live cap.
  auto manager = SessionManager::create(config);
  manager->insert_session(make_session("a", false));
  manager->insert_session(make_session("b", true));
  auto first = check_caps(manager);
  ASSERT_TRUE(first);
  EXPECT_EQ(check_caps(manager).error().message,
            "this machine already runs 2 live sessions (the cap)");
  {
    // The event log is changed under the session's lock; once "a" has ended, live is 0+1=1, but
    // the total is 2 sessions plus 1 in flight, which is 3 and hits the total cap.
    std::lock_guard guard(manager->find_session("a")->lock);
    manager->find_session("a")->state.events.end();
  }
  EXPECT_EQ(check_caps(manager).error().message,
            "this machine holds 3 sessions, live or ended and not yet cleared (the cap)");
}

// The lookups of the manager's map alone and with the restore hook: `id`
// and what the lookup answered ("held", "restored" or its error).
std::string lookup_text(const ApiResult<std::shared_ptr<Session>>& found) {
  // A failed lookup is written as its HTTP status followed by its message, so both are compared at
  // once.
  if (!found) return std::to_string(found.error().status()) + " " + found.error().message;
  return (*found)->id;
}

TEST(SessionLookup, RequestLookupsAskTheRestoreHookEveryTimeAndPlainOnesNever) {
  std::vector<std::string> asked;
  auto restored = make_session("sesn_restored", false);
  auto manager = SessionManager::create(
      AgentConfig{},
      [&](SessionManager&, std::string id) -> asio::awaitable<std::shared_ptr<Session>> {
        asked.push_back(id);
        co_return id == restored->id ? restored : nullptr;
      });
  auto held = make_session("sesn_held", true);
  manager->insert_session(held);

  // Without waiting: the map alone.
  EXPECT_EQ(lookup_text(session_lookup(*manager, "sesn_held")), "sesn_held");
  // A plain `session_lookup` reads only the map, so the restorable session is not found and the
  // hook is not asked.
  EXPECT_EQ(lookup_text(session_lookup(*manager, "sesn_restored")),
            "404 session sesn_restored not found");
  EXPECT_TRUE(asked.empty());

  auto rt = test_support::make_runtime();
  rt.run([&]() -> asio::awaitable<void> {
    // A session already in the map is answered without asking the hook, so `asked` stays empty.
    auto found = co_await lookup_or_restore(manager, "sesn_held");
    EXPECT_TRUE(found && found->get() == held.get());
    EXPECT_TRUE(asked.empty());
    auto back = co_await lookup_or_restore(manager, "sesn_restored");
    EXPECT_TRUE(back && back->get() == restored.get());
    // The miss is looked up twice to show that misses are not remembered: the hook is asked both
    // times, so `asked` lists "sesn_nope" twice.
    for (int i = 0; i < 2; ++i) {
      auto missing = co_await lookup_or_restore(manager, "sesn_nope");
      EXPECT_EQ(lookup_text(missing), "404 session sesn_nope not found");
      if (!missing) {
        EXPECT_EQ(missing.error(), ApiError::not_found("session sesn_nope not found"));
      }
    }
  }());
  EXPECT_EQ(asked, (std::vector<std::string>{"sesn_restored", "sesn_nope", "sesn_nope"}));
}

TEST(SessionLookup, DefaultHookRestoresNothing) {
  auto manager = SessionManager::create(AgentConfig{});
  auto rt = test_support::make_runtime();
  // The default hook restores nothing, so any id not in the map answers 404.
  const auto missing = rt.run(lookup_or_restore(manager, "sesn_00000000000000000000"));
  EXPECT_EQ(lookup_text(missing), "404 session sesn_00000000000000000000 not found");
}

TEST(SessionManagerMap, ListsEndedSessionsUntilCleared) {
  auto manager = manager_with(2, 1);
  // An ended session stays listed until it is erased.
  auto ids = list_session_ids(*manager);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ended0", "live0", "live1"}));

  // Inserting under an existing id replaces that session.
  auto replacement = make_session("live0", true);
  manager->insert_session(replacement);
  EXPECT_EQ(manager->find_session("live0").get(), replacement.get());
  EXPECT_EQ(list_session_ids(*manager).size(), 3u);

  // Erasing hands back the removed session, and erasing the same id again gives nullptr.
  EXPECT_EQ(manager->erase_session("ended0")->id, "ended0");
  EXPECT_EQ(manager->erase_session("ended0"), nullptr);
  ids = list_session_ids(*manager);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"live0", "live1"}));
}

TEST(SessionView, HasTheSortedKeysAndTheCurrentStatus) {
  auto session = make_session("sesn_0123456789abcdef0123", false, "/w/a/b");
  {
    // The status lives in the event state, so it is set under the session's lock.
    std::lock_guard guard(session->lock);
    session->state.events.set_status("running");
  }
  // The keys come out in sorted order; `created_at` and `permission_mode` come from the fixture's
  // defaults.
  EXPECT_EQ(
      session_view(*session).dump(),
      R"({"created_at":"2026-12-10T02:05:17.004Z","cwd":"/w/a/b","id":"sesn_0123456789abcdef0123",)"
      R"("permission_mode":"plan","status":"running","type":"session"})");
}

TEST(SessionView, ShowsANonUtf8CwdLossily) {
  // Each invalid byte, 0xff and 0xfe, becomes U+FFFD (EF BF BD), so the view can still be dumped
  // as valid UTF-8.
  auto session = make_session("sesn_x", false, "/w/a/\xff\xfe-dir");
  nlohmann::json view = session_view(*session);
  EXPECT_EQ(view.at("cwd"), "/w/a/\xEF\xBF\xBD\xEF\xBF\xBD-dir");
  EXPECT_NO_THROW(view.dump());
}

// The view written straight to text (the hot path of GET) is the same bytes
// as the JSON writer makes of the view's fields, and the view as a value
// holds those fields.
TEST(SessionView, TextIsTheDumpedView) {
  struct Case {
    std::string id;
    std::string cwd;
    std::string status;
  };
  // The cases cover quotes and backslashes, control bytes, invalid and truncated UTF-8, four-byte
  // characters and U+2028 in both the cwd and the status.
  const std::vector<Case> cases = {
      {"sesn_0123456789abcdef0123", "/w/a/b", "idle"},
      {"s", "", "running"},
      {"s\"q", "/w/\"quoted\" and \\back\\", "terminated"},
      {"s", "/w/ctl\x01\x1f\x7f\t\n", "idle"},
      {"s", "/w/\xff\xfe-bad/\xe2\x82", "idle"},
      {"s", "/w/caf\xc3\xa9/\xf0\x9f\x98\x80", "idle"},
      {"s", "/w/</script>/\u2028", "st\"atus"},
  };
  for (const Case& c : cases) {
    auto session = make_session(c.id, false, c.cwd);
    {
      std::lock_guard guard(session->lock);
      session->state.events.set_status(c.status);
    }
    const nlohmann::json fields{{"created_at", session->created_at},
                                {"cwd", utf8::lossy(c.cwd)},
                                {"id", c.id},
                                {"permission_mode", session->permission_mode},
                                {"status", c.status},
                                {"type", "session"}};
    // The direct text writer has to match the nlohmann dump of the same fields byte for byte,
    // escapes included.
    EXPECT_EQ(session_view_text(*session), fields.dump()) << c.cwd;
    EXPECT_EQ(session_view(*session), fields) << c.cwd;
  }
}

TEST(UtcTimestamp, WritesUtcWithMillisecondsRoundedDown) {
  struct Case {
    nanoseconds since_epoch;
    std::string expected;
  };
  // Times before the epoch come out as the epoch itself; 999,999,999 ns rounds down to .999; the
  // leap day 2000-02-29 is present, and 2100, not being a leap year, goes from Feb 28 straight on.
  const std::vector<Case> cases = {
      {seconds(1796868317) + milliseconds(4), "2026-12-10T02:05:17.004Z"},
      {nanoseconds(0), "1970-01-01T00:00:00.000Z"},
      {nanoseconds(999'999'999), "1970-01-01T00:00:00.999Z"},
      {seconds(-1), "1970-01-01T00:00:00.000Z"},
      {seconds(-86400 * 365), "1970-01-01T00:00:00.000Z"},
      {seconds(951782399) + milliseconds(999), "2000-02-28T23:59:59.999Z"},
      {seconds(951782400), "2000-02-29T00:00:00.000Z"},
      {seconds(951782400 + 86400), "2000-03-01T00:00:00.000Z"},
      {seconds(94694399), "1972-12-31T23:59:59.000Z"},
      {seconds(4107542400 - 1), "2100-02-28T23:59:59.000Z"},
  };
  for (const Case& c : cases) {
    system_clock::time_point t(std::chrono::duration_cast<system_clock::duration>(c.since_epoch));
    EXPECT_EQ(utc_timestamp(t), c.expected);
  }
  std::string now = utc_timestamp();
  // 24 characters is the fixed shape "YYYY-MM-DDTHH:MM:SS.mmmZ".
  EXPECT_EQ(now.size(), 24u);
  EXPECT_EQ(now.back(), 'Z');
}

TEST(SessionIds, AreSesnAndTwentyLowercaseHexDigits) {
  // Ten bytes become twenty lowercase hex digits after "sesn_", which makes 25 characters in all.
  EXPECT_EQ(format_session_id({0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff, 0x10, 0x9a}),
            "sesn_00017f80abcdefff109a");
  auto a = new_session_id();
  auto b = new_session_id();
  ASSERT_TRUE(a) << a.error().render();
  ASSERT_TRUE(b) << b.error().render();
  EXPECT_EQ(a->size(), 25u);
  EXPECT_TRUE(a->starts_with("sesn_"));
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Session, KeepsTheAgentSessionIdUnderItsOwnLock) {
  auto session = make_session("sesn_x", false);
  EXPECT_EQ(session->agent_session_id(), "");
  // A second set overwrites the first; the id is guarded by its own lock, not the session lock.
  session->set_agent_session_id("acp-1");
  session->set_agent_session_id("acp-2");
  EXPECT_EQ(session->agent_session_id(), "acp-2");
  // A fresh session's event log is idle, has not ended and numbers its first event 1.
  std::lock_guard guard(session->lock);
  EXPECT_EQ(session->state.events.status(), "idle");
  EXPECT_EQ(session->state.events.next_seq(), 1u);
  EXPECT_FALSE(session->state.events.ended());
}

}  // namespace
}  // namespace radu::agent
