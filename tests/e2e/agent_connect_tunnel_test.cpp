// `agent connect` against the fake platform: requests answered through the
// tunnel (with the same bodies `agent serve` answers over HTTP), a session
// created through the tunnel with the fake adapter (tests/fakes/fake_acp.mjs)
// whose events follow its answer and resume after the last acknowledgement
// on a redial, the revoked end with exit status 77 (on standard output or in
// the log file), and SIGTERM or SIGINT stopping the adapters and then ending
// the command as the signal would.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_harness.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_platform.hpp"

namespace radu::e2e {
namespace {

using fakes::FakePlatform;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kRevokedByOwner =
    "the device credential was revoked (the owner disconnected this device); run `tandor agent "
    "connect` again to pair it anew";

// A machine for one `agent connect`: the setup of `agent serve` (its
// registered directory, whose subdirectories are the sessions' working
// directories, each with the fake adapter's script), a private credential
// file, the fake adapter run by node, and a status file path.
struct ConnectFixture : AgentHome {
  ConnectFixture() { write_file(path("cred"), "cred-1\n", 0600); }
  std::vector<std::string> args(const FakePlatform& platform) const {
    return {"agent",
            "connect",
            "--dir",
            work(),
            "--socket-url",
            platform.url(),
            "--credential-file",
            path("cred"),
            "--adapter",
            kFakeAdapter,
            "--adapter-runtime",
            "node",
            "--status-file",
            path("status.json")};
  }
  EnvChanges env() const {
    EnvChanges env = AgentHome::env();
    env["TANDOR_RADU_TEST_ROOT_CA"] = fakes::TestCa::instance().ca_pem_path();
    env["TANDOR_RADU_TEST_TUNNEL_TIMING_MS"] = "20000,60000,10000,20,200,100";
    return env;
  }
};

json request(json id, const std::string& method, const std::string& path,
             std::optional<json> body = std::nullopt) {
  json command = {{"cmd", "request"}, {"id", std::move(id)}, {"method", method}, {"path", path}};
  if (body) command["body"] = std::move(*body);
  return command;
}

// The text frames of connection `connection` (1 for the first), parsed.
std::vector<json> frames_on(const FakePlatform& platform, int connection) {
  std::vector<json> out;
  for (const auto& event : platform.events()) {
    if (event.value("event", "") != "text" || event.value("connection", 0) != connection) continue;
    json frame = json::parse(event.value("text", ""), nullptr, false);
    if (!frame.is_discarded()) out.push_back(std::move(frame));
  }
  return out;
}

// The answer to the request `id` among `frames`, and its index there.
std::optional<std::pair<std::size_t, json>> response_to(const std::vector<json>& frames,
                                                        const json& id) {
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].value("op", "") == "ma.response" && frames[i]["id"] == id)
      return std::make_pair(i, frames[i]);
  return std::nullopt;
}

// The cursors of `session`'s ma.events frames among `frames`, in order.
std::vector<std::string> cursors_of(const std::vector<json>& frames, const std::string& session) {
  std::vector<std::string> out;
  for (const auto& frame : frames)
    if (frame.value("op", "") == "ma.events" && frame.value("session", "") == session)
      for (const auto& item : frame["events"]) out.push_back(item["cursor"]);
  return out;
}

// The id of the session that the request "c" created on the first
// connection, once its three start stages have arrived there; "" when they
// did not come.
std::string created_with_its_stages(const FakePlatform& platform) {
  std::string id;
  const bool arrived = eventually(
      [&] {
        const auto frames = frames_on(platform, 1);
        auto created = response_to(frames, "c");
        if (!created) return false;
        id = created->second["body"].value("id", "");
        return cursors_of(frames, id).size() >= 3;
      },
      30s);
  return arrived ? id : "";
}

// Closes the platform's connections with the revoking code when a test
// leaves early, so that the `agent connect` it waits for ends.
struct RevokeOnExit {
  FakePlatform& platform;
  ~RevokeOnExit() {
    platform.command(
        {{"cmd", "plan"}, {"connections", {{{"then", {{{"cmd", "close"}, {"code", 4001}}}}}}}});
    platform.command({{"cmd", "close"}, {"code", 4001}});
  }
};

// Every failure the session API decides reaches the platform as the body
// `agent serve` answers over HTTP for the same call. (An unknown path is
// answered by the HTTP layer itself, with a body of its own.)
TEST(AgentConnectTunnel, FailuresAnswerTheSameBodiesAsOverHttp) {
  FakePlatform platform;
  ConnectFixture fixture;
  struct Call {
    std::string method;
    std::string path;
    std::optional<json> body;
  };
  const std::vector<Call> calls = {
      {"GET", "/v1/sessions/nope", std::nullopt},
      {"DELETE", "/v1/sessions/nope", std::nullopt},
      {"POST", "/v1/sessions", json::object()},
      {"POST", "/v1/sessions", json{{"cwd", "/nowhere"}}},
      {"POST", "/v1/sessions", json{{"cwd", fixture.work()}, {"permission_mode", "x"}}},
      {"POST", "/v1/sessions/nope/events", json{{"type", "user.message"}}},
      {"GET", "/v1/sessions/nope/events?after=x", std::nullopt},
  };
  json requests = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i)
    requests.push_back(request(static_cast<int>(i), calls[i].method, calls[i].path, calls[i].body));
  ASSERT_TRUE(platform.command({{"cmd", "plan"}, {"connections", {{{"then", requests}}}}}));
  auto running =
      std::async(std::launch::async, [&] { return run(fixture.args(platform), fixture.env()); });
  RevokeOnExit revoke{platform};
  Served served(fixture.serve_args());
  ASSERT_FALSE(served.address().empty());
  ASSERT_TRUE(eventually(
      [&] { return platform.frames_with_op("ma.response").size() == calls.size(); }, 20s));
  const std::vector<json> frames = frames_on(platform, 1);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    SCOPED_TRACE(c.method + " " + c.path);
    auto tunnelled = response_to(frames, json(static_cast<int>(i)));
    ASSERT_TRUE(tunnelled);
    const Answer answer = call(served, c.method, c.path, c.body);
    EXPECT_GE(answer.code(), 400);
    EXPECT_EQ(tunnelled->second["status"], answer.code());
    EXPECT_EQ(tunnelled->second["body"], answer.body);
    EXPECT_EQ(answer.body.is_object() ? answer.body.value("type", "") : "", "error");
  }
  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 4001}}));
  EXPECT_EQ(running.get().status, 77);
}

TEST(AgentConnectTunnel, AnswersRequestsAndEndsWithStatus77WhenRevoked) {
  FakePlatform platform;
  ConnectFixture fixture;
  const json plan = {
      {"then",
       {request("a", "GET", "/v1/sessions/nope"), request(7, "DELETE", "/v1/sessions/nope"),
        request(nullptr, "GET", "/v1/local-sessions?dir=/nowhere")}}};
  ASSERT_TRUE(platform.command({{"cmd", "plan"}, {"connections", {plan}}}));
  auto running =
      std::async(std::launch::async, [&] { return run(fixture.args(platform), fixture.env()); });
  RevokeOnExit revoke{platform};

  ASSERT_TRUE(eventually([&] { return platform.frames_with_op("ma.response").size() == 3; }, 20s));
  std::map<std::string, json> answers;
  for (const auto& frame : platform.frames_with_op("ma.response"))
    answers[frame["id"].dump()] = frame;
  EXPECT_EQ(answers["\"a\""],
            json::parse(R"({"body":{"error":{"message":"session nope not found",)"
                        R"("type":"not_found_error"},"type":"error"},"id":"a","op":"ma.response",)"
                        R"("status":404})"));
  EXPECT_EQ(answers["7"]["status"], 405);
  EXPECT_EQ(answers["7"]["body"]["error"]["message"], "method not allowed");
  ASSERT_EQ(answers.count("null"), 1u);
  EXPECT_EQ(answers["null"]["op"], "ma.response");
  auto connected = json::parse(read_file(fixture.path("status.json")));
  EXPECT_EQ(connected["state"], "connected");
  EXPECT_EQ(connected["detail"], "");

  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 4001}}));
  RunResult r = running.get();
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(r.out, json({{"error", kRevokedByOwner}, {"revoked", true}}).dump() + "\n");
  auto status = json::parse(read_file(fixture.path("status.json")));
  EXPECT_EQ(status["state"], "revoked");
  EXPECT_EQ(status["detail"], kRevokedByOwner);
}

// A session created through the tunnel: its answer, then its events in
// cursor order; after a redial its events resume after the last cursor the
// platform acknowledged; the revoked end stops its adapter too.
TEST(AgentConnectTunnel, ACreatedSessionStreamsItsEventsAndResumesAfterTheLastAck) {
  FakePlatform platform;
  ConnectFixture fixture;
  const std::string cwd = fixture.session_dir("s");
  ASSERT_TRUE(
      platform.command({{"cmd", "plan"},
                        {"connections",
                         {{{"then", {request("c", "POST", "/v1/sessions", json{{"cwd", cwd}})}}},
                          {{"then", json::array()}}}}}));
  auto running =
      std::async(std::launch::async, [&] { return run(fixture.args(platform), fixture.env()); });
  RevokeOnExit revoke{platform};

  // The creation is answered, then the stage events follow in order.
  const std::string id = created_with_its_stages(platform);
  ASSERT_FALSE(id.empty());
  {
    const auto frames = frames_on(platform, 1);
    const auto created = response_to(frames, "c");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->second["status"], 201);
    EXPECT_EQ(created->second["body"]["cwd"], cwd);
    for (std::size_t i = 0; i < created->first; ++i)
      EXPECT_NE(frames[i].value("session", ""), id) << "an ma.events frame before the answer";
    EXPECT_EQ(cursors_of(frames, id), (std::vector<std::string>{"1", "2", "3"}));
    const auto received = platform.events_received(id);
    EXPECT_TRUE(received.faults.empty()) << received.faults.front();
    std::vector<std::string> stages;
    for (const auto& frame : frames)
      if (frame.value("op", "") == "ma.events" && frame.value("session", "") == id)
        for (const auto& item : frame["events"]) stages.push_back(item["event"].value("stage", ""));
    EXPECT_EQ(stages, (std::vector<std::string>{"launching", "loading", "ready"}));
  }

  // Acknowledge 2, make sure it was read (a later request is answered), and
  // drop the connection: the next one resumes the session after 2.
  ASSERT_TRUE(platform.command({{"cmd", "ack"}, {"session", id}, {"cursor", "2"}}));
  ASSERT_TRUE(platform.command(
      {{"cmd", "send"}, {"text", json{{"op", "ma.request"}, {"id", "sync"}}.dump()}}));
  ASSERT_TRUE(
      eventually([&] { return response_to(frames_on(platform, 1), "sync").has_value(); }, 20s));
  ASSERT_TRUE(platform.command({{"cmd", "drop"}}));
  ASSERT_TRUE(eventually([&] { return !cursors_of(frames_on(platform, 2), id).empty(); }, 20s));
  EXPECT_EQ(cursors_of(frames_on(platform, 2), id), std::vector<std::string>{"3"});

  const json info = json::parse(read_file(cwd + "/info.json"));
  const pid_t group = info["pgid"].get<pid_t>();
  ASSERT_TRUE(platform.command({{"cmd", "close"}, {"code", 4001}}));
  RunResult r = running.get();
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(r.out, json({{"error", kRevokedByOwner}, {"revoked", true}}).dump() + "\n");
  // The adapter was stopped before the process ended.
  EXPECT_TRUE(live_members(group).empty());
  if (!live_members(group).empty()) ::kill(-group, SIGKILL);
}

// `agent connect` run in the background; SIGKILL at the end when it has not
// ended by then.
struct Background {
  pid_t pid = -1;
  std::optional<int> status;
  ~Background() {
    if (status || pid < 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The wait status once the process has ended, waiting up to `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    eventually(
        [&] {
          int raw = 0;
          if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
          return status.has_value();
        },
        limit);
    return status;
  }
};

// The largest cursor through the binary's tunnel: a replay after 2^64 - 1
// and its acknowledgement, then a redial that restarts the session's pump
// from that acknowledgement. Requests are answered throughout, no event is
// sent after that cursor, and SIGTERM still stops the adapter and ends the
// command as the signal would.
TEST(AgentConnectTunnel, TheLargestCursorLeavesTheCommandAnsweringAndStoppable) {
  FakePlatform platform;
  ConnectFixture fixture;
  const std::string cwd = fixture.session_dir("s");
  const std::string max = "18446744073709551615";
  ASSERT_TRUE(platform.command(
      {{"cmd", "plan"},
       {"connections", {{{"then", {request("c", "POST", "/v1/sessions", json{{"cwd", cwd}})}}}}}}));
  Background connect;
  connect.pid = spawn_to_files(RADU_BINARY, fixture.args(platform), fixture.env(),
                               fixture.path("connect.out"), fixture.path("connect.err"));

  const std::string id = created_with_its_stages(platform);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(platform.command({{"cmd", "replay"}, {"session", id}, {"after", max}}));
  ASSERT_TRUE(platform.command(
      {{"cmd", "send"},
       {"text", R"({"op":"ma.ack","session":")" + id + R"(","cursor":)" + max + "}"}}));
  ASSERT_TRUE(platform.command(request("view", "GET", "/v1/sessions/" + id)));
  ASSERT_TRUE(
      eventually([&] { return response_to(frames_on(platform, 1), "view").has_value(); }, 20s));
  EXPECT_EQ(response_to(frames_on(platform, 1), "view")->second["status"], 200);

  // The next connection restarts the pump after 2^64 - 1 and answers.
  const json page_request =
      request("page", "GET", "/v1/sessions/" + id + "/events?after=18446744073709551614");
  ASSERT_TRUE(platform.command({{"cmd", "plan"}, {"connections", {{{"then", {page_request}}}}}}));
  ASSERT_TRUE(platform.command({{"cmd", "drop"}}));
  ASSERT_TRUE(
      eventually([&] { return response_to(frames_on(platform, 2), "page").has_value(); }, 20s));
  const auto page = response_to(frames_on(platform, 2), "page");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second["status"], 200);
  EXPECT_EQ(page->second["body"], json::parse(R"({"data":[],"next_page":null})"));
  EXPECT_EQ(cursors_of(frames_on(platform, 1), id), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(cursors_of(frames_on(platform, 2), id).empty());

  const json info = json::parse(read_file(cwd + "/info.json"));
  const pid_t group = info["pgid"].get<pid_t>();
  ASSERT_EQ(::kill(connect.pid, SIGTERM), 0);
  const std::optional<int> status = connect.wait(20s);
  ASSERT_TRUE(status) << "SIGTERM did not end agent connect";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_TRUE(live_members(group).empty());
  if (!live_members(group).empty()) ::kill(-group, SIGKILL);
}

TEST(AgentConnectTunnel, TheRevokedAnswerGoesToTheLogFileWhenOneIsSet) {
  FakePlatform platform;
  ConnectFixture fixture;
  const std::string log = fixture.path("logs/connect.log");
  const json config = {{"socket_url", platform.url()},
                       {"credential_file", fixture.path("cred")},
                       {"dirs", {fixture.work()}},
                       {"adapter", kFakeAdapter},
                       {"log_file", log}};
  write_file(fixture.path("connect.json"), config.dump(), 0600);
  ASSERT_TRUE(platform.command(
      {{"cmd", "plan"}, {"connections", {{{"then", {{{"cmd", "close"}, {"code", 4001}}}}}}}}));
  RunResult r = run({"agent", "connect", "--config", fixture.path("connect.json")}, fixture.env());
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(r.out, "");
  const std::string text = read_file(log);
  EXPECT_TRUE(text.ends_with(json({{"error", kRevokedByOwner}, {"revoked", true}}).dump() + "\n"))
      << text;
}

// SIGTERM or SIGINT with a session held: its adapter and the adapter's
// group are stopped (a grandchild ignoring SIGTERM included), then the
// command ends by that signal.
TEST(AgentConnectTunnel, ASignalStopsTheAdaptersThenEndsTheCommandAsItWould) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"TERM", "143\n"},
                                                                  {"INT", "130\n"}};
  for (const auto& [signal_name, status] : cases) {
    SCOPED_TRACE(signal_name);
    FakePlatform platform;
    ConnectFixture fixture;
    const std::string cwd =
        fixture.session_dir("s", {{"grandchild", true}, {"exit_on_stdin_end", false}});
    ASSERT_TRUE(platform.command(
        {{"cmd", "plan"},
         {"connections",
          {{{"then", {request("c", "POST", "/v1/sessions", json{{"cwd", cwd}})}}}}}}));
    std::string command;
    for (const auto& arg : fixture.args(platform)) command += " '" + arg + "'";
    const std::string script = "\"$0\"" + command + " & pid=$!; while [ ! -e '" + cwd +
                               "/info.json' ]; do sleep 0.05; done; kill -" + signal_name +
                               " $pid; wait $pid; echo $?";
    RunResult r = run({"-c", script, RADU_BINARY}, fixture.env(), "/bin/bash");
    EXPECT_EQ(r.out, status);
    const json info = json::parse(read_file(cwd + "/info.json"));
    ASSERT_TRUE(info.contains("grandchild")) << info;
    const pid_t group = info["pgid"].get<pid_t>();
    EXPECT_TRUE(live_members(group).empty());
    if (!live_members(group).empty()) ::kill(-group, SIGKILL);
  }
}

}  // namespace
}  // namespace radu::e2e
