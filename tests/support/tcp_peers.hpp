// The TCP connections a process holds, for tests and benchmarks that watch
// a server let its clients go: the peers' ports, read from /proc, and the
// port of a client's own end to find it among them.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace radu::test_support {

// The peers' ports of the IPv4 TCP connections process `pid` holds open
// (its sockets' inodes matched against its network namespace's table).
inline std::set<int> tcp_peer_ports(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fds.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[64] = {};
      const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (text.starts_with("socket:[")) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<int> ports;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, skip, inode;
    fields >> slot >> local >> remote;
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> inode;
    if (inodes.contains(inode))
      ports.insert(std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16));
  }
  return ports;
}

// The local port of the IPv4 socket `fd`.
inline int local_port(int fd) {
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size);
  return ntohs(mine.sin_port);
}

}  // namespace radu::test_support
