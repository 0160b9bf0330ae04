// The tasks directory as hostile ground: tasks run as the daemon's own user
// and can plant anything there. Through the real daemon: planted records are
// read without blocking or unbounded reads, logs that are FIFOs are refused
// without waiting, concurrent stops keep the first stop record, and stray
// names are not listed as tasks.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

using namespace std::chrono_literals;

// Longer than any answer here may take on a busy machine; a daemon stuck on
// a planted file never answers at all.
constexpr auto kAnswerDeadline = 20s;

class HostileTest : public ::testing::Test {
 protected:
  TempDir home;
  std::optional<Daemon> daemon;
  void SetUp() override { daemon.emplace(home.path()); }

  std::string tasks() const { return daemon->tasks_dir(); }

  // One frame over a fresh connection; "" when no answer came in time.
  std::string ask(const std::string& line) const {
    int fd = connect_unix(daemon->socket());
    if (fd < 0) return "";
    send_all(fd, line);
    std::string answer = read_to_end(fd, kAnswerDeadline);
    ::close(fd);
    return answer;
  }

  // The answer parsed; a JSON null when there was none or it was not JSON.
  nlohmann::json ask_json(const std::string& line) const {
    std::string answer = ask(line);
    if (answer.empty() || answer.back() != '\n') return nullptr;
    return nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  }

  nlohmann::json status_of(const std::string& id) const {
    return ask_json(nlohmann::json{{"op", "status"}, {"id", {id}}}.dump() + "\n");
  }

  bool daemon_alive() const {
    return ::kill(daemon->pid(), 0) == 0 &&
           ask_json("{\"op\":\"status\",\"id\":[]}\n") == nlohmann::json::array();
  }

  nlohmann::json start(const std::string& id, const std::string& command,
                       std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"task",      "start", "--id",  id,
                                     "--command", command, "--cwd", home.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return daemon->client(args).json();
  }
};

// What a task may leave at a record's name.
enum class Plant { Fifo, LinkToDevZero, Directory, Oversized };

const char* plant_name(Plant kind) {
  switch (kind) {
    case Plant::Fifo: return "fifo";
    case Plant::LinkToDevZero: return "zero";
    case Plant::Directory: return "dir";
    case Plant::Oversized: return "big";
  }
  return "";
}

void plant(Plant kind, const std::string& path, std::uint64_t oversize) {
  switch (kind) {
    case Plant::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; return;
    case Plant::LinkToDevZero: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path; return;
    case Plant::Directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; return;
    case Plant::Oversized:
      if (oversize <= (1u << 20) + 1) {
        write_file(path, std::string(oversize, 'x'), 0600);
      } else {
        // Sparse: only the size matters, and writing it would be slow.
        write_file(path, "x", 0600);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(oversize)), 0) << path;
      }
      return;
  }
}

TEST_F(HostileTest, PlantedRecordsNeverStallTheDaemon) {
  struct Case {
    std::string record;
    std::string state;  // what the status of a task holding only the log and the plant says
  } cases[] = {
      // An unreadable metadata record that exists is an invalid record.
      {"meta", "unknown"},
      // Without metadata, a log alone is a task that vanished.
      {"pgid", "vanished"},
      {"exit", "unknown"},
      {"expired", "vanished"},
      {"stop", "vanished"},
      {"launch-error", "vanished"},
      {"request", "vanished"},
  };
  const Plant kinds[] = {Plant::Fifo, Plant::LinkToDevZero, Plant::Directory, Plant::Oversized};
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    for (Plant kind : kinds) {
      const std::string id = c.record + "-" + plant_name(kind);
      const std::uint64_t oversize = c.record == "request" ? (65ull << 20) + 1 : (1ull << 20) + 1;
      write_file(tasks() + "/" + id + ".log", "", 0600);
      plant(kind, tasks() + "/" + id + "." + c.record, oversize);
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());

  // Each status on its own (short requests are answered on the scheduler
  // thread itself).
  for (const auto& c : cases) {
    for (Plant kind : kinds) {
      const std::string id = c.record + "-" + plant_name(kind);
      nlohmann::json answer = status_of(id);
      ASSERT_TRUE(answer.is_array() && answer.size() == 1) << id << ": " << answer;
      EXPECT_EQ(answer[0]["id"], id);
      EXPECT_EQ(answer[0]["state"], c.state) << id;
      EXPECT_FALSE(answer[0].contains("expired")) << id;
    }
  }

  nlohmann::json listed = ask_json("{\"op\":\"list\"}\n");
  ASSERT_TRUE(listed.is_array()) << listed;
  std::vector<std::string> listed_ids;
  for (const auto& s : listed) listed_ids.push_back(s["id"]);
  EXPECT_EQ(listed_ids, ids);

  // The sweep reads every task's records in id order. A task whose lifetime
  // runs out, named to come after every plant, is stopped by the sweep only
  // once it got past all of them.
  auto started = start("zz-expiring", "sleep 1000", {"--max-lifetime-secs", "1"});
  ASSERT_FALSE(started.contains("error")) << started;
  EXPECT_TRUE(
      eventually([&] { return ::access((tasks() + "/zz-expiring.stop").c_str(), F_OK) == 0; }, 15s))
      << daemon->log();
  EXPECT_TRUE(eventually([&] { return status_of("zz-expiring")[0]["state"] == "exited"; }, 15s));

  EXPECT_TRUE(daemon_alive()) << daemon->log();
}

// `log` requests for FIFOs planted at logs' names are refused at once, as
// many as the daemon runs such jobs at once and more: none waits for a
// writer, so the requests that share their jobs (`list`, a long `status`)
// and a re-exec are answered as usual.
TEST_F(HostileTest, LogRequestsForFifosHoldNothing) {
  // Twice the daemon's eight jobs for `list`, `log` and long `status`.
  constexpr int kFifos = 16;
  std::vector<std::string> ids;
  for (int i = 0; i < kFifos; ++i) {
    ids.push_back("fifo-" + std::to_string(i));
    plant(Plant::Fifo, tasks() + "/" + ids.back() + ".log", 0);
  }
  std::vector<std::string> answers(kFifos);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kFifos; ++i)
      clients.emplace_back([&, i] {
        answers[i] =
            ask(nlohmann::json{{"op", "log"}, {"id", ids[i]}, {"offset", 0}, {"max_bytes", 65536}}
                    .dump() +
                "\n");
      });
    for (auto& client : clients) client.join();
  }
  for (int i = 0; i < kFifos; ++i) {
    const nlohmann::json refused = {
        {"error", tasks() + "/" + ids[i] + ".log is not a regular file"}};
    EXPECT_EQ(answers[i], refused.dump() + "\n");
  }

  // The CLI's answer is the same refusal.
  RunResult log = daemon->client({"task", "log", "--id", ids[0]});
  EXPECT_EQ(log.status, 1);
  EXPECT_EQ(log.out, answers[0]);

  // A FIFO is not a task: the list holds the one real task.
  auto started = start("real", "true");
  ASSERT_FALSE(started.contains("error")) << started;
  nlohmann::json listed = ask_json("{\"op\":\"list\"}\n");
  ASSERT_TRUE(listed.is_array()) << daemon->log();
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], "real");

  // More ids than a status answers inline: a pool job, as `list` is.
  nlohmann::json statuses = ask_json(nlohmann::json{{"op", "status"}, {"id", ids}}.dump() + "\n");
  ASSERT_TRUE(statuses.is_array()) << daemon->log();
  ASSERT_EQ(statuses.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(statuses[i]["id"], ids[i]);

  RunResult reexec = daemon->client({"reexec"});
  ASSERT_EQ(reexec.status, 0) << reexec.out << daemon->log();
  EXPECT_EQ(reexec.json()["pid"], daemon->pid());
  EXPECT_TRUE(daemon_alive()) << daemon->log();
}

TEST_F(HostileTest, StandardErrorLinkLeadingOutOfTheHomeIsNotFollowed) {
  // Depends on the supervisor opening the task's output files without
  // following a link.
  TempDir outside;
  const std::string victim = outside / "victim";
  write_file(victim, "keep\n", 0600);
  ASSERT_EQ(::symlink(victim.c_str(), (tasks() + "/sx.stderr").c_str()), 0);

  auto started = start("sx", "echo err >&2", {"--stderr", "separate"});
  // Refused as a launch failure, or started: then it ends soon either way.
  if (!started.contains("error"))
    eventually([&] { return status_of("sx")[0]["state"] == "exited"; }, 15s);
  EXPECT_EQ(read_file(victim), "keep\n") << started;
  EXPECT_TRUE(daemon_alive()) << daemon->log();
}

// Milliseconds since the epoch of a file's last change.
std::int64_t mtime_ms(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

TEST_F(HostileTest, ConcurrentSignalsAllAnswerAndTheFirstStopRecordRules) {
  constexpr int kTasks = 5;
  constexpr int kSignals = 64;
  constexpr std::uint64_t kFirstGrace = 100;
  // The tasks ignore TERM, so each one ends by the KILL sent when the grace
  // of the stop record it acted on is over.
  for (int t = 0; t < kTasks; ++t) {
    auto started = start("sig" + std::to_string(t), "trap '' TERM; sleep 1000 & wait");
    ASSERT_FALSE(started.contains("error")) << started;
  }

  std::vector<std::string> answers(kTasks * kSignals);
  std::latch go(kTasks * kSignals);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTasks; ++t)
    for (int s = 0; s < kSignals; ++s)
      threads.emplace_back([&, t, s] {
        const std::string frame = "{\"op\":\"signal\",\"id\":\"sig" + std::to_string(t) +
                                  "\",\"grace_ms\":" + std::to_string(kFirstGrace + s) + "}\n";
        go.arrive_and_wait();
        answers[t * kSignals + s] = ask(frame);
      });
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kTasks; ++t) {
    const std::string id = "sig" + std::to_string(t);
    for (int s = 0; s < kSignals; ++s) {
      const std::string& answer = answers[t * kSignals + s];
      auto parsed = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
      ASSERT_TRUE(parsed.is_object() && !parsed.contains("error"))
          << id << " grace " << kFirstGrace + s << ": " << answer;
      EXPECT_EQ(parsed["id"], id);
      EXPECT_EQ(parsed["state"], "exited");
      EXPECT_EQ(parsed["signal"], "KILL");
    }

    const std::string stop_path = tasks() + "/" + id + ".stop";
    auto stop = nlohmann::json::parse(read_file(stop_path), nullptr, false);
    ASSERT_TRUE(stop.is_object()) << read_file(stop_path);
    EXPECT_EQ(stop["expired"], false);
    const std::uint64_t grace = stop["grace_ms"];
    EXPECT_GE(grace, kFirstGrace);
    EXPECT_LT(grace, kFirstGrace + kSignals);

    // The record in the file is the one the supervisor acted on: the KILL
    // came no sooner than its grace after the record was written (the file
    // keeps its temporary's write time), and the end well within the wait
    // every signal request allows.
    auto status = status_of(id);
    ASSERT_TRUE(status.is_array() && status[0]["endedAt"].is_number()) << status;
    const std::int64_t ended = status[0]["endedAt"];
    const std::int64_t written = mtime_ms(stop_path);
    EXPECT_GE(ended + 1, written + static_cast<std::int64_t>(grace)) << id;
    EXPECT_LE(ended, written + static_cast<std::int64_t>(grace) + 5000) << id;
  }
  // Nothing but the record itself was left of all those writers.
  for (const auto& entry : std::filesystem::directory_iterator(tasks()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  EXPECT_TRUE(daemon_alive()) << daemon->log();
}

TEST_F(HostileTest, StrayLogNamesAreNotListed) {
  for (const char* id : {"a", "b"}) {
    auto started = start(id, "true");
    ASSERT_FALSE(started.contains("error")) << started;
  }
  write_file(tasks() + "/.log", "", 0600);
  write_file(tasks() + "/..log", "", 0600);
  ASSERT_EQ(::mkdir((tasks() + "/d.log").c_str(), 0700), 0);

  for (int round = 0; round < 2; ++round) {
    RunResult listed = daemon->client({"task", "list"});
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    std::vector<std::string> ids;
    for (const auto& s : listed.json()) ids.push_back(s["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  }

  // Each stray name is reported once, however often the directory is listed.
  std::multiset<std::string> skipped;
  std::istringstream lines(daemon->log());
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (event.is_object() && event["fields"]["message"] == "skipping an entry that is not a task")
      skipped.insert(event["fields"]["name"].get<std::string>());
  }
  EXPECT_EQ(skipped, (std::multiset<std::string>{".log", "..log", "d.log"})) << daemon->log();
}

}  // namespace
}  // namespace radu::e2e
