/*
 * Tests the agent's tunnel connection end to end against a fake platform server. Each test runs
 * tunnel_session on a background task through RunningTunnel, drives the platform with JSON
 * commands such as send, close, refuse, pause and drop, and then checks the call's outcome, the
 * platform's event log and what the connection's observers recorded. A process-wide Recorder,
 * cleared in SetUp, collects every pump start and request call, so tests can see which pumps ran
 * from which cursor and which link each request held. send_then_sync orders the checks: it waits
 * until a trailing probe request reaches the request task, so every frame sent before it was
 * handled. The last tests exercise AckedCursors, ack_session and write_connect_status without a
 * connection.
 */
#include "agent/tunnel/connection.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/endpoint_fixture.hpp"
#include "agent/lifetime.hpp"
#include "agent/tunnel/frames.hpp"
#include "agent/tunnel/pump.hpp"
#include "agent/tunnel/request.hpp"
#include "agent/tunnel_fixture.hpp"
#include "agent/session_fixture.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_platform.hpp"
#include "rt/stop_signal.hpp"
#include "rt/task_handle.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent::tunnel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using fakes::FakePlatform;

// Generous bound for anything that should happen soon.
constexpr auto kSoon = std::chrono::seconds(20);

// What the connection started, seen through the observers of start_pump
// and of the request tasks.
struct PumpStart {
  std::string session;
  // Empty when the pump starts with no acknowledged cursor, as for a session that was never
  // acknowledged or whose replay carried no valid `after`.
  std::optional<std::uint64_t> cursor;
  // Handle of the pump task. Tests poll is_finished() on it to see that a replay replaced the pump
  // or that the link's end aborted it.
  rt::TaskHandle task;
};
struct RequestCall {
  json frame;
  // Held weakly so that recording never keeps the link alive. OutboundFramesAreSent... relies on
  // the test's own lock() being the last strong share; a shared_ptr here would keep the pumps
  // running after every test.
  std::weak_ptr<TunnelLink> link;
};
struct Recorder {
  // Guards both vectors: the observers append from the tunnel's threads while the test thread
  // reads copies.
  std::mutex mutex;
  std::vector<PumpStart> starts;
  std::vector<RequestCall> calls;
};
Recorder& recorder() {
  // One recorder for the whole process, so tests that use it must not run concurrently. SetUp
  // clears it, so indexes into the starts count only the current test's pumps.
  static Recorder instance;
  return instance;
}
// Returns a copy taken under the lock, so callers can iterate it while the observers keep
// appending.
std::vector<PumpStart> recorded_pump_starts() {
  std::lock_guard lock(recorder().mutex);
  return recorder().starts;
}
std::vector<RequestCall> recorded_requests() {
  std::lock_guard lock(recorder().mutex);
  return recorder().calls;
}
void start_recording() {
  std::lock_guard lock(recorder().mutex);
  recorder().starts.clear();
  recorder().calls.clear();
}
// The observers every connection of these tests is made with: they record
// every pump start and request call.
TunnelObservers recording() {
  TunnelObservers observers;
  // Appends in call order. Tests index by position; for example, in ReplaysRestartPumps starts[0]
  // is the initial pump of s1 and starts[1] its first replay.
  observers.pump_started = [](const std::string& session, std::optional<std::uint64_t> cursor,
                              const rt::TaskHandle& task) {
    std::lock_guard lock(recorder().mutex);
    recorder().starts.push_back(PumpStart{session, cursor, task});
  };
  observers.request_started = [](const json& frame, const std::shared_ptr<TunnelLink>& link) {
    std::lock_guard lock(recorder().mutex);
    recorder().calls.push_back(RequestCall{frame, link});
  };
  return observers;
}

// Turns a TunnelEnd into short text that tests compare exactly or by prefix. Closed with code 4001
// gives "Closed(4001)", a Closed without a code gives "Closed(None)", and an Io end carries its
// text, as in "Io(no ready from the server)".
std::string describe(const TunnelEnd& end) {
  struct Visit {
    std::string operator()(const Closed& c) const {
      return c.code ? "Closed(" + std::to_string(*c.code) + ")" : "Closed(None)";
    }
    std::string operator()(const UpgradeRejected& u) const {
      return "UpgradeRejected(" + std::to_string(u.status) + ")";
    }
    std::string operator()(const Dead&) const { return "Dead"; }
    std::string operator()(const Io& io) const { return "Io(" + io.text + ")"; }
  };
  return std::visit(Visit{}, end);
}

// Two directories and one binding. The first test expects the hello frame to equal hello_frame()
// built from whatever config the manager holds.
AgentConfig test_config() {
  AgentConfig config;
  config.dirs = {"/w/a", "/w/b"};
  config.bindings = {Binding{"/w/b", "reviewer"}};
  config.adapter = "/opt/adapter/index.js";
  config.adapter_runtime = "/usr/bin/node";
  return config;
}

std::shared_ptr<Session> make_session(const std::string& id) {
  return testing::test_session(testing::SessionFields().id(id));
}

// A session whose last event has cursor `last`, ended or not.
std::shared_ptr<Session> session_with_events(const std::string& id, std::uint64_t last,
                                             bool ended) {
  // The events state is read and changed only under session->lock. Numbering from last + 1 makes
  // `last` the newest cursor, so last 12 leaves 13 as the next number. For an ended session, the
  // tests expect an acknowledgement of exactly `last` to clear it.
  auto session = make_session(id);
  std::lock_guard guard(session->lock);
  session->state.events.number_from(last + 1);
  if (ended) session->state.events.end();
  return session;
}

// Tests start from this timing and shorten one field on a copy, such as ready_timeout,
// silence_limit or ping_interval.
TunnelTiming fast_timing() { return testing::quiet_timing(30s); }

// One tunnel_session against the fake platform.
class RunningTunnel : public testing::RunningTask<SessionOutcome> {
 public:
  // The lambda captures by copy, so the task keeps its own shares of manager and acked, and each
  // run gets fresh recording() observers. ReplaysRestartPumps replaces the fixture's manager
  // before it builds a tunnel, so the tunnel sees the replacement.
  RunningTunnel(std::shared_ptr<SessionManager> manager, std::string url,
                std::shared_ptr<AckedCursors> acked, TunnelTiming timing,
                std::optional<std::string> status_file = std::nullopt,
                std::string credential = "cred-1")
      : RunningTask([=] {
          return tunnel_session(manager, Endpoint{url, credential}, acked, status_file, timing,
                                recording());
        }) {}

  // Waits up to `limit` for tunnel_session to return. It yields an empty optional if the call has
  // not ended by then, which tests turn into a failure with ASSERT_TRUE.
  std::optional<SessionOutcome> outcome(std::chrono::milliseconds limit = kSoon) {
    return RunningTask::outcome(limit);
  }
};

class TunnelConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared first so that earlier tests' pump starts and requests do not count. The manager and
    // acked cursors are also fresh for each test.
    start_recording();
    manager = SessionManager::create(test_config());
    acked = AckedCursors::create(manager);
  }

  // Sends `frames` (texts) and then an "ma.request" probe, and waits until
  // the probe reached the request task: every frame before it was handled.
  void send_then_sync(FakePlatform& platform, const std::vector<std::string>& frames) {
    for (const auto& text : frames)
      ASSERT_TRUE(platform.command({{"cmd", "send"}, {"text", text}}));
    // The counter belongs to the fixture instance, so the ids run probe-1, probe-2 and so on
    // within one test. TheLargestCursors... relies on that when it waits for the answer to
    // "probe-1". The probe carries no method or path; OutboundFramesAreSent... notes that its
    // answer is a 404.
    const std::string probe = "probe-" + std::to_string(++probes_);
    ASSERT_TRUE(platform.command(
        {{"cmd", "send"}, {"text", json{{"op", "ma.request"}, {"id", probe}}.dump()}}));
    // Matches by id rather than by count, because requests from earlier calls stay in the
    // recorder. A request reaches the recorder only once the connection is live, so this also
    // waits for ready.
    ASSERT_TRUE(test_support::eventually([&] {
      for (const auto& call : recorded_requests())
        if (call.frame.value("id", "") == probe) return true;
      return false;
    }));
  }

  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<AckedCursors> acked;
  int probes_ = 0;
};

std::optional<std::string> header(const json& upgrade, std::string_view name) {
  // The platform logs the upgrade's headers as [name, value] pairs. Names are lowercased before
  // the comparison, so "Authorization" matches; `name` must therefore be given in lowercase. The
  // first match wins, and nullopt means the header is absent.
  for (const auto& pair : upgrade["headers"]) {
    std::string key = pair[0];
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

TEST_F(TunnelConnection, DialsSaysHelloGoesLiveAndEndsOnAClose) {
  FakePlatform platform;
  test_support::TempDir dir;
  const std::string status_file = dir.path() + "/status.json";
  manager->insert_session(make_session("s1"));
  manager->insert_session(make_session("s2"));
  // Raised before the dial, so the test can see that going live starts s1's pump from cursor 5. s2
  // has no entry, so its pump starts from nullopt.
  acked->raise_to("s1", 5);

  RunningTunnel tunnel(manager, platform.url("/v1/agent/tunnel?device=d1"), acked, fast_timing(),
                       status_file, "cred-1");
  auto hello = platform.wait_for_op("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, hello_frame(manager->config()));

  auto upgrade = platform.wait_for([](const json& e) { return e["event"] == "upgrade"; });
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["url"], "/v1/agent/tunnel?device=d1");
  EXPECT_EQ(header(*upgrade, "authorization"), "Bearer cred-1");
  EXPECT_EQ(header(*upgrade, "host"), "localhost:" + std::to_string(platform.port()));
  // The upgrade must carry none of these three headers; only authorization and host are checked
  // for values.
  EXPECT_EQ(header(*upgrade, "origin"), std::nullopt);
  EXPECT_EQ(header(*upgrade, "sec-websocket-protocol"), std::nullopt);
  EXPECT_EQ(header(*upgrade, "sec-websocket-extensions"), std::nullopt);

  // Going live starts every session's pump from its acknowledged cursor.
  ASSERT_TRUE(test_support::eventually([] { return recorded_pump_starts().size() == 2; }));
  auto starts = recorded_pump_starts();
  // Sorted by session id because the two pumps start in no fixed order.
  std::sort(starts.begin(), starts.end(),
            [](const PumpStart& a, const PumpStart& b) { return a.session < b.session; });
  EXPECT_EQ(starts[0].session, "s1");
  EXPECT_EQ(starts[0].cursor, std::optional<std::uint64_t>(5));
  EXPECT_EQ(starts[1].session, "s2");
  EXPECT_EQ(starts[1].cursor, std::nullopt);
  // The status file holds its keys in sorted order, with an empty detail and this process's pid,
  // and it is written once the connection is live.
  EXPECT_EQ(test_support::read_file(status_file),
            R"({"detail":"","pid":)" + std::to_string(::getpid()) + R"(,"state":"connected"})");

  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 4001}}));
  auto outcome = tunnel.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(outcome->end), "Closed(4001)");
  EXPECT_TRUE(outcome->reached_ready);
  // The connection's last share of the link went: its pumps were aborted.
  EXPECT_TRUE(test_support::eventually(
      [&] { return starts[0].task.is_finished() && starts[1].task.is_finished(); }));
}

// Frames are small and often alone: the tunnel's socket sends them at once.
TEST_F(TunnelConnection, TheSocketToThePlatformHasNoDelay) {
  FakePlatform platform;
  RunningTunnel tunnel(manager, platform.url("/v1/agent/tunnel?device=d1"), acked, fast_timing());
  ASSERT_TRUE(platform.wait_for_op("hello"));
  // Exactly one TCP socket of this process to the platform's port must exist, and that socket must
  // report no delay.
  const std::vector<int> sockets = testing::own_tcp_sockets(0, platform.port());
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(testing::no_delay(sockets[0]));
}

// How each kind of failure ends the call.
TEST_F(TunnelConnection, EndsOfAFailedDialOrOfAWaitForReady) {
  struct Case {
    std::string name;
    bool untrusted = false;
    // Commands sent before the dial set how the platform will answer the upgrade or the wait for
    // ready.
    std::vector<json> before;  // commands before the dial
    std::vector<json> after;   // commands once the hello arrived
    // Compared as a prefix, because Io texts carry details that vary, such as the port.
    std::string end;           // describe() of the end, or its start for Io
    bool reached_ready = false;
  };
  // Turns off the platform's automatic ready frame, so the commands that follow arrive while the
  // connection still waits for ready, and reached_ready stays false.
  const json no_ready = {{"cmd", "auto_ready"}, {"on", false}};
  const std::vector<Case> cases = {
      {"upgrade refused 403",
       false,
       {{{"cmd", "refuse"}, {"status", 403}, {"body", "gone"}}},
       {},
       "UpgradeRejected(403)"},
      {"upgrade refused 502",
       false,
       {{{"cmd", "refuse"}, {"status", 502}}},
       {},
       "UpgradeRejected(502)"},
      {"untrusted certificate", true, {}, {}, "Io(TLS handshake with localhost:"},
      {"4001 before ready",
       false,
       {no_ready},
       {{{"cmd", "close"}, {"code", 4001}}},
       "Closed(4001)"},
      {"close without code before ready", false, {no_ready}, {{{"cmd", "close"}}}, "Closed(None)"},
      {"stream ends before ready", false, {no_ready}, {{{"cmd", "end"}}}, "Closed(None)"},
      {"4001 after ready", false, {}, {{{"cmd", "close"}, {"code", 4001}}}, "Closed(4001)", true},
      {"close without code after ready", false, {}, {{{"cmd", "close"}}}, "Closed(None)", true},
      {"stream ends after ready", false, {}, {{{"cmd", "end"}}}, "Closed(None)", true},
      {"connection dropped after ready", false, {}, {{{"cmd", "drop"}}}, "Io(", true},
      // The platform reads nothing after its close frame, so the closing
      // handshake never completes; its code still ends the call at once.
      {"closing handshake stalled",
       false,
       {},
       {{{"cmd", "pause"}}, {{"cmd", "close"}, {"code", 4001}}},
       "Closed(4001)",
       true},
  };
  // Each case gets its own platform but shares the fixture's manager and acked. No sessions are
  // held, so no pumps start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform(FakePlatform::Options{.untrusted_certificate = c.untrusted});
    for (const auto& command : c.before) ASSERT_TRUE(platform.command(command));
    RunningTunnel tunnel(manager, platform.url(), acked, fast_timing());
    // Cases with no later commands end during the dial itself, through a refusal or a TLS failure,
    // so no hello is awaited.
    if (!c.after.empty()) {
      ASSERT_TRUE(platform.wait_for_op("hello"));
      // An empty send_then_sync returns only after the probe was carried, which happens only once
      // live, so the close cannot race the ready frame.
      if (c.reached_ready) send_then_sync(platform, {});  // live for sure
      for (const auto& command : c.after) ASSERT_TRUE(platform.command(command));
    }
    auto outcome = tunnel.outcome();
    ASSERT_TRUE(outcome);
    const std::string end = describe(outcome->end);
    EXPECT_EQ(end.substr(0, c.end.size()), c.end) << end;
    EXPECT_EQ(outcome->reached_ready, c.reached_ready) << end;
    // For the untrusted certificate, the Io text must also carry the TLS library's verification
    // failure.
    if (c.untrusted) {
      EXPECT_NE(end.find("certificate verify failed"), std::string::npos) << end;
    }
  }
}

TEST_F(TunnelConnection, OnlyAReadyFrameEndsTheWaitAndOtherFramesBeforeItAreDropped) {
  FakePlatform platform;
  ASSERT_TRUE(platform.command({{"cmd", "auto_ready"}, {"on", false}}));
  RunningTunnel tunnel(manager, platform.url(), acked, fast_timing());
  ASSERT_TRUE(platform.wait_for_op("hello"));
  // Malformed text, an op in the wrong case, an array, a numeric op, and a request, ack and replay
  // sent too early: none of these ends the wait, and none is acted on later.
  const std::vector<std::string> junk = {
      "ready",
      R"({"op":"READY"})",
      R"(["ready"])",
      R"({"op":7})",
      R"({"op":"ma.request","id":1,"method":"GET","path":"/v1/sessions"})",
      R"({"op":"ma.ack","session":"s1","cursor":3})",
      R"({"op":"ma.replay","session":"s1"})",
  };
  for (const auto& text : junk) ASSERT_TRUE(platform.command({{"cmd", "send"}, {"text", text}}));
  // Binary messages and WebSocket pings do not end the wait either.
  ASSERT_TRUE(platform.command({{"cmd", "send_binary"}, {"size", 16}}));
  ASSERT_TRUE(platform.command({{"cmd", "ping"}}));
  // An extra field does not stop a ready frame from counting.
  ASSERT_TRUE(platform.command({{"cmd", "send"}, {"text", R"({"op":"ready","x":1})"}}));

  // Live now: requests are carried from here on, but none from before.
  send_then_sync(platform, {});
  // Only the probe was recorded: the ma.request sent before ready was dropped rather than held
  // back.
  EXPECT_EQ(recorded_requests().size(), 1u);
  // The early ack raised nothing, and the early replay started no pump.
  EXPECT_TRUE(acked->snapshot().empty());
  EXPECT_TRUE(recorded_pump_starts().empty());  // no replay before ready, no sessions held
  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 4000}}));
  auto outcome = tunnel.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(outcome->end), "Closed(4000)");
  EXPECT_TRUE(outcome->reached_ready);
}

TEST_F(TunnelConnection, TheReadyDeadlineIsFixedFromTheHello) {
  FakePlatform platform;
  test_support::TempDir dir;
  const std::string status_file = dir.path() + "/status.json";
  ASSERT_TRUE(platform.command({{"cmd", "auto_ready"}, {"on", false}}));
  TunnelTiming timing = fast_timing();
  timing.ready_timeout = 500ms;
  RunningTunnel tunnel(manager, platform.url(), acked, timing, status_file);
  ASSERT_TRUE(platform.wait_for_op("hello"));
  // Frames keep coming; had they moved the deadline, the call would not end.
  // A command may find the connection already closed by the deadline, which
  // ends the frames too.
  int rounds = 0;
  while (!tunnel.ended() && platform.command({{"cmd", "send"}, {"text", R"({"op":"pong"})"}}) &&
         platform.command({{"cmd", "ping"}})) {
    ++rounds;
    std::this_thread::sleep_for(50ms);
  }
  // At least two rounds means frames were still arriving after the hello, so a deadline moved by
  // traffic would have shown.
  EXPECT_GE(rounds, 2) << "the frames stopped before the deadline could pass them";
  auto outcome = tunnel.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(outcome->end), "Io(no ready from the server)");
  EXPECT_FALSE(outcome->reached_ready);
  // The connection never went live, so no status file was written.
  EXPECT_FALSE(std::filesystem::exists(status_file));
}

TEST_F(TunnelConnection, TheReadyTimeoutBoundsTheDialToo) {
  struct Case {
    std::string name;
    bool stall_tls;
    std::string ends_with;
  };
  // stall_port accepts connections but never answers the TLS handshake; hang_upgrades lets TLS
  // finish but never answers the upgrade. Either way, the 300 ms ready timeout must end the dial
  // with an Io end whose text ends in "timed out".
  const Case cases[] = {
      {"TLS handshake never answered", true, "timed out"},
      {"upgrade never answered", false, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    // The stalled TLS case uses stall_port, so the platform's own upgrades need no change.
    if (!c.stall_tls) {
      ASSERT_TRUE(platform.command({{"cmd", "hang_upgrades"}}));
    }
    TunnelTiming timing = fast_timing();
    timing.ready_timeout = 300ms;
    const std::string url = c.stall_tls
                                ? "wss://localhost:" + std::to_string(platform.stall_port()) + "/t"
                                : platform.url();
    RunningTunnel tunnel(manager, url, acked, timing);
    auto outcome = tunnel.outcome();
    ASSERT_TRUE(outcome);
    const std::string end = describe(outcome->end);
    ASSERT_TRUE(std::holds_alternative<Io>(outcome->end)) << end;
    const std::string& text = std::get<Io>(outcome->end).text;
    EXPECT_TRUE(text.ends_with(c.ends_with)) << end;
    EXPECT_FALSE(outcome->reached_ready);
  }
}

TEST_F(TunnelConnection, AnyInboundTrafficKeepsALiveConnectionAndSilenceEndsItAsDead) {
  struct Case {
    std::string name;
    json command;
  };
  // Three kinds of inbound traffic, each expected to count as a sign of life on its own.
  const Case cases[] = {
      {"WebSocket pings", {{"cmd", "ping"}}},
      {"binary messages", {{"cmd", "send_binary"}, {"size", 4}}},
      {"the platform's own ping frames", {{"cmd", "send"}, {"text", R"({"op":"ping"})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    TunnelTiming timing = fast_timing();
    // A silence limit of 700 ms against traffic every 100 ms for 2 s: a connection that ignored
    // the traffic would have ended well before the loop finished.
    timing.silence_limit = 700ms;
    RunningTunnel tunnel(manager, platform.url(), acked, timing);
    ASSERT_TRUE(platform.wait_for_op("hello"));
    // Traffic every 100 ms for about three times the silence limit.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(platform.command(c.command));
      std::this_thread::sleep_for(100ms);
    }
    // Still running after 2 s, close to three silence limits, so each kind of traffic reset the
    // silence.
    EXPECT_FALSE(tunnel.ended());
    // The default wait of kSoon is far beyond 700 ms, so a connection that hears nothing must end
    // as Dead within it.
    auto outcome = tunnel.outcome();  // nothing more comes
    ASSERT_TRUE(outcome);
    EXPECT_EQ(describe(outcome->end), "Dead");
    EXPECT_TRUE(outcome->reached_ready);
  }
}

TEST_F(TunnelConnection, PingsGoOutOnTheSchedule) {
  FakePlatform platform;
  TunnelTiming timing = fast_timing();
  timing.ping_interval = 50ms;
  // An address in place of a host name: no SNI, the address is checked.
  RunningTunnel tunnel(manager, "wss://127.0.0.1:" + std::to_string(platform.port()) + "/t", acked,
                       timing);
  // Index into the platform's event log where the next wait begins, so the same ping is never
  // matched twice.
  std::size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    auto ping = platform.wait_for(
        [](const json& e) { return e["event"] == "text" && e["text"] == R"({"op":"ping"})"; },
        kSoon, from);
    ASSERT_TRUE(ping) << "ping " << i;
    const auto events = platform.events();
    // Finds the matched event in the log and moves `from` one past it, so the next wait sees only
    // later events.
    for (from = 0; from < events.size(); ++from)
      if (events[from] == *ping) break;
    ++from;
  }
  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 1000}}));
  auto outcome = tunnel.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(outcome->end), "Closed(1000)");
}

TEST_F(TunnelConnection, AcknowledgementsRaiseTheCursorAndClearFullyDeliveredSessions) {
  // s1 is live with 30 as its last cursor; s2 has ended with 12 as its last cursor.
  manager->insert_session(session_with_events("s1", 30, false));
  manager->insert_session(session_with_events("s2", 12, true));
  FakePlatform platform;
  RunningTunnel tunnel(manager, platform.url(), acked, fast_timing());
  ASSERT_TRUE(platform.wait_for_op("hello"));
  ASSERT_TRUE(test_support::eventually([] { return recorded_pump_starts().size() == 2; }));
  rt::TaskHandle s2_pump;
  for (const auto& start : recorded_pump_starts())
    if (start.session == "s2") s2_pump = start.task;

  // Cursors may be numbers or decimal strings: "+7" and "007" both count as 7. Acks for s3 and s4,
  // which the manager does not hold, are still recorded. The string "5" for s1 is lower than 9, so
  // it is ignored. s2 at 11 is below its last event, 12, so s2 stays.
  send_then_sync(platform, {
                               R"({"op":"ma.ack","session":"s1","cursor":9})",
                               R"({"op":"ma.ack","session":"s1","cursor":"5"})",
                               R"({"op":"ma.ack","session":"s3","cursor":"+7"})",
                               R"({"op":"ma.ack","session":"s4","cursor":"007"})",
                               R"({"op":"ma.ack","session":"s2","cursor":11})",
                           });
  EXPECT_EQ(acked->snapshot(),
            (std::map<std::string, std::uint64_t>{{"s1", 9}, {"s2", 11}, {"s3", 7}, {"s4", 7}}));
  {
    std::lock_guard guard(manager->find_session("s1")->lock);
    // The ack also raised the session's own acknowledged cursor, which is read under its lock.
    EXPECT_EQ(manager->find_session("s1")->state.events.acked_cursor(), 9u);
  }
  ASSERT_NE(manager->find_session("s2"), nullptr);
  // s2 is not yet fully acknowledged, so its pump keeps running.
  EXPECT_FALSE(s2_pump.is_finished());

  // Invalid acknowledgements are dropped.
  send_then_sync(platform, {
                               R"({"op":"ma.ack","session":"s5","cursor":"-7"})",
                               R"({"op":"ma.ack","session":"s5","cursor":"7.0"})",
                               R"({"op":"ma.ack","session":"s5","cursor":7.5})",
                               R"({"op":"ma.ack","session":"s5","cursor":""})",
                               R"({"op":"ma.ack","session":"s5","cursor":"x7"})",
                               R"({"op":"ma.ack","session":"s5","cursor":-7})",
                               R"({"op":"ma.ack","cursor":7})",
                               R"({"op":"ma.ack","session":"s5"})",
                           });
  EXPECT_EQ(acked->snapshot().count("s5"), 0u);

  // The last event of the ended s2 acknowledged: the session is cleared, its
  // entry and its pump go.
  send_then_sync(platform, {R"({"op":"ma.ack","session":"s2","cursor":12})"});
  EXPECT_EQ(manager->find_session("s2"), nullptr);
  EXPECT_EQ(acked->snapshot().count("s2"), 0u);
  EXPECT_TRUE(test_support::eventually([&] { return s2_pump.is_finished(); }));
  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 1000}}));
  ASSERT_TRUE(tunnel.outcome());
}

TEST_F(TunnelConnection, ReplaysRestartPumpsAndUnknownSessionsAreIgnoredWithAWarning) {
  // "ledgered" is held by the ledger only: the lookup restores it.
  manager = SessionManager::create(
      test_config(),
      [](SessionManager& m, std::string id) -> boost::asio::awaitable<std::shared_ptr<Session>> {
        if (id != "ledgered") co_return nullptr;
        auto restored = make_session(id);
        m.insert_session(restored);
        co_return restored;
      });
  acked = AckedCursors::create(manager);
  manager->insert_session(make_session("s1"));
  FakePlatform platform;
  test_support::LogCapture logs;
  RunningTunnel tunnel(manager, platform.url(), acked, fast_timing());
  ASSERT_TRUE(platform.wait_for_op("hello"));
  ASSERT_TRUE(test_support::eventually([] { return recorded_pump_starts().size() == 1; }));

  // The ack raises s1 to 9, and then the replay sets it to 3.
  send_then_sync(platform, {R"({"op":"ma.ack","session":"s1","cursor":9})",
                            R"({"op":"ma.replay","session":"s1","after":3})"});
  EXPECT_EQ(acked->get("s1"), std::optional<std::uint64_t>(3));  // even though lower
  // A non-numeric `after` clears s1's entry, and its pump restarts from the start with a nullopt
  // cursor.
  send_then_sync(platform, {R"({"op":"ma.replay","session":"s1","after":"abc"})"});
  EXPECT_EQ(acked->get("s1"), std::nullopt);
  // The unknown id and the replay without a session each draw the warning counted below.
  // "ledgered" has no `after`, so after the lookup its pump starts from nullopt.
  send_then_sync(platform,
                 {R"({"op":"ma.replay","session":"nobody","after":1})",
                  R"({"op":"ma.replay","after":1})", R"({"op":"ma.replay","session":"ledgered"})"});

  auto starts = recorded_pump_starts();
  // Four starts: s1's initial pump, its two replays, and the restored ledgered session.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[1].session, "s1");
  EXPECT_EQ(starts[1].cursor, std::optional<std::uint64_t>(3));
  EXPECT_EQ(starts[2].session, "s1");
  EXPECT_EQ(starts[2].cursor, std::nullopt);
  EXPECT_EQ(starts[3].session, "ledgered");
  EXPECT_EQ(starts[3].cursor, std::nullopt);
  // Each replay replaced the session's running pump.
  EXPECT_TRUE(test_support::eventually(
      [&] { return starts[0].task.is_finished() && starts[1].task.is_finished(); }));
  // starts[2] is s1's pump from its last replay, and it is still running.
  EXPECT_FALSE(starts[2].task.is_finished());
  EXPECT_EQ(acked->snapshot().count("nobody"), 0u);

  std::size_t warnings = 0;
  for (const auto& line : logs.lines())
    if (line.find("ma.replay for an unknown session ignored") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 2u);
  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 1000}}));
  ASSERT_TRUE(tunnel.outcome());
}

// Acknowledgements and replays may carry any cursor up to 2^64 - 1: a pump
// after it sends nothing and the connection keeps answering; an ended
// session's pump ends, and acknowledging its largest cursor clears it. The
// next connection restarts the pumps from the acknowledged 2^64 - 1 and
// answers as well.
TEST_F(TunnelConnection, TheLargestCursorsAreCursorsLikeAnyOther) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  auto live = make_session("live");
  auto ended = make_session("ended");
  // Each session gets two thinking events; only the ended session is also marked ended.
  for (const auto& session : {live, ended}) {
    testing::append_to(*session,
                       {json{{"type", "agent.thinking"}}, json{{"type", "agent.thinking"}}},
                       session == ended);
    manager->insert_session(session);
  }
  FakePlatform platform;
  // Whether the platform got the answer to the request `id`.
  auto answered = [&](const std::string& id) {
    // Searches the text frames for the answer to `id`. It relies on the id key being followed
    // directly by the op key in the sent text, as in the other frames these tests match.
    return platform
        .wait_for([&](const json& e) {
          return e.value("event", "") == "text" &&
                 e.value("text", "").find(R"("id":")" + id + R"(","op":"ma.response")") !=
                     std::string::npos;
        })
        .has_value();
  };
  {
    RunningTunnel tunnel(manager, platform.url(), acked, fast_timing());
    ASSERT_TRUE(platform.wait_for_op("hello"));
    ASSERT_TRUE(test_support::eventually([] { return recorded_pump_starts().size() == 2; }));
    // Each session's first pump has sent its two events.
    ASSERT_TRUE(
        test_support::eventually([&] { return platform.frames_with_op("ma.events").size() == 2; }));
    // The largest value arrives as a string for live's replay and as a number for its ack. Ended
    // is replayed from one below the largest value.
    send_then_sync(platform,
                   {
                       R"({"op":"ma.replay","session":"live","after":"18446744073709551615"})",
                       R"({"op":"ma.ack","session":"live","cursor":18446744073709551615})",
                       R"({"op":"ma.replay","session":"ended","after":18446744073709551614})",
                   });
    ASSERT_TRUE(answered("probe-1"));
    // Live holds the largest cursor and ended holds one below it; the replay set these exactly,
    // with no overflow.
    EXPECT_EQ(acked->snapshot(),
              (std::map<std::string, std::uint64_t>{{"live", max}, {"ended", max - 1}}));
    const auto starts = recorded_pump_starts();
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts[2].session, "live");
    EXPECT_EQ(starts[2].cursor, std::optional<std::uint64_t>(max));
    EXPECT_EQ(starts[3].session, "ended");
    EXPECT_EQ(starts[3].cursor, std::optional<std::uint64_t>(max - 1));
    // The ended session's pump from max - 1 finishes, while live's pump from max keeps waiting.
    EXPECT_TRUE(test_support::eventually([&] { return starts[3].task.is_finished(); }));
    EXPECT_FALSE(starts[2].task.is_finished());
    {
      std::lock_guard guard(live->lock);
      EXPECT_EQ(live->state.events.acked_cursor(), max);
    }
    EXPECT_EQ(manager->find_session("live"), live);

    send_then_sync(platform,
                   {R"({"op":"ma.ack","session":"ended","cursor":"18446744073709551615"})"});
    ASSERT_TRUE(answered("probe-2"));
    // Acknowledging the largest cursor cleared the ended session and dropped its entry.
    EXPECT_EQ(manager->find_session("ended"), nullptr);
    EXPECT_EQ(acked->snapshot(), (std::map<std::string, std::uint64_t>{{"live", max}}));
    ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 1000}}));
    ASSERT_TRUE(tunnel.outcome());
  }
  // The next connection: the live session's pump starts after 2^64 - 1.
  RunningTunnel again(manager, platform.url(), acked, fast_timing());
  // Four earlier starts plus one new one for live; ended is gone, so it gets no new pump.
  ASSERT_TRUE(test_support::eventually([] { return recorded_pump_starts().size() == 5; }));
  const auto restart = recorded_pump_starts().back();
  EXPECT_EQ(restart.session, "live");
  EXPECT_EQ(restart.cursor, std::optional<std::uint64_t>(max));
  send_then_sync(platform, {});
  ASSERT_TRUE(answered("probe-3"));
  EXPECT_FALSE(restart.task.is_finished());
  // Only the first connection's pumps sent events: each session's two.
  EXPECT_EQ(platform.frames_with_op("ma.events").size(), 2u);
  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 1000}}));
  ASSERT_TRUE(again.outcome());
}

// What the request tasks and pumps queue goes out as it is; a share of the
// link held past the end keeps the pumps, whose sends now fail.
TEST_F(TunnelConnection, OutboundFramesAreSentAndTheLastLinkShareAbortsThePumps) {
  manager->insert_session(make_session("s1"));
  FakePlatform platform;
  RunningTunnel tunnel(manager, platform.url(), acked, fast_timing());
  ASSERT_TRUE(platform.wait_for_op("hello"));
  send_then_sync(platform, {});
  // The link the probe's request task received. lock() succeeds because the connection still holds
  // it while live.
  std::shared_ptr<TunnelLink> link = recorded_requests().back().link.lock();
  ASSERT_NE(link, nullptr);

  const std::string answer = R"({"body":{"a":[1,"é"]},"id":7,"op":"ma.response","status":200})";
  // Queued as ready-made text. The platform must receive exactly these bytes, including the
  // non-ASCII character.
  EXPECT_EQ(link->outbound.try_send(answer), rt::Channel<Outbound>::TrySend::Sent);
  // (The probe's own answer, a 404, goes out too; this one is told by its id.)
  auto raw = platform.wait_for([](const json& e) {
    return e["event"] == "text" &&
           e["text"].get<std::string>().find(R"("id":7,"op":"ma.response")") != std::string::npos;
  });
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["text"], R"({"body":{"a":[1,"é"]},"id":7,"op":"ma.response","status":200})");

  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 4000}}));
  auto outcome = tunnel.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(outcome->end), "Closed(4000)");
  const auto starts = recorded_pump_starts();
  ASSERT_EQ(starts.size(), 1u);
  // Once the call has ended, the outbound channel is closed, and try_send reports Closed instead
  // of queueing.
  EXPECT_EQ(link->outbound.try_send(answer), rt::Channel<Outbound>::TrySend::Closed);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(starts[0].task.is_finished());  // this share keeps the link
  link.reset();
  // Dropping the test's share, the last one, lets the link go, and the pump is aborted.
  EXPECT_TRUE(test_support::eventually([&] { return starts[0].task.is_finished(); }));
}

// A large events page goes out as one message written in pieces: the
// platform reads the frame of the page built whole, byte for byte, and the
// connection serves on after it.
TEST_F(TunnelConnection, ALargeEventsPageArrivesAsOneMessageByteForByte) {
  auto session = make_session("big");
  // Forty events of 50000 characters each, about 2,000,000 characters of text, more than the 1 MiB
  // (1,048,576 bytes) that the ASSERT_GT checks.
  for (int i = 0; i < 40; ++i)
    testing::append_to(*session, {json{{"type", "agent.message"},
                                       {"text", std::string(50000, static_cast<char>('a' + i))}}});
  manager->insert_session(session);
  json data = json::array();
  for (json& event : testing::events_of(*session)) data.push_back(std::move(event));
  json page = json::object();
  page["data"] = std::move(data);
  page["next_page"] = nullptr;
  // Built with the same frame_text and response_frame, and with the page shape of data plus a null
  // next_page, so the comparison can be byte for byte.
  const std::string expected = frame_text(response_frame("page", 200, std::move(page)));
  ASSERT_GT(expected.size(), std::size_t{1} << 20);

  FakePlatform platform;
  RunningTunnel tunnel(manager, platform.url(), acked, fast_timing());
  ASSERT_TRUE(platform.wait_for_op("hello"));
  send_then_sync(platform, {json{{"op", "ma.request"},
                                 {"id", "page"},
                                 {"method", "GET"},
                                 {"path", "/v1/sessions/big/events"}}
                                .dump()});
  auto answer = platform.wait_for([](const json& e) {
    // Matched by the tail of the text, because the probe's answer is sent on the same connection.
    return e["event"] == "text" && e["text"].get<std::string>().ends_with(
                                       R"(,"id":"page","op":"ma.response","status":200})");
  });
  ASSERT_TRUE(answer);
  // Compared with ==, so a mismatch does not print two strings of over a megabyte each.
  EXPECT_TRUE((*answer)["text"].get<std::string>() == expected);
  // A further probe answered after the large message shows that the connection still serves.
  send_then_sync(platform, {});
  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 4000}}));
  auto outcome = tunnel.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(outcome->end), "Closed(4000)");
}

// A send the platform does not take in ends the connection at the silence
// deadline instead of waiting for ever.
TEST_F(TunnelConnection, ASendStillWaitingAtTheSilenceDeadlineEndsAsDead) {
  FakePlatform platform;
  TunnelTiming timing = fast_timing();
  timing.silence_limit = 1s;
  RunningTunnel tunnel(manager, platform.url(), acked, timing);
  ASSERT_TRUE(platform.wait_for_op("hello"));
  send_then_sync(platform, {});
  std::shared_ptr<TunnelLink> link = recorded_requests().back().link.lock();
  ASSERT_NE(link, nullptr);
  // The platform stops reading, so the socket buffers fill and the tunnel's sends stop completing.
  ASSERT_TRUE(platform.command({{"cmd", "pause"}}));
  // 64 frames of 1 MiB: far more than the socket buffers hold.
  const std::string big = frame_text(json{{"op", "ma.live"}, {"pad", std::string(1 << 20, 'x')}});
  // The channel takes kOutboundCapacity frames without blocking, and each try_send must report
  // Sent.
  for (std::size_t i = 0; i < kOutboundCapacity; ++i)
    ASSERT_EQ(link->outbound.try_send(big), rt::Channel<Outbound>::TrySend::Sent);
  // Dropping the test's share leaves only the connection holding the link. A write still stuck at
  // the 1 s silence limit must end the call as Dead.
  link.reset();
  auto outcome = tunnel.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(outcome->end), "Dead");
  EXPECT_TRUE(outcome->reached_ready);
}

// ---- Without a connection -----------------------------------------------------------

TEST(AckedCursors, AnEntryGoesWhenItsSessionIsClearedFromItsManager) {
  auto manager = SessionManager::create(test_config());
  auto other = SessionManager::create(test_config());
  auto acked = AckedCursors::create(manager);
  // raise_to keeps the larger cursor: after 5, a 3 leaves 5.
  acked->raise_to("s1", 5);
  acked->raise_to("s1", 3);
  acked->raise_to("s2", 8);
  EXPECT_EQ(acked->get("s1"), std::optional<std::uint64_t>(5));
  // Removal notices carry their manager, and only this map's own manager clears entries from it.
  notify_session_removed(*other, "s1");  // another manager's session of that id
  EXPECT_EQ(acked->get("s1"), std::optional<std::uint64_t>(5));
  notify_session_removed(*manager, "s1");
  EXPECT_EQ(acked->snapshot(), (std::map<std::string, std::uint64_t>{{"s2", 8}}));
  // An acknowledgement that clears a session drops its entry as well.
  manager->insert_session(session_with_events("s2", 8, true));
  // Returns true because acknowledging the ended session's last cursor, 8, clears it.
  EXPECT_TRUE(ack_session(*manager, "s2", 8));
  EXPECT_TRUE(acked->snapshot().empty());
  acked.reset();
  notify_session_removed(*manager, "s3");  // a dropped map is not touched
}

TEST(AckSession, TellsTheRemovalSubscriberOfEachSessionItClearsUntilUnsubscribed) {
  auto manager = SessionManager::create(test_config());
  std::vector<std::string> removed;
  // The callback runs for each session that ack_session clears, until the subscription is replaced
  // below.
  auto subscription = on_session_removed(
      [&](const SessionManager&, const std::string& id) { removed.push_back(id); });
  manager->insert_session(session_with_events("ended", 12, true));
  // An ended session stays until its last cursor, 12, is acknowledged; 11 is not enough.
  EXPECT_FALSE(ack_session(*manager, "ended", 11));
  EXPECT_NE(manager->find_session("ended"), nullptr);
  EXPECT_TRUE(ack_session(*manager, "ended", 12));
  EXPECT_EQ(manager->find_session("ended"), nullptr);
  EXPECT_FALSE(ack_session(*manager, "ended", 12));  // no longer in the map
  EXPECT_FALSE(ack_session(*manager, "never", 1));
  EXPECT_EQ(removed, std::vector<std::string>{"ended"});

  // A live session fully acknowledged stays; a lower cursor never lowers it.
  auto live = session_with_events("live", 20, false);
  manager->insert_session(live);
  // A live session stays even when fully acknowledged, and the lower 5 leaves its cursor at 20.
  EXPECT_FALSE(ack_session(*manager, "live", 20));
  EXPECT_FALSE(ack_session(*manager, "live", 5));
  {
    std::lock_guard guard(live->lock);
    EXPECT_EQ(live->state.events.acked_cursor(), 20u);
    live->state.events.end();  // its terminated event is number 21
    live->state.events.number_from(22);
  }
  EXPECT_FALSE(ack_session(*manager, "live", 20));
  // Once ended, acknowledging its last event, the terminated one numbered 21, clears it.
  EXPECT_TRUE(ack_session(*manager, "live", 21));
  // Assigning an empty subscription ends the earlier one, so the clearing of "later" is not
  // reported.
  subscription = SessionRemovedSubscription();
  manager->insert_session(session_with_events("later", 1, true));
  EXPECT_TRUE(ack_session(*manager, "later", 1));
  EXPECT_EQ(removed, (std::vector<std::string>{"ended", "live"}));  // unsubscribed
}

TEST(WriteConnectStatus, ReplacesTheFileThroughATemporaryBesideIt) {
  test_support::TempDir dir;
  struct Case {
    std::string name;
    std::string temporary;
  };
  // The temporary takes the file's name with its extension replaced by .tmp, or with .tmp added
  // when there is none; a leading dot is no extension. So status.json becomes status.tmp, status
  // becomes status.tmp, .status becomes .status.tmp, and state.tmp is its own temporary.
  const Case cases[] = {{"status.json", "status.tmp"},
                        {"status", "status.tmp"},
                        {".status", ".status.tmp"},
                        {"state.tmp", "state.tmp"}};
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    // A leftover temporary from an earlier failed write does not block this one.
    test_support::write_file(dir.path() + "/" + c.temporary, "leftover");
    // The write must overwrite the leftover temporary, then give the file exactly this text.
    write_connect_status(path, "reconnecting", "Dead");
    EXPECT_EQ(
        test_support::read_file(path),
        R"({"detail":"Dead","pid":)" + std::to_string(::getpid()) + R"(,"state":"reconnecting"})")
        << c.name;
    EXPECT_EQ(status_temporary_path(path), dir.path() + "/" + c.temporary);
    // The temporary is renamed over the file (for state.tmp, it is the file).
    if (c.temporary != c.name) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + c.temporary)) << c.name;
    }
    std::filesystem::remove(path);
  }
  test_support::LogCapture logs;
  // A missing directory makes the write fail; the failure is logged and not thrown. A nullopt path
  // writes nothing and logs nothing, so exactly one line is expected.
  write_connect_status(dir.path() + "/missing/status.json", "connected", "");
  write_connect_status(std::nullopt, "connected", "");  // no file: nothing
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("could not write the status file " + dir.path() + "/missing/status.json"),
            std::string::npos);
}

}  // namespace
}  // namespace radu::agent::tunnel
