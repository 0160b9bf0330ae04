// Re-exec: a daemon started from a copy of the binary in a temporary
// directory is replaced in place by whatever is installed at that path.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <future>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

// Installs `content` at `path` the way an update does: a new file renamed
// over the old one.
void install(const std::string& path, const std::string& content) {
  write_file(path + ".new", content, 0755);
  std::filesystem::rename(path + ".new", path);
}

void install_copy(const std::string& path) {
  std::filesystem::copy_file(RADU_BINARY, path + ".new",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(path + ".new", path);
}

std::set<std::string> descriptors(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    std::string text = target.string();
    // The runtime's own signal pipe is made anew by every image.
    if (text.starts_with("pipe:")) text = "pipe";
    out.insert(entry.path().filename().string() + " " + text);
  }
  return out;
}

class ReexecTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string binary = dir / "tandor-radu";
  std::string home = dir / "home";
  std::optional<Daemon> daemon;
  void SetUp() override {
    install_copy(binary);
    daemon.emplace(home, binary);
  }
  // The client is the build's own binary, whatever is installed in `dir`.
  RunResult reexec() { return daemon->client({"reexec"}); }
  bool serving() { return request(daemon->socket(), "{\"op\":\"list\"}\n").starts_with("["); }
};

TEST_F(ReexecTest, ReplacesTheImageKeepingPidSocketAndTasks) {
  // The task runs until the test lets it end, however slow the re-exec.
  RunResult started =
      daemon->client({"task", "start", "--id", "t", "--command",
                      "while [ ! -e end-t ]; do sleep 0.05; done; exit 7", "--cwd", dir.path()});
  ASSERT_EQ(started.status, 0) << started.out;
  auto before = descriptors(daemon->pid());

  install_copy(binary);
  RunResult r = reexec();
  ASSERT_EQ(r.status, 0) << r.out << daemon->log();
  auto answer = r.json();
  EXPECT_EQ(answer["pid"], daemon->pid());
  EXPECT_EQ(answer["from"], "0.14.7");
  EXPECT_EQ(answer["version"], "0.14.7");
  EXPECT_EQ(answer["handoff"], 1);
  EXPECT_TRUE(serving());
  EXPECT_NE(daemon->log().find("\"message\":\"re-exec\""), std::string::npos);

  // The new image holds what the old one held, and not the asking client
  // (a connection that was just answered may take a moment to be closed).
  EXPECT_TRUE(eventually([&] { return descriptors(daemon->pid()) == before; }));

  RunResult running = daemon->client({"task", "status", "--id", "t"});
  EXPECT_EQ(running.json()[0]["state"], "running");
  write_file(dir / "end-t", "");
  nlohmann::json s;
  ASSERT_TRUE(eventually(
      [&] {
        s = daemon->client({"task", "status", "--id", "t"}).json()[0];
        return s["state"] == "exited";
      },
      std::chrono::seconds(15)));
  EXPECT_EQ(s["code"], 7);

  // Tasks started by the new image see no descriptor of the daemon's.
  daemon->client(
      {"task", "start", "--id", "fds", "--command", "ls /proc/self/fd", "--cwd", dir.path()});
  ASSERT_TRUE(eventually([&] {
    return daemon->client({"task", "status", "--id", "fds"}).json()[0]["state"] == "exited";
  }));
  EXPECT_EQ(read_file(home + "/tasks/fds.log"), "0\n1\n2\n3\n");
  EXPECT_EQ(daemon->stop(), 0) << daemon->log();
}

TEST_F(ReexecTest, NoRequestIsLostAcrossTheExec) {
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, lost{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      while (!done) {
        std::string answer = request(daemon->socket(), "{\"op\":\"list\"}\n");
        (answer.starts_with("[") ? answered : lost)++;
      }
    });
  install_copy(binary);
  RunResult r = reexec();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lost, 0);
  EXPECT_GT(answered, 0);
}

TEST_F(ReexecTest, ConcurrentRequestsAreEachAnswered) {
  // Taken once the start-up's probing connections are closed: a request
  // answered means they were accepted before it, and then the listener is
  // the one socket left.
  auto one_socket = [&] {
    auto fds = descriptors(daemon->pid());
    return std::count_if(fds.begin(), fds.end(), [](const std::string& fd) {
             return fd.find(" socket:") != std::string::npos;
           }) == 1;
  };
  ASSERT_TRUE(serving());
  ASSERT_TRUE(eventually(one_socket));
  auto before = descriptors(daemon->pid());
  install_copy(binary);
  constexpr int kClients = 32;
  std::vector<std::future<RunResult>> asked;
  for (int i = 0; i < kClients; ++i)
    asked.push_back(std::async(std::launch::async, [&] { return reexec(); }));
  int answered = 0;
  for (auto& a : asked) {
    RunResult r = a.get();
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.status == 0 && r.json()["pid"] == daemon->pid() && r.json()["from"] == "0.14.7")
      ++answered;
  }
  EXPECT_EQ(answered, kClients) << daemon->log();
  EXPECT_TRUE(serving());
  EXPECT_TRUE(eventually([&] { return descriptors(daemon->pid()) == before; }));
}

TEST_F(ReexecTest, BrokenNewBinariesAreRefusedAndTheOldDaemonServesOn) {
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"#!/bin/sh\necho garbage\n",
       "target did not answer version: expected value at line 1 column 1"},
      {"#!/bin/sh\nexit 1\n", "target binary failed its version check"},
      {"#!/bin/sh\necho '{\"name\":\"tandor-radu\",\"handoff\":1,\"version\":\"9\"}'; exit 1\n",
       "target binary failed its version check"},
      {"#!/bin/sh\necho '{\"name\":\"other\",\"handoff\":1,\"version\":\"9\"}'\n",
       "target is not tandor-radu"},
      {"#!/bin/sh\necho '{\"name\":\"tandor-radu\",\"handoff\":0,\"version\":\"9\"}'\n",
       "target binary cannot take a handoff"},
      {"#!/bin/sh\necho '{\"name\":\"tandor-radu\",\"version\":\"9\"}'\n",
       "target binary cannot take a handoff"},
      {"#!/bin/sh\necho '{\"name\":\"tandor-radu\",\"handoff\":1}'\n", "target has no version"},
      // More output than a pipe holds must not look like a hang.
      {"#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' ' '; exit 1\n",
       "target binary failed its version check"},
  };
  for (const auto& c : cases) {
    install(binary, c.script);
    RunResult r = reexec();
    EXPECT_EQ(r.status, 1) << c.script;
    EXPECT_EQ(r.json(), nlohmann::json({{"error", c.error}})) << c.script;
    EXPECT_TRUE(serving());
  }
  EXPECT_NE(daemon->log().find("re-exec refused; this image keeps serving"), std::string::npos);
  // Tasks still start: their supervisor is the running image, not the
  // (now broken) file at the daemon's path.
  RunResult started = daemon->client(
      {"task", "start", "--id", "after", "--command", "exit 4", "--cwd", dir.path()});
  ASSERT_EQ(started.status, 0) << started.out;
  EXPECT_TRUE(eventually([&] {
    return daemon->client({"task", "status", "--id", "after"}).json()[0]["code"] == 4;
  }));
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(ReexecTest, MissingBinaryDoesNotRun) {
  std::filesystem::remove(binary);
  RunResult r = reexec();
  EXPECT_EQ(r.json()["error"],
            "target binary " + binary + " does not run: No such file or directory (os error 2)");
  EXPECT_TRUE(serving());
}

TEST_F(ReexecTest, WaitsForARequestInFlight) {
  RunResult started = daemon->client({"task", "start", "--id", "slow", "--command",
                                      "trap '' TERM; sleep 1000 & wait", "--cwd", dir.path()});
  ASSERT_EQ(started.status, 0) << started.out;
  // The signal request stays in flight for its whole grace period.
  auto signal = std::async(std::launch::async, [&] {
    return daemon->client({"task", "signal", "--id", "slow", "--grace-ms", "3000"});
  });
  ASSERT_TRUE(eventually([&] {
    struct stat st;
    return ::stat((home + "/tasks/slow.stop").c_str(), &st) == 0;
  }));
  install_copy(binary);
  RunResult r = reexec();
  RunResult signal_result = signal.get();
  EXPECT_EQ(r.status, 0) << r.out;
  // Had the exec not waited, the signal's connection would have died with
  // the old image and its client would have read no answer.
  EXPECT_EQ(signal_result.json()["signal"], "KILL") << signal_result.out;
}

TEST(Handoff, MalformedValueFailsTheNewImageLoudly) {
  TempDir home;
  RunResult r =
      run({"serve"}, {{"TANDOR_HOME", home.path()}, {"TANDOR_RADU_HANDOFF", "pid=1;listen=x"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("invalid TANDOR_RADU_HANDOFF: ", 0), 0u)
      << r.out;
}

}  // namespace
}  // namespace radu::e2e
