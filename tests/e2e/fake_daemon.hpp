// A scripted stand-in for the daemon: listens where a daemon of `home`
// would, takes one connection, keeps its request line, writes `answer`
// (nothing at all when empty: the connection closes unanswered) and closes.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "e2e/harness.hpp"

namespace radu::e2e {

class FakeDaemon {
 public:
  FakeDaemon(const std::string& home, std::string answer) : answer_(std::move(answer)) {
    ::mkdir((home + "/run").c_str(), 0755);
    const std::string path = home + "/run/tandor-radu.sock";
    ::unlink(path.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen at " + path);
    thread_ = std::thread([this] {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buf[65536];
      while (received_.find('\n') == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      send_all(conn, answer_);
      ::close(conn);
    });
  }
  ~FakeDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // The request line, once the connection has been served.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::string answer_;
  int listener_ = -1;
  std::string received_;
  std::thread thread_;
};

}  // namespace radu::e2e
