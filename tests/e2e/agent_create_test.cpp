// Session creation through `agent serve` and the fake adapter
// (tests/fakes/fake_acp.mjs): the new session's view and its stage events,
// the ways a start ends as the agent answers, the creation's refusals (caps
// before the working directory, a creation held in the read probe counted,
// bypass, a runtime that went away), and SIGTERM with sessions held.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <thread>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_harness.hpp"
#include "support/h2_frames.hpp"

namespace radu::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One line per event: its type and its stage, reason or error message.
std::vector<std::string> summary(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) {
    std::string line = e.value("type", "");
    if (e.contains("stage")) line += " " + e["stage"].get<std::string>();
    if (e.contains("reason")) line += " " + e["reason"].get<std::string>();
    if (line == "session.error") line += " " + e["error"].value("message", "");
    out.push_back(line);
  }
  return out;
}

// Whether a start has come to its end in these events: ready, or the
// session ended.
bool start_settled(const std::vector<json>& events) {
  for (const json& e : events) {
    if (e.value("stage", "") == "ready") return true;
    if (e.value("type", "") == "session.status_terminated") return true;
    if (e.value("type", "") == "session.status_idle") return true;
  }
  return false;
}

// The session's events once its start has settled (generous wait).
std::vector<json> settled_events(const Served& served, const std::string& id) {
  std::vector<json> events;
  eventually(
      [&] {
        events = served.events(id);
        return start_settled(events);
      },
      60s);
  return events;
}

const std::string kLaunching = "session.status_preparing launching";
const std::string kLoading = "session.status_preparing loading";
const std::string kReady = "session.status_preparing ready";
const std::string kNoStart = "session.error the local agent did not start: ";
const std::string kStartFailed = "session.status_terminated start_failed";

TEST(AgentCreate, AFreshSessionAnswersItsViewThenStartsToReady) {
  AgentHome home;
  Served served(home.serve_args(), home.env());
  ASSERT_NE(served.port(), 0) << served.log();
  const std::string dir = home.session_dir("fresh");
  // The cwd as written reaches the session canonical.
  ::symlink(dir.c_str(), (home.work() + "/link").c_str());
  const Reply r = served.create({{"cwd", home.work() + "/./link/"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const json view = r.value();
  EXPECT_EQ(view["status"], "idle");
  EXPECT_EQ(view["type"], "session");
  EXPECT_EQ(view["cwd"], dir);
  EXPECT_EQ(view["permission_mode"], "default");
  const std::string id = view.value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("sesn_[0-9a-f]{20}"))) << id;
  EXPECT_EQ(id.size(), 25u);
  EXPECT_TRUE(std::regex_match(view.value("created_at", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << view["created_at"];

  const std::vector<json> events = settled_events(served, id);
  EXPECT_EQ(summary(events), (std::vector<std::string>{kLaunching, kLoading, kReady}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["cursor"], "1");
  // The view is still "idle": stage events do not change the status.
  EXPECT_EQ(http(served.port(), "GET", "/v1/sessions/" + id).value()["status"], "idle");
  const std::vector<json> lines = served.log_lines("session start");
  ASSERT_EQ(lines.size(), 1u) << served.log();
  EXPECT_EQ(lines[0]["fields"]["ok"], true);
  EXPECT_EQ(lines[0]["fields"]["cwd"], dir);
}

TEST(AgentCreate, TheStartEndsAsTheAgentAnswers) {
  AgentHome home;
  // Only the unanswered initialize waits for this deadline.
  EnvChanges env = home.env();
  env["TANDOR_RADU_TEST_AGENT_START_DEADLINE_MS"] = "10000";
  Served served(home.serve_args(), env);
  ASSERT_NE(served.port(), 0) << served.log();

  const auto init = [](const char* meta) {
    return json{{"result", {{"protocolVersion", 1}, {"_meta", json::parse(meta)}}}};
  };
  const json refused = json::parse(R"({"error":{"message":"x"}})");
  // A turn that keeps running, so that a second message needs steering.
  const json prompt_runs = {{"never", true}};
  struct Case {
    const char* name;
    json methods;
    std::optional<std::string> resume;
    std::vector<std::string> events;    // after "launching"
    std::optional<int> second_message;  // the status of two messages at once
  };
  const std::vector<std::string> ready = {kLoading, kReady};
  const std::vector<Case> cases = {
      {"steering-true",
       {{"initialize", init(R"({"steering":{"supported":true}})")},
        {"session/prompt", prompt_runs}},
       {},
       ready,
       200},
      {"steering-yes",
       {{"initialize", init(R"({"steering":{"supported":"yes"}})")},
        {"session/prompt", prompt_runs}},
       {},
       ready,
       409},
      {"steering-1",
       {{"initialize", init(R"({"steering":{"supported":1}})")}, {"session/prompt", prompt_runs}},
       {},
       ready,
       409},
      {"no-meta", {{"session/prompt", prompt_runs}}, {}, ready, 409},
      {"initialize-unanswered",
       {{"initialize", {{"never", true}}}},
       {},
       {kNoStart + "initialize failed: initialize timed out", kStartFailed},
       {}},
      {"explicit-resume-refused",
       {{"session/resume", refused}},
       "sess_old",
       {kLoading, kNoStart + "session/resume failed: x", kStartFailed},
       {}},
      {"sessionId-missing",
       {{"session/new", {{"result", json::object()}}}},
       {},
       {kLoading, kNoStart + "session/new returned no sessionId", kStartFailed},
       {}},
      {"sessionId-a-number",
       {{"session/new", {{"result", {{"sessionId", 7}}}}}},
       {},
       {kLoading, kNoStart + "session/new returned no sessionId", kStartFailed},
       {}},
      {"set_mode-refused",
       {{"session/set_mode", refused}},
       {},
       {kLoading, kNoStart + "session/set_mode failed: x", kStartFailed},
       {}},
      // The adapter goes while session/new waits: the session ends by the
      // adapter's exit, and the failed start adds no error of its own.
      {"ended-during-the-start",
       {{"session/new", {{"exit", 3}}}},
       {},
       {kLoading, "session.error the local agent process exited", "session.status_idle"},
       {}},
  };
  // Every session starts at once; each is then read to its end.
  std::vector<std::string> ids, dirs;
  for (const Case& c : cases) {
    dirs.push_back(home.session_dir(c.name, {{"methods", c.methods}}));
    json body = {{"cwd", dirs.back()}};
    if (c.resume) body["resume"] = *c.resume;
    const Reply r = served.create(body);
    EXPECT_EQ(r.status, 201) << c.name << r.body;
    ids.push_back(r.value().value("id", ""));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = {kLaunching};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(summary(settled_events(served, ids[i])), expected);

    if (c.second_message) {
      const json message = {{"type", "user.message"},
                            {"content", {{{"type", "text"}, {"text", "hi"}}}}};
      json first = message, second = message;
      first["id"] = "m1";
      second["id"] = "m2";
      const Reply r = served.post(ids[i], {first, second});
      EXPECT_EQ(r.status, *c.second_message) << r.body;
      if (r.status == 200) {
        EXPECT_EQ(r.value()["accepted"], json::parse(R"(["m1","m2"])"));
      } else {
        EXPECT_EQ(r.value()["error"]["message"], "the session is running a turn");
      }
    }
  }
  // Every start logs "session start" with `ok`; a failed one also warns
  // with the reason and the cwd.
  const std::vector<json> started = served.log_lines("session start");
  EXPECT_EQ(started.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const bool ok = c.events == ready;
    int found = 0;
    for (const json& line : started) {
      if (line["fields"]["cwd"] != dirs[i]) continue;
      ++found;
      EXPECT_EQ(line["level"], "INFO") << c.name;
      EXPECT_EQ(line["target"], "tandor_radu::agent") << c.name;
      EXPECT_EQ(line["fields"]["ok"], ok) << c.name;
      EXPECT_TRUE(line["fields"]["elapsed_ms"].is_number_integer()) << c.name;
    }
    EXPECT_EQ(found, 1) << c.name;
  }
  const auto warned = [&](const std::string& text, const std::string& dir) {
    for (const json& line : served.log_lines("session start failed: " + text))
      if (line["level"] == "WARN" && line["fields"]["cwd"] == dir) return true;
    return false;
  };
  EXPECT_TRUE(warned("initialize failed: initialize timed out", dirs[4])) << served.log();
  EXPECT_TRUE(warned("session/resume failed: x", dirs[5])) << served.log();
  EXPECT_TRUE(warned("session/set_mode failed: x", dirs[8])) << served.log();
  // The steering session's second message went to the running turn.
  EXPECT_TRUE(eventually([&] {
    return read_file(dirs[0] + "/received.jsonl").find("\"_session/steering\"") !=
           std::string::npos;
  }));
}

// The setup's environment with the read probe's deadline at `deadline_ms`;
// the probe of a directory that holds the file "hold-probe" waits while it
// is there.
EnvChanges probe_held(const AgentHome& home, const std::string& deadline_ms) {
  EnvChanges env = home.env();
  env["TANDOR_RADU_TEST_PROBE_HOLD_FILE"] = "hold-probe";
  env["TANDOR_RADU_TEST_PROBE_DEADLINE_MS"] = deadline_ms;
  return env;
}

TEST(AgentCreate, CapsComeFirstAndACreationHeldInTheProbeCounts) {
  AgentHome home;
  Served served(home.serve_args(), probe_held(home, "120000"));
  ASSERT_NE(served.port(), 0) << served.log();
  const std::string live_cap = "this machine already runs 16 live sessions (the cap)";

  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) {
    const Reply r = served.create({{"cwd", home.session_dir("s" + std::to_string(i))}});
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(r.value()["id"]);
  }
  // Every runtime script has handed over to node before the script goes.
  for (const std::string& id : ids) {
    ASSERT_EQ(summary(settled_events(served, id)),
              (std::vector<std::string>{kLaunching, kLoading, kReady}))
        << id;
  }

  // The runtime goes away: 502, a warning with the cwd, nothing left behind.
  const std::string gone = home.session_dir("gone");
  ASSERT_EQ(::rename(home.runtime().c_str(), (home.runtime() + ".away").c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    const Reply r = served.create({{"cwd", gone}});
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.value()["error"]["type"], "api_error");
    EXPECT_EQ(r.value()["error"]["message"],
              "could not start the adapter: No such file or directory (os error 2)");
  }
  ASSERT_EQ(::rename((home.runtime() + ".away").c_str(), home.runtime().c_str()), 0);
  const std::vector<json> warnings =
      served.log_lines("could not start the adapter: No such file or directory (os error 2)");
  ASSERT_EQ(warnings.size(), 2u) << served.log();
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["fields"]["cwd"], gone);

  // The sixteenth creation is held in its read probe.
  const std::string held = home.session_dir("held");
  write_file(held + "/hold-probe", "");
  auto sixteenth = std::async(std::launch::async, [&] { return served.create({{"cwd", held}}); });
  // Once it holds its place, the next creation is refused by the cap, and
  // the cap is checked before the working directory.
  EXPECT_TRUE(eventually(
      [&] {
        const Reply r = served.create({{"cwd", "/no/such/directory"}});
        return r.status == 409 && r.value()["error"]["message"] == live_cap;
      },
      30s));
  const Reply next = served.create({{"cwd", home.session_dir("next")}});
  EXPECT_EQ(next.status, 409) << next.body;
  EXPECT_EQ(next.value()["error"]["type"], "conflict_error");
  EXPECT_EQ(next.value()["error"]["message"], live_cap);
  EXPECT_FALSE(std::filesystem::exists(home.work() + "/next/info.json"));

  // Released, it is made: the failed creations kept no place.
  std::filesystem::remove(held + "/hold-probe");
  const Reply made = sixteenth.get();
  EXPECT_EQ(made.status, 201) << made.body;
  const Reply after = served.create({{"cwd", "/no/such/directory"}});
  EXPECT_EQ(after.status, 409) << after.body;
  EXPECT_EQ(after.value()["error"]["message"], live_cap);
}

TEST(AgentCreate, AHeldDirectoryIsRefusedWithoutAnAdapter) {
  AgentHome home;
  Served served(home.serve_args(), probe_held(home, "200"));
  ASSERT_NE(served.port(), 0) << served.log();
  const std::string held = home.session_dir("held");
  write_file(held + "/hold-probe", "");
  const Reply r = served.create({{"cwd", held}});
  std::filesystem::remove(held + "/hold-probe");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.value()["error"]["type"], "permission_error");
  EXPECT_EQ(r.value()["error"]["message"],
            "macOS did not let tandor-radu read " + held +
                ": a background service needs permission for Documents, Desktop, Downloads "
                "and external volumes. Add " +
                real_path(RADU_BINARY) +
                " under System Settings \u2192 Privacy & Security \u2192 Full Disk Access, or "
                "move the directory elsewhere, then start the session again.");
  EXPECT_FALSE(std::filesystem::exists(held + "/info.json"));
}

TEST(AgentCreate, BypassIsRefusedWithoutAnAdapterUnlessAllowed) {
  AgentHome home;
  const std::string dir = home.session_dir("bypass");
  const json body = {{"cwd", dir}, {"permission_mode", "bypassPermissions"}};
  {
    Served served(home.serve_args(), home.env());
    ASSERT_NE(served.port(), 0) << served.log();
    const Reply r = served.create(body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.value()["error"]["type"], "invalid_request_error");
    EXPECT_EQ(r.value()["error"]["message"],
              "this machine does not allow bypassPermissions (started with --allow-bypass false)");
    EXPECT_FALSE(std::filesystem::exists(dir + "/info.json"));
  }
  Served served(home.serve_args({"--allow-bypass", "true"}), home.env());
  ASSERT_NE(served.port(), 0) << served.log();
  const Reply r = served.create(body);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.value()["permission_mode"], "bypassPermissions");
}

TEST(AgentCreate, SigtermStopsEveryAdapterAndItsGroupThenEndsBySigterm) {
  AgentHome home;
  Served served(home.serve_args(), home.env());
  ASSERT_NE(served.port(), 0) << served.log();
  // Each fake outlives the end of its stdin and leaves a grandchild in its
  // group that ignores SIGTERM; the second ignores SIGTERM itself.
  std::vector<std::string> dirs = {
      home.session_dir("one", {{"grandchild", true}, {"exit_on_stdin_end", false}}),
      home.session_dir(
          "two", {{"grandchild", true}, {"exit_on_stdin_end", false}, {"ignore_sigterm", true}})};
  std::vector<pid_t> groups;
  for (const std::string& dir : dirs) {
    const Reply r = served.create({{"cwd", dir}});
    ASSERT_EQ(r.status, 201) << r.body;
    const std::vector<json> events = settled_events(served, r.value()["id"]);
    ASSERT_EQ(summary(events), (std::vector<std::string>{kLaunching, kLoading, kReady}));
    const json info = json::parse(read_file(dir + "/info.json"));
    ASSERT_TRUE(info.contains("grandchild")) << info;
    EXPECT_EQ(info["pgid"], info["pid"]);  // the adapter leads its group
    groups.push_back(info["pgid"].get<pid_t>());
    EXPECT_EQ(live_members(groups.back()).size(), 2u);
  }
  ASSERT_EQ(::kill(served.pid(), SIGTERM), 0);
  const int status = served.wait();
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
  for (pid_t group : groups) {
    EXPECT_TRUE(eventually([&] { return live_members(group).empty(); }, 10s)) << group;
    // What a failing service left behind goes with the test.
    if (!live_members(group).empty()) ::kill(-group, SIGKILL);
  }
}

// The live processes whose working directory is `dir`.
std::vector<pid_t> processes_in(const std::string& dir) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", ec) != dir || ec) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

// Creations whose clients reset their streams at every moment of their
// course, 24 on each of 12 HTTP/2 connections at once: afterwards the only
// live sessions are those whose answers the service wrote (their ids read
// from every byte it sent), so the cap of 16 still has room for as many
// more as they leave.
TEST(AgentCreate, ResetCreationsLeaveNoSessionNobodyWasToldOf) {
  namespace h2 = test_support::h2;
  AgentHome home;
  Served served(home.serve_args(), small_quarantine(home.env()));
  ASSERT_NE(served.port(), 0) << served.log();
  const std::string dir = home.session_dir("reset");
  const std::string body = json{{"cwd", dir}}.dump();

  std::vector<std::string> received(12);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < received.size(); ++c) {
    clients.emplace_back([&, c] {
      const int fd = connect_loopback(served.port());
      if (fd < 0) return;
      const auto take = [&] {
        char chunk[65536];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
          received[c].append(chunk, static_cast<std::size_t>(n));
      };
      send_all(fd, h2::opening());
      for (std::uint32_t i = 0; i < 24; ++i) {
        const std::uint32_t stream = 2 * i + 1;
        send_all(fd, h2::request(stream, "POST", "/v1/sessions",
                                 {{"authorization", "Bearer tok"},
                                  {"content-length", std::to_string(body.size())}},
                                 /*body_follows=*/true) +
                         h2::frame(h2::kData, h2::kEndStream, stream, body));
        // From no pause at all to longer than a creation takes (0 to 46 ms),
        // staggered across the connections.
        std::this_thread::sleep_for(std::chrono::microseconds(((i + c) % 24) * 2000));
        send_all(fd, h2::reset(stream));
        take();
      }
      // The last answers the service writes, then the end.
      send_all(fd, h2::frame(h2::kGoaway, 0, 0, std::string(8, '\0')));
      std::this_thread::sleep_for(2s);
      take();
      ::close(fd);
    });
  }
  for (std::thread& t : clients) t.join();

  std::set<std::string> told;
  for (const std::string& bytes : received) {
    for (const h2::Frame& frame : h2::frames(bytes)) {
      if (frame.type != h2::kData) continue;
      const json view = json::parse(frame.payload, nullptr, false);
      if (view.is_object() && view.contains("id")) told.insert(view["id"].get<std::string>());
    }
  }
  RecordProperty("told", static_cast<int>(told.size()));
  std::cout
      << told.size() << " of 288 creations were answered before their reset, "
      << served.log_lines("a created session was ended: its answer did not reach the client").size()
      << " sessions made ended for want of their answer\n";
  // Only the adapters of the sessions told of are left running.
  EXPECT_TRUE(eventually([&] { return processes_in(dir).size() == told.size(); }, 60s))
      << processes_in(dir).size() << " adapters for " << told.size() << " sessions told of";
  // No unknown session holds a place: the cap takes as many more as these
  // leave room for, then refuses.
  int made = 0;
  for (; made <= 16; ++made) {
    const Reply r = served.create({{"cwd", home.session_dir("after" + std::to_string(made))}});
    if (r.status != 201) {
      EXPECT_EQ(r.status, 409) << r.body;
      break;
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(made), 16 - told.size());
}

}  // namespace
}  // namespace radu::e2e
