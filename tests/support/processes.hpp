// A child process that leads its own process group, as a task's command
// does, with SIGTERM blocked: a TERM sent to it stays pending and visible
// while it keeps running.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace radu::test_support {

inline pid_t spawn_group_leader(std::vector<const char*> argv = {"/bin/sleep", "30"}) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &term);
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char* const*>(argv.data()), environ);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Whether SIGTERM waits, blocked, in the process's shared pending set.
inline bool term_pending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("ShdPnd:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

}  // namespace radu::test_support
