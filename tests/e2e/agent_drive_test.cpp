// Driving a session through the `agent serve` binary and the fake adapter
// (tests/fakes/fake_acp.mjs): messages, a refused second message, interrupts
// during a turn and on an idle session, followed on the event page and in
// the order of the frames the fake recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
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
  const auto before_kib = status_kib(served.pid(), "VmRSS");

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
  const auto peak_kib = status_kib(served.pid(), "VmHWM");
  EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), std::size_t{512} << 10)
      << "peak " << peak_kib << " KiB, before the line " << before_kib << " KiB";
}

// The cursor of an event.
std::uint64_t cursor_of(const json& event) {
  return std::stoull(event.value("cursor", std::string("0")));
}

// An adapter that streams one message without end, outside any turn (here
// 32 MiB of it, in chunks of 1 MiB): the service shows it as it comes, in
// parts of 8 MiB, one agent.message each under the message id, instead of
// holding it all unseen; its memory grows by what it retains of the parts.
TEST(AgentDrive, AMessageThatNeverEndsIsShownInPartsInBoundedMemory) {
  AgentHome home;
  Served served(home.serve_args(), small_quarantine(home.env()));
  ASSERT_NE(served.port(), 0) << served.log();
  constexpr int kChunks = 32;
  constexpr std::size_t kPart = std::size_t{8} << 20;
  const std::string dir = home.session_dir(
      "endless",
      json{{"start",
            json::array(
                {{{"wait_file", "go"}},
                 {{"chunks", {{"count", kChunks}, {"bytes", 1 << 20}, {"message_id", "m1"}}}},
                 {{"update", {{"sessionUpdate", "session_info_update"}, {"title", "sent"}}}}})}});
  const Reply created = served.create({{"cwd", dir}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.value().value("id", "");
  ASSERT_TRUE(becomes_ready(served, id)) << served.log();
  const std::vector<json> started = served.events(id);
  ASSERT_FALSE(started.empty());
  const std::uint64_t ready = cursor_of(started.back());
  const auto before_kib = status_kib(served.pid(), "VmRSS");

  write_file(dir + "/go", "");
  // Every part, then the title: nothing else is appended meanwhile.
  const std::uint64_t parts = kChunks * (std::size_t{1} << 20) / kPart;
  const std::string tail = "/v1/sessions/" + id + "/events?after=" + std::to_string(ready + parts);
  Reply title;
  ASSERT_TRUE(eventually(
      [&] {
        title = http(served.port(), "GET", tail);
        return title.status == 200 && !title.value()["data"].empty();
      },
      120s))
      << title.body.substr(0, 300) << served.log();
  EXPECT_EQ(title.value()["data"][0].value("type", ""), "session.title_updated");
  const auto peak_kib = status_kib(served.pid(), "VmHWM");

  const Reply last_parts =
      http(served.port(), "GET",
           "/v1/sessions/" + id + "/events?after=" + std::to_string(ready + parts - 2));
  ASSERT_EQ(last_parts.status, 200) << last_parts.body.substr(0, 300);
  const json data = last_parts.value()["data"];
  ASSERT_EQ(data.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(data[i].value("type", ""), "agent.message");
    EXPECT_EQ(data[i].value("message_id", ""), "m1");
    EXPECT_EQ(data[i]["content"][0]["text"].get_ref<const std::string&>(), std::string(kPart, 'x'));
  }
  // The parts retained (32 MiB, kept as their frames' text and again as
  // their values), with room for the line buffer, a part's frame being
  // written and the sanitizer's own tables and quarantine: a generous
  // bound, which a copy of the text per chunk would pass by far.
  const std::size_t growth_kib = peak_kib - std::min(peak_kib, before_kib);
  EXPECT_LT(growth_kib, std::size_t{256} << 10)
      << "peak " << peak_kib << " KiB, before the message " << before_kib << " KiB";
  std::cout << "peak memory grew by " << (growth_kib >> 10) << " MiB\n";
}

}  // namespace
}  // namespace radu::e2e
