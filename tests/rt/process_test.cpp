/*
 * Tests spawning child processes. Each test fills SpawnOptions, calls spawn_process, talks to the
 * child through the returned pipes and waits on its pid for a ChildStatus. Most children report
 * their own state by running cat or ls on /proc/self files, and helpers here parse that text for
 * the signal masks, the open descriptors and the process group and session ids. Other tests cover
 * pipes on all three standard streams, a standard stream taken from a low parent descriptor,
 * environment, argv[0] and working directory, and spawn failures that come back as OS errors with
 * their rendered text.
 */
#include "rt/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/runtime.hpp"

#include "rt/reaper.hpp"

namespace radu::rt {
namespace {

struct Ran {
  std::string out;
  ChildStatus status;
};

// Spawns with stdout on a pipe, reads it to the end and waits for the child.
Ran run(SpawnOptions o) {
  // stdout is forced to a pipe whatever the caller set, because this helper reads the output.
  o.stdout_mode = Stdio::pipe();
  auto child = spawn_process(o);
  if (!child) throw std::runtime_error(child.error().render());
  Ran r;
  // Reading to the end before waiting matters: a child that writes more than a pipe holds would
  // otherwise block while the parent waits on it.
  r.out = test_support::read_to_end(child->stdout_pipe.get());
  auto status = wait_for_child(child->pid);
  if (!status) throw std::runtime_error(status.error().render());
  r.status = *status;
  return r;
}

// Matches the line that starts with "key:" and returns the rest after skipping spaces and tabs.
// For example, "SigIgn:\t0000000000000000" gives the sixteen zeros. With no matching line it
// returns an empty string.
std::string status_field(const std::string& status_file, const std::string& key) {
  std::istringstream in(status_file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  return "";
}

// Restores a signal's disposition and this thread's mask on scope exit.
struct SignalStateGuard {
  // The saved SIGPIPE action and signal mask that the destructor puts back.
  struct sigaction old_pipe {};
  sigset_t old_mask{};
  SignalStateGuard() {
    sigaction(SIGPIPE, nullptr, &old_pipe);
    pthread_sigmask(SIG_SETMASK, nullptr, &old_mask);
  }
  ~SignalStateGuard() {
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
};

TEST(SpawnProcess, ChildHasDefaultSignalsAndAnEmptyMask) {
  SignalStateGuard restore;
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  // What this test relies on: the parent really ignores and blocks them.
  const Ran self = run({.program = "/bin/cat", .argv = {"cat", "/proc/self/status"}});
  EXPECT_EQ(status_field(self.out, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(self.out, "SigBlk"), "0000000000000000");
  EXPECT_TRUE(self.status.success());

  // The same check through sh, so the clean state also holds for a program started by a shell.
  const Ran via_shell = run({.program = "/bin/sh", .argv = {"sh", "-c", "cat /proc/self/status"}});
  EXPECT_EQ(status_field(via_shell.out, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(via_shell.out, "SigBlk"), "0000000000000000");
}

std::set<int> child_fds(const std::string& ls_output) {
  // `ls -l /proc/self/fd` lines: "... 3 -> /path". The directory ls itself
  // opened to list shows up as /proc/<pid>/fd and is not inherited.
  std::set<int> fds;
  std::istringstream in(ls_output);
  std::string line;
  while (std::getline(in, line)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
        target.substr(target.size() - 3) == "/fd")
      continue;
    // The number is the field between the last space before the arrow and the arrow itself. For
    // example, "lr-x ... 3 -> /dev/null" yields 3.
    const auto start = line.rfind(' ', arrow - 1) + 1;
    fds.insert(std::stoi(line.substr(start, arrow - start)));
  }
  return fds;
}

TEST(SpawnProcess, ChildKeepsOnlyStdioAndKeepFds) {
  // Descriptors without close-on-exec around and between the kept ones must
  // still be closed in the child; kept ones are close-on-exec here.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // The leaky descriptors sit below, between and above the kept ones. A close that stopped at a
  // kept descriptor or covered only one range would leave one of them open.
  const int leaky[] = {40, 43, 60};
  const int kept[] = {41, 45};
  for (int fd : leaky) ASSERT_EQ(::dup2(null_fd, fd), fd);  // dup2 leaves close-on-exec clear
  for (int fd : kept) ASSERT_EQ(::dup3(null_fd, fd, O_CLOEXEC), fd);

  const Ran r =
      run({.program = "/bin/ls", .argv = {"ls", "-l", "/proc/self/fd"}, .keep_fds = {45, 41}});
  EXPECT_TRUE(r.status.success()) << r.out;
  EXPECT_EQ(child_fds(r.out), (std::set<int>{0, 1, 2, 41, 45})) << r.out;

  // In the parent the kept descriptors are still close-on-exec.
  for (int fd : kept) EXPECT_TRUE(test_support::has_cloexec(fd));
  for (int fd : leaky) ::close(fd);
  for (int fd : kept) ::close(fd);
  ::close(null_fd);
}

TEST(SpawnProcess, WithoutKeepFdsOnlyStdioSurvives) {
  const int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  // The descriptor is above stdio and lacks close-on-exec, so only spawn's own closing keeps it
  // out of the child.
  ASSERT_GE(fd, 3);
  const Ran r = run({.program = "/bin/ls", .argv = {"ls", "-l", "/proc/self/fd"}});
  EXPECT_EQ(child_fds(r.out), (std::set<int>{0, 1, 2})) << r.out;
  ::close(fd);
}

TEST(SpawnProcess, SessionAndProcessGroupOptions) {
  struct Case {
    const char* name;
    bool new_session;
    bool new_group;
    bool expect_session_leader;
    bool expect_group_leader;
  };
  const Case cases[] = {
      {"plain", false, false, false, false},
      {"new process group", false, true, false, true},
      {"new session", true, false, true, true},
      {"both", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o{.program = "/bin/cat", .argv = {"cat", "/proc/self/stat"}};
    o.new_session = c.new_session;
    o.new_process_group = c.new_group;
    const Ran r = run(o);
    ASSERT_TRUE(r.status.success());
    // pid (comm) state ppid pgrp session ...
    std::istringstream in(r.out.substr(r.out.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    in >> state >> ppid >> pgrp >> session;
    // stol reads the leading pid and stops at the first space.
    const long pid = std::stol(r.out);
    // A new session makes the child leader of both a session and a group. A new group alone makes
    // it leader of the group only.
    EXPECT_EQ(session == pid, c.expect_session_leader);
    EXPECT_EQ(pgrp == pid, c.expect_group_leader);
  }
}

TEST(SpawnProcess, PipesCarryStdinStdoutAndStderr) {
  SpawnOptions o{.program = "/bin/sh",
                 .argv = {"sh", "-c", "read line; echo \"out:$line\"; echo err >&2"}};
  o.stdin_mode = Stdio::pipe();
  o.stdout_mode = Stdio::pipe();
  o.stderr_mode = Stdio::pipe();
  auto child = spawn_process(o);
  ASSERT_TRUE(child) << child.error().render();
  // The parent's pipe ends must be close-on-exec so later children do not inherit them.
  for (const UniqueFd* fd : {&child->stdin_pipe, &child->stdout_pipe, &child->stderr_pipe})
    EXPECT_TRUE(test_support::has_cloexec(fd->get()));
  ASSERT_EQ(::write(child->stdin_pipe.get(), "hello\n", 6), 6);
  // Closing stdin gives the shell's read an end of file after the line. stdout is read fully
  // before stderr, which works here because stderr gets only a few bytes.
  child->stdin_pipe.reset();
  EXPECT_EQ(test_support::read_to_end(child->stdout_pipe.get()), "out:hello\n");
  EXPECT_EQ(test_support::read_to_end(child->stderr_pipe.get()), "err\n");
  EXPECT_EQ(wait_for_child(child->pid), ChildStatus::exited(0));
}

TEST(SpawnProcess, StdioFromLowDescriptorsIsNotOverwritten) {
  // stdout comes from the parent's descriptor 0 while stdin is /dev/null:
  // setting up the child's descriptor 0 must not clobber the source of its
  // descriptor 1.
  auto p = make_pipe();
  ASSERT_TRUE(p);
  // Keeps the real stdin above 2 and close-on-exec, so it can be put back and is not inherited.
  const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stdin, 0);
  // Descriptor 0 is now the pipe's write end. Once p->write is reset it is the only copy in this
  // process, so the read end sees an end of file only when it and the child's copy are closed.
  ASSERT_EQ(::dup2(p->write.get(), 0), 0);
  p->write.reset();

  SpawnOptions o{.program = "/bin/sh", .argv = {"sh", "-c", "cat; echo done"}};
  o.stdin_mode = Stdio::null();
  // from_fd(0) names the parent's 0, which is the pipe. If the child's 0 were set to /dev/null
  // first, its stdout would become /dev/null and nothing would reach the pipe.
  o.stdout_mode = Stdio::from_fd(0);
  auto child = spawn_process(o);
  ::dup2(saved_stdin, 0);  // also drops this process's copy of the write end
  ::close(saved_stdin);
  ASSERT_TRUE(child) << child.error().render();
  EXPECT_EQ(test_support::read_to_end(p->read.get()), "done\n");  // cat read nothing from /dev/null
  EXPECT_EQ(wait_for_child(child->pid), ChildStatus::exited(0));
}

TEST(SpawnProcess, EnvironmentArgv0AndWorkingDirectory) {
  // env replaces the whole environment, so env prints just the one variable.
  EXPECT_EQ(run({.program = "/usr/bin/env",
                 .argv = {"env"},
                 .env = std::vector<std::string>{"ONLY=this"}})
                .out,
            "ONLY=this\n");
  // argv[0] is independent of program, so sh sees custom-name as $0.
  EXPECT_EQ(run({.program = "/bin/sh", .argv = {"custom-name", "-c", "echo $0"}}).out,
            "custom-name\n");
  EXPECT_EQ(run({.program = "/bin/pwd", .argv = {"pwd"}, .cwd = std::string("/")}).out, "/\n");
}

TEST(SpawnProcess, FailuresAreOsErrors) {
  struct Case {
    const char* name;
    SpawnOptions options;
    const char* rendered;
  };
  // Each failure comes back from spawn_process with its errno rendered. For example, exec of a
  // directory gives EACCES (13), and a keep_fds entry that is not open gives EBADF (9).
  const Case cases[] = {
      {"missing program",
       {.program = "/nonexistent/program"},
       "No such file or directory (os error 2)"},
      {"a directory", {.program = "/"}, "Permission denied (os error 13)"},
      {"missing cwd",
       {.program = "/bin/true", .cwd = std::string("/nonexistent/dir")},
       "No such file or directory (os error 2)"},
      {"keep fd not open",
       {.program = "/bin/true", .keep_fds = {987}},
       "Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn_process(c.options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), ErrorKind::Os);
    EXPECT_EQ(child.error().render(), c.rendered);
  }
}

}  // namespace
}  // namespace radu::rt
