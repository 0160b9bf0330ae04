/*
 * Tests the tunnel dial code in three groups: the pure helpers (backoff pause, pause text, the
 * debug form of an end, the status temporary path), then dial_loop run as a task against a fake
 * platform, then prepare_tunnel's setup checks. Each loop test scripts the fake with JSON refuse,
 * plan and accept commands, starts a RunningLoop, and judges the run by three things: the loop's
 * outcome, the status file, and the "tunnel ended (...); redialling in ..." warnings captured from
 * the log. The redials helper parses those warnings back into end text and pause, so the pause
 * checks also depend on pause_text's format.
 */
#include "agent/tunnel/dial.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/fake_adapter_fixture.hpp"
#include "agent/tunnel_fixture.hpp"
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
using test_support::read_file;
using test_support::write_file;

// Expected error text and status detail when a connection closes with code 4001, whether that
// happens before or after ready.
const std::string kRevokedByOwner =
    "the device credential was revoked (the owner disconnected this device); run `tandor agent "
    "connect` again to pair it anew";
// Expected error text and status detail once three connections in a row end with close code 4000.
const std::string kReplaced =
    "another tandor-radu connected with this device credential 3 times in a row; stop the other "
    "one (`tandor agent connect status` shows which) and start this one again";

// A time whose sub-millisecond part is `sub_ms` nanoseconds.
std::chrono::system_clock::time_point at(std::int64_t sub_ms) {
  // The base count ends on a whole millisecond, so the sum's sub-millisecond part is exactly
  // sub_ms for any sub_ms from 0 to 999'999.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(1'765'000'000'123'000'000LL + sub_ms)));
}

// For each failure count the expected pause range is [d/2, d], picked by the clock's
// sub-millisecond part.
TEST(BackoffPause, DoublesFromHalfTheBaseUpToTheCapWithJitter) {
  const TunnelTiming timing;  // base 1 s, cap 60 s
  for (std::uint32_t failures = 0; failures <= 40; ++failures) {
    SCOPED_TRACE(failures);
    // d doubles as 1, 2, 4, 8, 16, 32 s; at 6 failures 64 s would pass the 60 s cap, so it stays
    // 60 s from then on.
    const rt::Duration d =
        failures >= 6 ? rt::Duration(60s) : rt::Duration(std::chrono::seconds(1LL << failures));
    // The lowest clock reading gives half of d, the highest all but a hair.
    EXPECT_EQ(backoff_pause(failures, at(0), 0s, timing), d / 2);
    // The highest reading lands within d/100'000 of d; for d = 1 s that is at least 999.99 ms.
    const rt::Duration top = backoff_pause(failures, at(999'999), 0s, timing);
    EXPECT_LE(top, d);
    EXPECT_GE(top, d - d / 100'000);
    // The floor of a replaced end: at least 30 s.
    EXPECT_GE(backoff_pause(failures, at(0), 30s, timing), 30s);
  }
  // A failure count far past the cap still gives the capped range, so the lowest reading yields 60
  // s / 2 = 30 s.
  EXPECT_EQ(backoff_pause(std::numeric_limits<std::uint32_t>::max(), at(0), 0s, timing), 30s);
  // With no failures d is 1 s and the lowest reading gives 500 ms, which the 30 s floor lifts to
  // 30 s.
  EXPECT_EQ(backoff_pause(0, at(0), 30s, timing), 30s);
  // A clock before the epoch counts as the lowest reading.
  EXPECT_EQ(
      backoff_pause(0, std::chrono::system_clock::time_point(-std::chrono::milliseconds(1) - 7ns),
                    0s, timing),
      500ms);
}

// Pauses of one second or more print in seconds and shorter ones in milliseconds. Trailing zeros
// are dropped but nanosecond digits are kept, so 1 ns prints as "0.000001ms" and 30 s plus 1 ns as
// "30.000000001s".
TEST(PauseText, SecondsFromOneSecondUpElseMilliseconds) {
  const std::vector<std::pair<rt::Duration, std::string>> cases = {
      {1500ms, "1.5s"},
      {std::chrono::nanoseconds(750'123'000), "750.123ms"},
      {1s, "1s"},
      {60s, "60s"},
      {std::chrono::nanoseconds(999'999'999), "999.999999ms"},
      {std::chrono::nanoseconds(30'000'000'001), "30.000000001s"},
      {500ms, "500ms"},
      {0ns, "0ms"},
      {std::chrono::nanoseconds(1), "0.000001ms"},
  };
  for (const auto& [pause, text] : cases) EXPECT_EQ(pause_text(pause), text);
}

TEST(DebugForm, EndsAsTheLogAndTheStatusFileWriteThem) {
  const std::vector<std::pair<TunnelEnd, std::string>> cases = {
      {Closed{1001}, "Closed(Some(1001))"},
      {Closed{4000}, "Closed(Some(4000))"},
      {Closed{std::nullopt}, "Closed(None)"},
      {UpgradeRejected{403}, "UpgradeRejected(403)"},
      {Dead{}, "Dead"},
      {Io{"no ready from the server"}, R"(Io("no ready from the server"))"},
      {Io{"say \"hi\" \\ now"}, R"(Io("say \"hi\" \\ now"))"},
      {Io{"a\nb\tc\rd"}, R"(Io("a\nb\tc\rd"))"},
      {Io{std::string("x\x01y\x7f", 4)}, R"(Io("x\u{1}y\u{7f}"))"},
      {Io{"é"}, R"(Io("é"))"},
  };
  for (const auto& [end, text] : cases) EXPECT_EQ(debug_form(end), text);
}

// Only a dot inside the file name counts as an extension; a directory's dot does not. A
// leading-dot name gets .tmp appended, and a .tmp name maps to itself.
TEST(StatusTemporaryPath, TheExtensionReplacedByTmp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/status.json", "/d/status.tmp"},
      {"/d/status", "/d/status.tmp"},
      {"/d/.status", "/d/.status.tmp"},
      {"/d/state.tmp", "/d/state.tmp"},
      {"/a.b/status", "/a.b/status.tmp"},
      {"status.json", "status.tmp"},
      {"s.x.json", "s.x.tmp"},
  };
  for (const auto& [path, temporary] : cases) EXPECT_EQ(status_temporary_path(path), temporary);
}

// ---- The loop against the fake platform -----------------------------------------------

TunnelTiming short_timing() {
  // Shrinks every wait so each loop test ends well inside the outcome limit. With base 20 ms and
  // cap 400 ms the doubling runs 20, 40, 80, 160, 320 ms and then stays at 400 ms.
  TunnelTiming timing = testing::quiet_timing(400ms);
  timing.backoff_base = 20ms;
  timing.backoff_cap = 400ms;
  // The floor for the pause after a replaced end; ThreeReplacedEndsInARowStopTheLoop checks each
  // such pause against it.
  timing.replaced_wait = 150ms;
  return timing;
}

// The dial loop against the fake platform.
class RunningLoop : public testing::RunningTask<Status> {
 public:
  // Runs dial_loop as a RunningTask with a session manager rooted at "/w" and credential "cred-1".
  // The setup and timing are captured by value, so the task owns its own copies.
  RunningLoop(const std::string& url, std::optional<std::string> status_file,
              TunnelTiming timing = short_timing())
      : RunningTask([setup = TunnelSetup{SessionManager::create(config_with_dir("/w")),
                                         Endpoint{url, "cred-1"}, std::move(status_file)},
                     timing] { return dial_loop(setup, timing); }) {}

  // Waits up to limit for the loop to end; callers treat an empty result as a loop that never
  // finished.
  std::optional<Status> outcome(std::chrono::milliseconds limit = 30s) {
    return RunningTask::outcome(limit);
  }

 private:
  static AgentConfig config_with_dir(const std::string& dir) {
    AgentConfig config;
    config.dirs = {dir};
    return config;
  }
};

std::string status_text(const std::string& state, const std::string& detail) {
  // The expected status file content. nlohmann::json keeps object keys sorted, so dump writes
  // detail, pid, state in that order, and the pid is this test process's own.
  return json{{"detail", detail}, {"pid", ::getpid()}, {"state", state}}.dump();
}

// The "tunnel ended (<end>); redialling in <pause>" warnings: (end, pause).
std::vector<std::pair<std::string, rt::Duration>> redials(const test_support::LogCapture& logs) {
  // Lines that are not JSON are skipped, and so are messages not starting with the head.
  std::vector<std::pair<std::string, rt::Duration>> out;
  const std::string head = "tunnel ended (";
  for (const auto& line : logs.lines()) {
    auto parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded()) continue;
    const std::string message = parsed["fields"].value("message", "");
    if (message.rfind(head, 0) != 0) continue;
    // The last separator is used so an end whose text holds ")" still splits correctly; 17 is the
    // length of "); redialling in ".
    const std::size_t close = message.rfind("); redialling in ");
    const std::string end = message.substr(head.size(), close - head.size());
    std::string pause = message.substr(close + 17);
    // The pause text ends in "ms" or "s"; that suffix is cut off and the rest parsed, so "1.5s"
    // gives 1.5 s and "750.123ms" gives 0.750123 s.
    const bool ms = pause.ends_with("ms");
    pause.resize(pause.size() - (ms ? 2 : 1));
    const double value = std::stod(pause);
    out.emplace_back(end, std::chrono::duration_cast<rt::Duration>(
                              std::chrono::duration<double>(ms ? value / 1000 : value)));
  }
  return out;
}

// Counts the fake's reported events whose "event" field equals kind.
std::size_t count_events(const FakePlatform& platform, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& e : platform.events())
    if (e.value("event", "") == kind) ++n;
  return n;
}

// A one-connection plan whose only step closes the socket with code.
json close_with(int code) { return {{"then", {{{"cmd", "close"}, {"code", code}}}}}; }

// The loop ended with an error of `kind` showing `message`, and the status
// file holds `state` with the same message.
void expect_loop_failed(RunningLoop& loop, ErrorKind kind, const std::string& message,
                        const std::string& status, const std::string& state) {
  // A present outcome means the loop ended in time, and a false one holds an error.
  auto outcome = loop.outcome();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), kind);
  EXPECT_EQ(outcome->error().render(), message);
  EXPECT_EQ(read_file(status), status_text(state, message));
}

TEST(DialLoop, ARefusalWith403RevokesAndRecordsIt) {
  FakePlatform platform;
  test_support::TempDir dir;
  const std::string status = dir.path() + "/status.json";
  // Every upgrade is refused with 403 until told otherwise.
  ASSERT_TRUE(platform.command({{"cmd", "refuse"}, {"status", 403}}));
  RunningLoop loop(platform.url(), status);
  const std::string message =
      "the device credential was revoked or the platform no longer knows this device (HTTP 403 at "
      "the upgrade); run `tandor agent connect` again to pair it anew";
  ASSERT_NO_FATAL_FAILURE(expect_loop_failed(loop, ErrorKind::Revoked, message, status, "revoked"));
  // The fake reports what it saw through a pipe of its own, which may come
  // in after the refusal reached the loop; the loop has ended, so no later
  // dial can add to the count.
  EXPECT_TRUE(test_support::eventually([&] { return count_events(platform, "upgrade") >= 1; }));
  // Exactly one upgrade: a 403 ends the loop without any redial.
  EXPECT_EQ(count_events(platform, "upgrade"), 1u);
}

TEST(DialLoop, OtherRefusalsRedialAndA4001CloseRevokesBeforeOrAfterReady) {
  // The 4001 close must revoke both when sent after the ready message and when sent before it.
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "after ready" : "before ready");
    FakePlatform platform;
    test_support::TempDir dir;
    const std::string status = dir.path() + "/status.json";
    test_support::LogCapture logs;
    // The loop starts against 402 refusals, then switches to 500 once a refusal is seen, and
    // finally to an accepted connection planned to close with 4001.
    ASSERT_TRUE(platform.command({{"cmd", "refuse"}, {"status", 402}}));
    RunningLoop loop(platform.url(), status);
    ASSERT_TRUE(platform.wait_for([](const json& e) { return e["event"] == "refused"; }));
    ASSERT_TRUE(platform.command({{"cmd", "refuse"}, {"status", 500}}));
    ASSERT_TRUE(platform.wait_for(
        [](const json& e) { return e["event"] == "refused" && e["status"] == 500; }));
    json plan = close_with(4001);
    plan["ready"] = ready;
    ASSERT_TRUE(platform.command({{"cmd", "plan"}, {"connections", {plan}}}));
    ASSERT_TRUE(platform.command({{"cmd", "accept"}}));
    ASSERT_NO_FATAL_FAILURE(
        expect_loop_failed(loop, ErrorKind::Revoked, kRevokedByOwner, status, "revoked"));
    const auto ends = redials(logs);
    // The first redial comes from the 402 refusal and the last before the revocation from a 500.
    ASSERT_GE(ends.size(), 2u);
    EXPECT_EQ(ends[0].first, "UpgradeRejected(402)");
    EXPECT_EQ(ends.back().first, "UpgradeRejected(500)");
  }
}

TEST(DialLoop, ThreeReplacedEndsInARowStopTheLoop) {
  FakePlatform platform;
  test_support::TempDir dir;
  const std::string status = dir.path() + "/status.json";
  test_support::LogCapture logs;
  // Three planned connections, each closed with 4000.
  ASSERT_TRUE(platform.command(
      {{"cmd", "plan"}, {"connections", {close_with(4000), close_with(4000), close_with(4000)}}}));
  const TunnelTiming timing = short_timing();
  RunningLoop loop(platform.url(), status, timing);
  ASSERT_NO_FATAL_FAILURE(
      expect_loop_failed(loop, ErrorKind::Ordinary, kReplaced, status, "replaced"));
  const auto ends = redials(logs);
  // Only two redials are logged, because the third replaced end stops the loop instead of pausing.
  ASSERT_EQ(ends.size(), 2u);
  for (const auto& [end, pause] : ends) {
    EXPECT_EQ(end, "Closed(Some(4000))");
    // Even though the backoff is tens of milliseconds here, each replaced end's pause is raised to
    // at least replaced_wait.
    EXPECT_GE(pause, timing.replaced_wait);
  }
}

// The count of replaced ends starts over after any other end.
TEST(DialLoop, ReplacedEndsWithAnotherEndBetweenGoOn) {
  FakePlatform platform;
  test_support::LogCapture logs;
  const json quiet = {{"then", json::array()}};  // nothing more: the silence limit ends it
  // The Dead end from the quiet connection resets the replaced count, so four 4000 closes never
  // reach three in a row, and the final 4001 ends the loop.
  ASSERT_TRUE(platform.command({{"cmd", "plan"},
                                {"connections",
                                 {close_with(4000), close_with(4000), quiet, close_with(4000),
                                  close_with(4000), close_with(4001)}}}));
  // No status file is given, so this run checks only the outcome and the logs.
  RunningLoop loop(platform.url(), std::nullopt);
  auto outcome = loop.outcome();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), ErrorKind::Revoked);
  std::vector<std::string> ends;
  for (const auto& [end, pause] : redials(logs)) ends.push_back(end);
  EXPECT_EQ(ends, (std::vector<std::string>{"Closed(Some(4000))", "Closed(Some(4000))", "Dead",
                                            "Closed(Some(4000))", "Closed(Some(4000))"}));
}

// Failed dials lengthen the pause; an end after ready starts it over.
TEST(DialLoop, AnEndAfterReadyResetsTheBackoff) {
  FakePlatform platform;
  test_support::TempDir dir;
  const std::string status = dir.path() + "/status.json";
  test_support::LogCapture logs;
  const TunnelTiming timing = short_timing();
  ASSERT_TRUE(platform.command({{"cmd", "refuse"}, {"status", 503}}));
  RunningLoop loop(platform.url(), status, timing);
  // Waiting for three refusals lets the backoff grow before a connection is accepted.
  ASSERT_TRUE(test_support::eventually([&] { return count_events(platform, "refused") >= 3; }));
  ASSERT_TRUE(
      platform.command({{"cmd", "plan"}, {"connections", {close_with(1001), close_with(4001)}}}));
  ASSERT_TRUE(platform.command({{"cmd", "accept"}}));
  auto outcome = loop.outcome();
  ASSERT_TRUE(outcome);
  const auto ends = redials(logs);
  ASSERT_GE(ends.size(), 4u);
  // The second-to-last end is the final refusal; the last one is the 1001 close after ready.
  const auto& last_refusal = ends[ends.size() - 2];
  EXPECT_EQ(last_refusal.first, "UpgradeRejected(503)");
  EXPECT_GE(last_refusal.second, timing.backoff_base * 2);  // the third failure or later
  EXPECT_EQ(ends.back().first, "Closed(Some(1001))");
  EXPECT_GE(ends.back().second, timing.backoff_base / 2);
  // A pause in [base/2, base) is the range for zero failures, showing the count started over.
  EXPECT_LT(ends.back().second, timing.backoff_base);
  // Each pause lies in its doubling's range.
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
    // The i-th redial's range uses base·2^i, capped; for i = 2 that is 80 ms, so the pause lies in
    // [40, 80] ms.
    const rt::Duration d =
        std::min<rt::Duration>(timing.backoff_base * (1LL << i), timing.backoff_cap);
    EXPECT_GE(ends[i].second, d / 2) << i;
    EXPECT_LE(ends[i].second, d) << i;
  }
}

TEST(DialLoop, AStatusFileThatCannotBeWrittenWarnsOncePerChange) {
  FakePlatform platform;
  test_support::TempDir dir;
  // The parent directory does not exist, so every status write fails.
  const std::string status = dir.path() + "/missing/status.json";
  test_support::LogCapture logs;
  ASSERT_TRUE(platform.command({{"cmd", "refuse"}, {"status", 500}}));
  RunningLoop loop(platform.url(), status);
  ASSERT_TRUE(test_support::eventually([&] { return count_events(platform, "refused") >= 2; }));
  ASSERT_TRUE(platform.command({{"cmd", "plan"}, {"connections", {close_with(4001)}}}));
  ASSERT_TRUE(platform.command({{"cmd", "accept"}}));
  auto outcome = loop.outcome();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  std::size_t warnings = 0;
  for (const auto& line : logs.lines())
    if (line.find("could not write the status file " + status) != std::string::npos) ++warnings;
  // Every reconnecting state, the connected one and the revoked one.
  EXPECT_EQ(warnings, redials(logs).size() + 2);
  // Failed writes leave no directory behind: the loop does not create the missing parent.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}

// ---- Setup ---------------------------------------------------------------------------

TEST(PrepareTunnel, SetupFailuresInOrder) {
  test_support::TempDir dir;
  const std::string cred = dir.path() + "/c/cred";
  std::filesystem::create_directories(dir.path() + "/c");
  std::filesystem::create_directories(dir.path() + "/w");
  write_file(dir.path() + "/adapter.js", "");
  // Removes the old file first so each text starts from a new file created with mode 0600.
  auto write_cred = [&](const std::string& text) {
    std::filesystem::remove(cred);
    write_file(cred, text, 0600);
  };
  TunnelArgs args;
  args.socket_url = "wss://p.example/t";
  args.credential_file = cred;
  args.dirs = {DirEntry{dir.path() + "/w", std::nullopt}};
  args.adapter = dir.path() + "/adapter.js";
  args.adapter_runtime = "/bin/sh";
  args.status_file = dir.path() + "/status.json";

  // Surrounding spaces and the newline are trimmed, while the tab inside the token is kept.
  write_cred(" tok\ten \n");
  auto ok = prepare_tunnel(args);
  ASSERT_TRUE(ok) << ok.error().render();
  EXPECT_EQ(ok->endpoint.url, "wss://p.example/t");
  EXPECT_EQ(ok->endpoint.credential, "tok\ten");
  // The ledger root is the credential file's directory.
  EXPECT_EQ(ok->manager->config().ledger_root, dir.path() + "/c");
  EXPECT_EQ(ok->status_file, args.status_file);
  // Preparing does not write the status file; only the loop does.
  EXPECT_FALSE(std::filesystem::exists(*args.status_file));

  // A carriage return inside the token makes it an invalid header value.
  write_cred("to\rken");
  auto bad = prepare_tunnel(args);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "the credential is not a valid header value");

  write_cred("token");
  // A dir bound to an agent needs a CLI command, and adding one lets setup pass.
  args.dirs = {DirEntry{dir.path() + "/w", "reviewer"}};
  auto unbound = prepare_tunnel(args);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().render(),
            "--dir path=agent needs --tandor-cli (how to start the Tandor CLI for the MCP server)");
  args.command = CliCommand{"tandor", {"mcp"}};
  ASSERT_TRUE(prepare_tunnel(args));
}

}  // namespace
}  // namespace radu::agent::tunnel
