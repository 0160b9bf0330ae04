// The ring end to end: a daemon whose ring.json names a fake target rings it
// once when a task of that ring session ends.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "fakes/fake_ring.hpp"

namespace radu::e2e {
namespace {

using std::chrono::milliseconds;

TEST(RingEndToEnd, AnEndedTaskOfTheSessionIsRungOnce) {
  fakes::FakeRing ring;
  TempDir home;
  ASSERT_EQ(::mkdir((home / "state").c_str(), 0700), 0);
  write_file(home / "state/ring.json",
             nlohmann::json{{"targets", {{"build", {{"url", ring.url()}, {"token", "e2e-token"}}}}}}
                 .dump(),
             0600);
  Daemon daemon(home.path());

  RunResult rung = daemon.start_task("rung", "echo done", home.path(), {"--ring-session", "build"});
  ASSERT_EQ(rung.status, 0) << rung.out << daemon.log();
  // A task without a ring session has no target in the named form.
  RunResult quiet = daemon.start_task("quiet", "true", home.path());
  ASSERT_EQ(quiet.status, 0) << quiet.out << daemon.log();

  const std::string done = daemon.tasks_dir() + "/rung.ring-done";
  ASSERT_TRUE(eventually([&] { return read_file(done) == "delivered\n"; }, milliseconds(20000)))
      << daemon.log();
  // Later sweeps see the outcome and ring no more; the other task is never
  // rung. Three more sweep periods pass before the count is taken.
  ASSERT_TRUE(eventually([&] { return !read_file(daemon.tasks_dir() + "/quiet.exit").empty(); }));
  std::this_thread::sleep_for(milliseconds(3500));

  auto received = ring.received();
  ASSERT_EQ(received.size(), 1u) << daemon.log();
  const auto& request = received[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/rpc");
  EXPECT_EQ(request.header("Authorization"), "TandorRadu e2e-token");
  auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["method"], "agent.background.ring");
  EXPECT_EQ(body["jsonrpc"], "2.0");
  EXPECT_EQ(body["params"], (nlohmann::json{{"taskId", "rung"}}));
  EXPECT_TRUE(body["id"].is_number_unsigned());
  EXPECT_FALSE(std::filesystem::exists(daemon.tasks_dir() + "/quiet.ring-done"));
  EXPECT_EQ(daemon.log().find("tandor_radu::ring"), std::string::npos) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
}

// Tasks that ended while ring.json named no target for their ring session
// wait without a ring lock, and are rung once each when the target appears.
TEST(RingEndToEnd, ATargetThatAppearsLaterRingsEveryWaitingTaskOnce) {
  fakes::FakeRing ring;
  TempDir home;
  ASSERT_EQ(::mkdir((home / "state").c_str(), 0700), 0);
  const auto config = [&](const std::string& session) {
    return nlohmann::json{{"targets", {{session, {{"url", ring.url()}, {"token", "late"}}}}}}
        .dump();
  };
  write_file(home / "state/ring.json", config("other"), 0600);
  Daemon daemon(home.path());
  const std::string tasks = daemon.tasks_dir();
  // Sweeps are seen through a task whose lifetime of 1 s they end.
  const auto after_a_sweep = [&](const std::string& id) {
    RunResult clock = daemon.start_task(id, "sleep 30", home.path(), {"--max-lifetime-secs", "1"});
    ASSERT_EQ(clock.status, 0) << clock.out << daemon.log();
    ASSERT_TRUE(eventually([&] { return !read_file(tasks + "/" + id + ".exit").empty(); },
                           milliseconds(30000)))
        << daemon.log();
  };

  const std::vector<std::string> waiting = {"w1", "w2", "w3", "w4"};
  for (const std::string& id : waiting) {
    RunResult task = daemon.start_task(id, "true", home.path(), {"--ring-session", "build"});
    ASSERT_EQ(task.status, 0) << task.out << daemon.log();
  }
  for (const std::string& id : waiting)
    ASSERT_TRUE(eventually([&] { return !read_file(tasks + "/" + id + ".exit").empty(); }));
  after_a_sweep("clock1");
  for (const std::string& id : waiting)
    EXPECT_FALSE(std::filesystem::exists(tasks + "/" + id + ".ring-lock")) << id;
  EXPECT_EQ(ring.count(), 0u);

  // Replaced whole, as a provisioning tool writes it.
  write_file(home / "state/ring.json.new", config("build"), 0600);
  ASSERT_EQ(::rename((home / "state/ring.json.new").c_str(), (home / "state/ring.json").c_str()),
            0);
  for (const std::string& id : waiting)
    ASSERT_TRUE(
        eventually([&] { return read_file(tasks + "/" + id + ".ring-done") == "delivered\n"; },
                   milliseconds(20000)))
        << id << daemon.log();
  after_a_sweep("clock2");

  std::multiset<std::string> rung;
  for (const auto& arrival : ring.received()) {
    EXPECT_EQ(arrival.request.header("Authorization"), "TandorRadu late");
    rung.insert(nlohmann::json::parse(arrival.request.body)["params"]["taskId"]);
  }
  EXPECT_EQ(rung, std::multiset<std::string>(waiting.begin(), waiting.end())) << daemon.log();
  EXPECT_EQ(daemon.log().find("tandor_radu::ring"), std::string::npos) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
}

// A target whose host is written in full-width letters is the loopback name
// it maps to: it passes the check for plain http and is rung at "localhost".
TEST(RingEndToEnd, AFullWidthHostIsRungAtTheNameItMapsTo) {
  fakes::FakeRing ring;
  TempDir home;
  ASSERT_EQ(::mkdir((home / "state").c_str(), 0700), 0);
  const std::string port = std::to_string(ring.port());
  const std::string url =
      "http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:" + port + "/rpc";
  write_file(home / "state/ring.json", nlohmann::json{{"url", url}, {"token", "wide"}}.dump(),
             0600);
  Daemon daemon(home.path());

  RunResult task = daemon.start_task("wide", "true", home.path());
  ASSERT_EQ(task.status, 0) << task.out << daemon.log();
  ASSERT_TRUE(
      eventually([&] { return read_file(daemon.tasks_dir() + "/wide.ring-done") == "delivered\n"; },
                 milliseconds(20000)))
      << daemon.log();
  auto received = ring.received();
  ASSERT_EQ(received.size(), 1u) << daemon.log();
  EXPECT_EQ(received[0].request.target, "/rpc");
  EXPECT_EQ(received[0].request.header("Host"), "localhost:" + port);
  EXPECT_EQ(received[0].request.header("Authorization"), "TandorRadu wide");
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace radu::e2e
