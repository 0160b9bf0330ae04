// The supervisor child, run in a forked process (it becomes a subreaper and
// collects any child) against a temporary tasks directory: what it refuses to
// open, how it reads records planted where it looks, and how it reports a
// failure to write the task's end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include "base/fd.hpp"
#include "base/files.hpp"
#include "task/records.hpp"
#include "task/supervisor.hpp"

namespace radu::task {
namespace {

using radu::test_support::read_file;
using radu::test_support::TempDir;
using radu::test_support::write_file;
using namespace std::chrono_literals;

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct Outcome {
  int status = -1;  // the supervisor's exit status; -1 when it had to be killed
  std::string err;  // what it wrote to standard error
};

// A machine home in miniature: a tasks directory, a working directory for the
// command, and a directory outside that planted links point into.
class Home {
 public:
  TempDir dir;
  const std::string tasks = dir / "tasks";
  const std::string outside = dir / "outside";
  Timing timing;

  Home() {
    std::filesystem::create_directory(tasks);
    std::filesystem::create_directory(outside);
    write_file(outside + "/target", "keep\n");
    timing.stop_poll = 10ms;
    timing.default_grace_ms = 100;
    timing.exit_retry_pause = 10ms;
  }

  std::string path(const std::string& id, File file) const {
    return task_file_path(tasks, id, file);
  }

  // What the start operation leaves for the supervisor: an empty log and the
  // request, with the home as the working directory.
  void prepare(const std::string& id, const std::string& command,
               wire::StderrMode mode = wire::StderrMode::Merge) const {
    write_file(path(id, File::Log), "");
    EXPECT_TRUE(write_request_record(path(id, File::Request), {command, dir.path(), 60, mode, {}}));
  }

  // Runs the supervisor of `id` in a child process with its standard error in
  // a file, and `meanwhile` in this one. A supervisor that is still running
  // after a generous deadline is killed with its task: the test then fails on
  // the outcome, not by hanging.
  Outcome supervise(const std::string& id, const std::function<void()>& meanwhile = {}) const {
    const std::string err_path = dir / "supervisor-stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(99);
      ::_exit(run_supervisor(tasks, id, timing) ? 0 : 1);
    }
    if (meanwhile) meanwhile();
    Outcome outcome;
    const auto until = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    if (got == pid && WIFEXITED(status)) {
      outcome.status = WEXITSTATUS(status);
    } else if (got == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      std::string pgid = read_file(path(id, File::Pgid));
      if (!pgid.empty()) ::kill(-std::stoi(pgid), SIGKILL);
    }
    outcome.err = read_file(err_path);
    return outcome;
  }

  // The log lines the supervisor wrote, parsed.
  static std::vector<nlohmann::json> log_lines(const std::string& err) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
  }

  Result<ExitFact> exit_fact(const std::string& id) const {
    return read_exit_fact(read_file(path(id, File::Exit)));
  }
};

TEST(Supervisor, RunsTheCommandWithItsOwnAppendOnlyBlockingOutput) {
  Home home;
  // The task reports the file status flags of its standard output.
  home.prepare("ok", "echo out; grep flags /proc/self/fdinfo/1 >&2", wire::StderrMode::Separate);
  Outcome outcome = home.supervise("ok");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(read_file(home.path("ok", File::Log)), "out\n");
  std::string flags = read_file(home.path("ok", File::Stderr));
  ASSERT_EQ(flags.rfind("flags:", 0), 0u) << flags;
  const long bits = std::stol(flags.substr(6), nullptr, 8);
  EXPECT_NE(bits & O_APPEND, 0);
  EXPECT_EQ(bits & O_NONBLOCK, 0);
  struct stat st;
  ASSERT_EQ(::stat(home.path("ok", File::Stderr).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto fact = home.exit_fact("ok");
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->code, 0);
}

TEST(Supervisor, ReadsARequestLargerThanASmallRecord) {
  Home home;
  // Larger than the bound of small records, within what one argument of
  // the shell may hold.
  home.prepare("big", "echo ok #" + std::string(100 * 1024, 'x'));
  Outcome outcome = home.supervise("big");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(read_file(home.path("big", File::Log)), "ok\n");
}

TEST(Supervisor, PlantedFilesAreRefusedAndNothingOutsideIsWritten) {
  struct Case {
    std::string name;
    File file;
    // Puts something in place of the file (removing what the start left).
    std::function<void(Home&, const std::string& path)> plant;
    // The launch error; "<path>" stands for the planted file's path.
    std::string error;
  };
  UniqueFd reader;  // keeps a planted FIFO open for reading
  auto link_to = [](std::string target) {
    return [target](Home& home, const std::string& path) {
      ::unlink(path.c_str());
      ASSERT_EQ(::symlink((home.outside + "/" + target).c_str(), path.c_str()), 0);
    };
  };
  auto fifo = [](Home&, const std::string& path) {
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  const std::string stderr_exists =
      "cannot open the task's standard error file: File exists (os error 17)";
  const Case cases[] = {
      {"stderr: link to a file outside", File::Stderr, link_to("target"), stderr_exists},
      {"stderr: link to a new file outside", File::Stderr, link_to("new"), stderr_exists},
      {"stderr: FIFO", File::Stderr, fifo, stderr_exists},
      {"stderr: an existing file", File::Stderr,
       [](Home&, const std::string& path) { write_file(path, "old\n"); }, stderr_exists},
      {"log: link to a file outside", File::Log, link_to("target"),
       "cannot open the task log: Too many levels of symbolic links (os error 40)"},
      {"log: FIFO nobody reads", File::Log, fifo,
       "cannot open the task log: No such device or address (os error 6)"},
      {"log: FIFO with a reader", File::Log,
       [&](Home& home, const std::string& path) {
         fifo(home, path);
         reader = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(reader);
       },
       "cannot open the task log: <path> is not a regular file"},
      {"log: missing", File::Log, [](Home&, const std::string& path) { ::unlink(path.c_str()); },
       "cannot open the task log: No such file or directory (os error 2)"},
      {"request: link to /dev/zero", File::Request,
       [](Home&, const std::string& path) {
         ::unlink(path.c_str());
         ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
       },
       "cannot read the task request: <path> is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.prepare("t", "echo out; echo err >&2; touch ran", wire::StderrMode::Separate);
    const std::string planted = home.path("t", c.file);
    c.plant(home, planted);
    struct stat before {};
    const bool planted_something = ::lstat(planted.c_str(), &before) == 0;

    Outcome outcome = home.supervise("t");
    EXPECT_EQ(outcome.status, 1);
    std::string expected = c.error;
    if (auto at = expected.find("<path>"); at != std::string::npos)
      expected.replace(at, 6, planted);
    EXPECT_EQ(read_file(home.path("t", File::LaunchError)), expected);
    // The command never ran, and nothing beyond the tasks directory changed.
    EXPECT_FALSE(present(home.dir / "ran"));
    std::set<std::string> outside;
    for (const auto& entry : std::filesystem::directory_iterator(home.outside))
      outside.insert(entry.path().filename());
    EXPECT_EQ(outside, std::set<std::string>{"target"});
    EXPECT_EQ(read_file(home.outside + "/target"), "keep\n");
    EXPECT_FALSE(present(home.path("t", File::Meta)));
    EXPECT_FALSE(present(home.path("t", File::Exit)));
    // What was planted is still there, untouched.
    struct stat after {};
    EXPECT_EQ(::lstat(planted.c_str(), &after) == 0, planted_something);
    if (planted_something) {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_size, before.st_size);
    }
    if (reader) {
      // No byte reached the FIFO's reader.
      char byte;
      EXPECT_LE(::read(reader.get(), &byte, 1), 0);
      reader.reset();
    }
  }
}

TEST(Supervisor, AnUnreadableStopRecordStopsWithTheDefaultGrace) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
      // A record that would ask for an expiry, padded beyond the bound.
      {"oversized record",
       [](const std::string& path) {
         write_file(path, "{\"grace_ms\":600000,\"expired\":true}" + std::string(100 * 1024, ' '));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // The task ignores TERM: only the KILL after the grace ends it. The stop
    // is planted once it does, so the TERM cannot come first.
    home.prepare("s", "trap '' TERM; touch ready; sleep 1000 & wait");
    Outcome outcome = home.supervise("s", [&] {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!present(home.dir / "ready") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      c.plant(home.path("s", File::Stop));
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    auto fact = home.exit_fact("s");
    ASSERT_TRUE(fact) << fact.error().render();
    EXPECT_EQ(fact->signal, "KILL");
    EXPECT_FALSE(present(home.path("s", File::Expired)));
  }
}

TEST(Supervisor, AnExitWriteThatCannotSucceedIsLoggedAndEndsTheSupervisor) {
  Home home;
  // The task puts a directory where its exit fact goes: renaming the record
  // over it fails, and no retry could help.
  home.prepare("dir", "mkdir '" + home.path("dir", File::Exit) + "'; exit 3");
  Outcome outcome = home.supervise("dir");
  EXPECT_EQ(outcome.status, 1);
  auto lines = Home::log_lines(outcome.err);
  ASSERT_EQ(lines.size(), 1u) << outcome.err;
  const nlohmann::json& line = lines[0];
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_EQ(line["target"], "tandor_radu::runtime");
  EXPECT_EQ(line["fields"],
            nlohmann::json(
                {{"message", "task supervisor failed"},
                 {"id", "dir"},
                 {"error", "cannot write the task's exit fact: Is a directory (os error 21)"}}));
  // The failed write left nothing behind.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home.tasks))
    names.insert(entry.path().filename());
  EXPECT_EQ(names,
            (std::set<std::string>{"dir.exit", "dir.log", "dir.meta", "dir.pgid", "dir.request"}));
  EXPECT_TRUE(std::filesystem::is_empty(home.path("dir", File::Exit)));
}

}  // namespace
}  // namespace radu::task
