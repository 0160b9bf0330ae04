// The supervisor child end to end, on a machine home whose disk fills up:
// the fact of a task's end waits for room and is not lost.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

using namespace std::chrono_literals;

// A tmpfs of a given size mounted over a directory, unmounted when this goes
// (also when the test fails half-way).
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("mode=0700,size=" + size).c_str()) == 0)
      mounted_ = true;
    else error_ = Error::last_os().render();
  }
  ~SmallDisk() {
    // Detached, so that a process still looking into it cannot keep it.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// The pids of the supervisors working in `tasks_dir`, found by their
// command line.
std::vector<pid_t> supervisors_in(const std::string& tasks_dir) {
  std::vector<pid_t> out;
  const std::string args = std::string("__worker") + '\0' + tasks_dir + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (read_file(entry.path().string() + "/cmdline").find(args) != std::string::npos)
      out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// The first log line that holds `text`, parsed; null when there is none.
nlohmann::json log_line_with(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return nlohmann::json::parse(line, nullptr, false);
  return nullptr;
}

class FullDisk : public ::testing::Test {
 protected:
  TempDir home;
  std::optional<SmallDisk> disk;
  std::optional<Daemon> daemon;

  void SetUp() override {
    // The home is the mount itself: the daemon's standard error goes to a
    // file beside it, on a disk with room.
    disk.emplace(home.path(), "2m");
    if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << disk->error();
    daemon.emplace(home.path());
  }
  void TearDown() override {
    // A supervisor still waiting for room must not outlive the test.
    if (daemon)
      for (pid_t pid : supervisors_in(daemon->tasks_dir())) ::kill(pid, SIGKILL);
    daemon.reset();
    disk.reset();
  }
};

TEST_F(FullDisk, TheExitFactWaitsForRoomAndIsWrittenOnceThereIsSome) {
  // The task fills the disk only once the test says so, after its own records
  // were written.
  RunResult started =
      daemon->client({"task", "start", "--id", "fill", "--command",
                      "while [ ! -e go ]; do sleep 0.01; done; head -c 4M /dev/zero > fill; exit 3",
                      "--cwd", home.path()});
  ASSERT_EQ(started.status, 0) << started.out << daemon->log();
  const int pgid = started.json()["pgid"];
  write_file(home / "go", "");

  // The task ends, and the fact of its end finds no room.
  ASSERT_TRUE(eventually(
      [&] { return daemon->log().find("task supervisor failed") != std::string::npos; }, 30s))
      << daemon->log();
  EXPECT_TRUE(::kill(-pgid, 0) != 0 && errno == ESRCH);
  nlohmann::json failure = log_line_with(daemon->log(), "task supervisor failed");
  EXPECT_EQ(failure["level"], "WARN");
  EXPECT_EQ(failure["target"], "tandor_radu::runtime");
  EXPECT_EQ(failure["fields"]["id"], "fill");
  EXPECT_EQ(failure["fields"]["error"],
            "cannot write the task's exit fact: No space left on device (os error 28)");
  const std::string exit_path = daemon->tasks_dir() + "/fill.exit";
  EXPECT_FALSE(std::filesystem::exists(exit_path));

  // Room again: the fact arrives, whole.
  ASSERT_EQ(::unlink((home / "fill").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(exit_path); }, 15s)) << daemon->log();
  RunResult status = daemon->client({"task", "status", "--id", "fill"});
  ASSERT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(status.json()[0]["state"], "exited");
  EXPECT_EQ(status.json()[0]["code"], 3);
  EXPECT_NE(log_line_with(daemon->log(), "exit fact written after the disk had room again"),
            nullptr)
      << daemon->log();
  // The failed attempts left no temporary file behind.
  for (const auto& entry : std::filesystem::directory_iterator(daemon->tasks_dir()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

}  // namespace
}  // namespace radu::e2e
