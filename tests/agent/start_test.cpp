/*
 * Runs the session start task against a scripted fake adapter process and checks what it leaves
 * behind. Each case gives the fake a script of answers, or of requests it never answers, for the
 * ACP methods the start sends. run_start spawns the fake and wires its writer, child and output
 * into the session. It runs session_start_task to its end, then raises the stop signal and waits
 * until the adapter tasks have released the session. The test then compares the start's events
 * (flattened by summary), start_state, the steering flag, the agent session id and the captured
 * log lines.
 */
#include "agent/fake_adapter_fixture.hpp"
#include "agent/start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/adapter.hpp"
#include "agent/config.hpp"
#include "agent/session/events.hpp"
#include "agent/lifetime.hpp"
#include "rt/detached.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::eventually_async;
using test_support::LogCapture;
using test_support::make_runtime;
using test_support::TempDir;
using namespace std::chrono_literals;

using testing::fake_config;
using testing::FakeDir;
using testing::kFakeAdapter;

// The id is fixed because the log check expects it in the resume warning. Using the fake's
// directory as cwd lets the settings and the logged cwd be compared with dir.path(). retained(100)
// is far more than any case appends.
std::shared_ptr<Session> make_session(const std::string& cwd, const std::string& mode) {
  return testing::test_session(
      testing::SessionFields().id("sesn_start").cwd(cwd).mode(mode).retained(100));
}

// One line per event: its type and its stage, reason or error message.
std::vector<std::string> summary(Session& session) {
  std::vector<std::string> out;
  // A null cursor asks for every retained event; a session with nothing to replay gives an empty
  // summary rather than failing.
  auto replayed = replay_after(session, std::nullopt);
  if (!replayed) return out;
  for (auto& [seq, e] : *replayed) {
    std::string line = e.value("type", "");
    // get<std::string> throws if a stage or reason is not text, so a mistyped event aborts the
    // case instead of comparing quietly.
    if (e.contains("stage")) line += " " + e["stage"].get<std::string>();
    if (e.contains("reason")) line += " " + e["reason"].get<std::string>();
    // The comparison is with the whole line, so the message is added only to an error event that
    // had neither stage nor reason. For example {"type":"session.error","error":{"message":"m"}}
    // becomes "session.error m".
    if (line == "session.error") line += " " + e["error"]["message"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// Reads through a pointer to the caller's FakeDir and polls until the fake has recorded at least
// one session/new request.
asio::awaitable<void> end_later(std::shared_ptr<Session> session, const FakeDir* dir) {
  co_await eventually_async([dir] { return !dir->received("session/new").empty(); });
  // The reason "idle_timeout" is what the "ended during the start" case expects as its terminating
  // event.
  end_session(*session, std::string("idle_timeout"));
}

// Starts the fake in `dir` for `session`, runs the start task to its end,
// then stops the adapter and waits for its tasks.
asio::awaitable<void> run_start(std::shared_ptr<Session> session, const FakeDir& dir, json settings,
                                std::optional<std::string> resume, bool explicit_resume,
                                bool end_during_start, rt::Duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  // A failed spawn is recorded as a test failure, and the start is then not run, so that case's
  // later checks fail too.
  auto handles = spawn_adapter(ex, fake_config(), dir.path());
  EXPECT_TRUE(handles);
  if (!handles) co_return;
  // The session's ACP connection writes to the adapter's input. The adapter tasks below take the
  // child process and its output.
  session->acp = std::make_shared<AcpConnection>(std::move(handles->writer));
  start_adapter_tasks(session, std::move(handles->child), std::move(handles->output));
  // Ends the session once the fake holds a session/new it will not answer.
  if (end_during_start) rt::start_detached(ex, end_later(session, &dir), "end during the start");
  // request_deadline bounds how long the start waits for each request. The caller picks it per
  // case.
  auto start = session_start_task(session, std::move(settings), std::move(resume), explicit_resume,
                                  StartTiming{.request_deadline = deadline});
  co_await std::move(start);
  // Raising stop is what lets the adapter tasks finish; the wait below depends on it.
  session->stop.raise();
  // Then the adapter's tasks have let go: the test and this frame are the
  // only holders left.
  co_await eventually_async([&] { return session.use_count() == 2; });
}

// One row of the start table. start_state 1 marks a start the log reports as ok, and 2 marks a
// failed one that also logs a warning. agent_session_id is empty when no session id was ever
// received.
struct Case {
  const char* name;
  json methods;                       // the fake's script
  std::optional<std::string> resume;  // the id to resume
  bool explicit_resume;
  bool end_during_start;
  std::vector<std::string> events;  // the start's events
  int start_state;
  bool steering;
  std::string agent_session_id;
};

TEST(SessionStartTask, EndsAsTheAgentAnswers) {
  // Builds an initialize answer with protocol version 1 and the given _meta text parsed as JSON.
  const auto init = [](const char* meta) {
    return json{{"result", {{"protocolVersion", 1}, {"_meta", json::parse(meta)}}}};
  };
  // An error answer whose message "x" shows up in the failure text as "... failed: x".
  const json refused = json::parse(R"({"error":{"message":"x"}})");
  const std::string no_start = "session.error the local agent did not start: ";
  const std::string loading = "session.status_preparing loading";
  const std::string failed = "session.status_terminated start_failed";
  const std::vector<std::string> ready = {loading, "session.status_preparing ready"};
  // Steering counts as supported only when supported is the boolean true; "yes" and 1 leave it
  // false. A refused resume fails the start only when it was asked for explicitly. A restored
  // resume falls back to session/new and gets the fake's id. A sessionId that is missing or not a
  // string fails the start. A refused set_mode fails the start but keeps the id already received.
  // The unanswered initialize fails before any loading event.
  const Case cases[] = {
      {"steering true",
       {{"initialize", init(R"({"steering":{"supported":true}})")}},
       {},
       false,
       false,
       ready,
       1,
       true,
       "sess_fake"},
      {"steering \"yes\"",
       {{"initialize", init(R"({"steering":{"supported":"yes"}})")}},
       {},
       false,
       false,
       ready,
       1,
       false,
       "sess_fake"},
      {"steering 1",
       {{"initialize", init(R"({"steering":{"supported":1}})")}},
       {},
       false,
       false,
       ready,
       1,
       false,
       "sess_fake"},
      {"no _meta", json::object(), {}, false, false, ready, 1, false, "sess_fake"},
      {"initialize unanswered",
       {{"initialize", {{"never", true}}}},
       {},
       false,
       false,
       {no_start + "initialize failed: initialize timed out", failed},
       2,
       false,
       ""},
      {"resume accepted", json::object(), "sess_old", true, false, ready, 1, false, "sess_old"},
      {"explicit resume refused",
       {{"session/resume", refused}},
       "sess_old",
       true,
       false,
       {loading, no_start + "session/resume failed: x", failed},
       2,
       false,
       ""},
      {"restored resume refused",
       {{"session/resume", refused}},
       "sess_old",
       false,
       false,
       ready,
       1,
       false,
       "sess_fake"},
      {"sessionId missing",
       {{"session/new", {{"result", json::object()}}}},
       {},
       false,
       false,
       {loading, no_start + "session/new returned no sessionId", failed},
       2,
       false,
       ""},
      {"sessionId a number",
       {{"session/new", {{"result", {{"sessionId", 7}}}}}},
       {},
       false,
       false,
       {loading, no_start + "session/new returned no sessionId", failed},
       2,
       false,
       ""},
      {"set_mode refused",
       {{"session/set_mode", refused}},
       {},
       false,
       false,
       {loading, no_start + "session/set_mode failed: x", failed},
       2,
       false,
       "sess_fake"},
      {"ended during the start",
       {{"session/new", {{"never", true}}}},
       {},
       false,
       true,
       {loading, "session.status_terminated idle_timeout"},
       2,
       false,
       ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh runtime, fake directory, session and log capture, so no state or log
    // line carries over between cases.
    auto rt = make_runtime();
    FakeDir dir(json{{"methods", c.methods}});
    auto session = make_session(dir.path(), "plan");
    LogCapture logs;
    // These settings are sent as the session/new params, and as the session/resume params plus the
    // sessionId.
    const json settings{{"cwd", dir.path()}, {"mcpServers", json::array()}};
    // Only the unanswered initialize waits for its deadline.
    const rt::Duration deadline = c.end_during_start ? rt::Duration(60s) : rt::Duration(2s);
    // rt.run returns only after run_start has finished, including its wait for the adapter tasks,
    // so the checks below read a settled session.
    rt.run(run_start(session, dir, settings, c.resume, c.explicit_resume, c.end_during_start,
                     deadline));

    std::vector<std::string> events = summary(*session);
    // The stopped adapter may add its own end after the start's events.
    if (events.size() > c.events.size()) events.resize(c.events.size());
    EXPECT_EQ(events, c.events) << c.name;
    // start_state holds 1 or 2 here, matching the table's column.
    EXPECT_EQ(session->start_state.value(), c.start_state) << c.name;
    EXPECT_EQ(session->steering_supported.load(), c.steering) << c.name;
    EXPECT_EQ(session->agent_session_id(), c.agent_session_id) << c.name;

    // Every start logs "session start" with `ok`; a failed one also warns.
    int start_lines = 0, failed_lines = 0;
    for (const std::string& line : logs.lines()) {
      // Each captured line is a JSON record; its message, ok, cwd and elapsed_ms sit under
      // "fields".
      const json l = json::parse(line);
      const std::string message = l["fields"]["message"].get<std::string>();
      if (message == "session start") {
        ++start_lines;
        EXPECT_EQ(l["level"], "INFO");
        EXPECT_EQ(l["target"], "tandor_radu::agent");
        // ok must be true exactly when the case expects start_state 1.
        EXPECT_EQ(l["fields"]["ok"], c.start_state == 1) << c.name;
        EXPECT_EQ(l["fields"]["cwd"], dir.path());
        EXPECT_TRUE(l["fields"]["elapsed_ms"].is_number_integer());
      }
      if (message.starts_with("session start failed: ")) {
        ++failed_lines;
        EXPECT_EQ(l["level"], "WARN");
        EXPECT_EQ(l["fields"]["cwd"], dir.path());
      }
    }
    EXPECT_EQ(start_lines, 1) << c.name;
    // A successful start must not log the failure warning at all, and a failed one must log it
    // once.
    EXPECT_EQ(failed_lines, c.start_state == 2 ? 1 : 0) << c.name;
  }
}

TEST(SessionStartTask, SendsItsRequestsWithTheirParams) {
  auto rt = make_runtime();
  // The fake refuses session/resume with "gone". Because the resume is not explicit, the start
  // goes on to session/new and then session/set_mode.
  FakeDir dir(json{{"methods", {{"session/resume", {{"error", {{"message", "gone"}}}}}}}});
  // "acceptEdits" is the mode that must come back as set_mode's modeId.
  auto session = make_session(dir.path(), "acceptEdits");
  LogCapture logs;
  const json settings{{"cwd", dir.path()}, {"mcpServers", json::array()}};
  // The resume id is "sess_old", explicit_resume is false, and no early end is requested.
  rt.run(run_start(session, dir, settings, std::string("sess_old"), false, false, 5s));

  const auto init = dir.received("initialize");
  ASSERT_EQ(init.size(), 1u);
  // Keys are sorted in nlohmann's default object type, so the dumped text has one fixed order and
  // a string comparison is exact.
  EXPECT_EQ(init[0]["params"].dump(),
            R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
            R"("terminal":false},"protocolVersion":1})");
  const auto resume = dir.received("session/resume");
  ASSERT_EQ(resume.size(), 1u);
  json with_id = settings;
  with_id["sessionId"] = "sess_old";
  EXPECT_EQ(resume[0]["params"], with_id);
  const auto created = dir.received("session/new");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["params"], settings);
  const auto mode = dir.received("session/set_mode");
  ASSERT_EQ(mode.size(), 1u);
  // The sessionId here is the id the fake returned from session/new, not the refused "sess_old".
  EXPECT_EQ(mode[0]["params"].dump(), R"({"modeId":"acceptEdits","sessionId":"sess_fake"})");

  int warned = 0;
  for (const std::string& line : logs.lines()) {
    const json l = json::parse(line);
    if (l["fields"]["message"] ==
        "session/resume failed, starting a new Claude Code session: gone") {
      ++warned;
      // The warning names the session by its own id, not by the agent's.
      EXPECT_EQ(l["fields"]["session"], "sesn_start");
      EXPECT_EQ(l["level"], "WARN");
    }
  }
  EXPECT_EQ(warned, 1);
}

}  // namespace
}  // namespace radu::agent
