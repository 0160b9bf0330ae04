// Driving a session through the `agent serve` binary and the fake adapter
// (tests/fakes/fake_acp.mjs): messages, a refused second message, interrupts
// during a turn and on an idle session, followed on the event page and in
// the order of the frames the fake recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_harness.hpp"

namespace radu::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One line per event after the start's stages: its type and the stop reason
// of an idle event.
std::vector<std::string> turn_summary(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) {
    const std::string type = e.value("type", "");
    if (type == "session.status_preparing") continue;
    std::string line = type;
    if (e.contains("stop_reason")) line += " " + e["stop_reason"].value("type", "");
    if (e.contains("acp_stop_reason")) line += " " + e.value("acp_stop_reason", "");
    out.push_back(line);
  }
  return out;
}

// The methods the fake received, among `wanted`, in order.
std::vector<std::string> frames(const std::string& dir, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const json& frame : received_frames(dir)) {
    const std::string method = frame.value("method", "");
    for (const std::string& w : wanted)
      if (method == w) out.push_back(method);
  }
  return out;
}

// Whether the session's start reaches its "ready" stage.
bool becomes_ready(Served& served, const std::string& id) {
  return eventually(
      [&] {
        for (const json& e : served.events(id))
          if (e.value("stage", "") == "ready") return true;
        return false;
      },
      60s);
}

json text_message(const std::string& text, std::optional<json> id = std::nullopt) {
  json event{{"type", "user.message"},
             {"content", json::array({{{"type", "text"}, {"text", text}}})}};
  if (id) event["id"] = *id;
  return event;
}

TEST(AgentDrive, TurnsRunAsPostedAndInterruptsReachTheAgent) {
  AgentHome home;
  Served served(home.serve_args(), home.env());
  ASSERT_NE(served.port(), 0) << served.log();
  // The first prompt runs until it is cancelled; the second answers with
  // some text.
  const json chunk{{"update",
                    {{"sessionUpdate", "agent_message_chunk"},
                     {"messageId", "m1"},
                     {"content", {{"type", "text"}, {"text", "done"}}}}}};
  const std::string dir = home.session_dir(
      "drive",
      json{{"methods",
            {{"session/prompt",
              json::array({{{"until_cancel", true}, {"result", {{"stopReason", "cancelled"}}}},
                           {{"steps", json::array({chunk})},
                            {"result", {{"stopReason", "end_turn"}}}}})}}}});
  const Reply created = served.create({{"cwd", dir}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.value().value("id", "");
  const auto has = [&](const std::string& line) {
    return eventually(
        [&] {
          for (const std::string& l : turn_summary(served.events(id)))
            if (l == line) return true;
          return false;
        },
        60s);
  };
  ASSERT_TRUE(becomes_ready(served, id)) << served.log();

  EXPECT_EQ(served.post(id, json::array({text_message("hi", 7)})).text(), "200 [7]");
  ASSERT_TRUE(eventually([&] { return frames(dir, {"session/prompt"}).size() == 1; }, 30s));
  EXPECT_EQ(served.post(id, json::array({text_message("again")})).text(),
            "409 conflict_error: the session is running a turn");
  EXPECT_EQ(served.post(id, json::array({{{"type", "user.interrupt"}, {"id", "i1"}}})).text(),
            "200 [\"i1\"]");
  ASSERT_TRUE(has("session.status_idle interrupted cancelled"));

  EXPECT_EQ(served.post(id, json::array({text_message("more")})).text(), "200 [null]");
  ASSERT_TRUE(has("session.status_idle end_turn end_turn"));
  // An interrupt on the idle session still reaches the agent.
  EXPECT_EQ(served.post(id, json::array({{{"type", "user.interrupt"}}})).text(), "200 [null]");
  EXPECT_TRUE(eventually([&] { return frames(dir, {"session/cancel"}).size() == 2; }, 30s));

  EXPECT_EQ(
      turn_summary(served.events(id)),
      (std::vector<std::string>{
          "session.status_running", "session.status_idle interrupted cancelled",
          "session.status_running", "agent.message", "session.status_idle end_turn end_turn"}));
  EXPECT_EQ(frames(dir, {"session/prompt", "session/cancel"}),
            (std::vector<std::string>{"session/prompt", "session/cancel", "session/prompt",
                                      "session/cancel"}));
  EXPECT_EQ(http(served.port(), "GET", "/v1/sessions/" + id).value()["status"], "idle");
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::size_t status_kib(pid_t pid, const std::string& field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoul(status.substr(at + field.size() + 1));
}

TEST(AgentDrive, AnAdapterLineThatNeverEndsEndsTheSessionInBoundedMemory) {
  AgentHome home;
  Served served(home.serve_args(), home.env());
  ASSERT_NE(served.port(), 0) << served.log();
  constexpr std::size_t kFlood = std::size_t{1} << 30;
  const std::string dir = home.session_dir(
      "flood", json{{"methods",
                     {{"session/prompt",
                       {{"steps", json::array({{{"flood", kFlood}}})}, {"never", true}}}}}});
  const Reply created = served.create({{"cwd", dir}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.value().value("id", "");
  ASSERT_TRUE(becomes_ready(served, id)) << served.log();
  const std::size_t before_kib = status_kib(served.pid(), "VmRSS");

  EXPECT_EQ(served.post(id, json::array({text_message("flood")})).text(), "200 [null]");
  ASSERT_TRUE(eventually(
      [&] {
        return http(served.port(), "GET", "/v1/sessions/" + id).value()["status"] == "terminated";
      },
      60s))
      << served.log();
  EXPECT_NE(served.log().find("adapter line longer than the limit"), std::string::npos)
      << served.log();
  // The session's last events say what happened: the adapter was stopped
  // over its line, not that it exited.
  const std::vector<json> events = served.events(id);
  ASSERT_GE(events.size(), 2u);
  const json& error = events[events.size() - 2];
  EXPECT_EQ(error.value("type", ""), "session.error") << error.dump();
  EXPECT_EQ(error["error"].value("message", ""),
            "the local agent process was stopped: a line of its output passed the 64 MiB limit");
  EXPECT_EQ(events.back().value("type", ""), "session.status_idle") << events.back().dump();
  EXPECT_EQ(events.back()["stop_reason"].value("type", ""), "retries_exhausted");
  // The line was cut at its limit (64 MiB), not held whole: the growth
  // allows for the buffer's doublings and the sanitizer's quarantine of
  // freed blocks, far below the gigabyte a whole line would take.
  const std::size_t peak_kib = status_kib(served.pid(), "VmHWM");
  EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), std::size_t{512} << 10)
      << "peak " << peak_kib << " KiB, before the line " << before_kib << " KiB";
}

}  // namespace
}  // namespace radu::e2e
