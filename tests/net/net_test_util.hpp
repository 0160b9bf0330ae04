// Helpers for the HTTP client's tests: a raw loopback TCP server for what the
// scripted fakes do not write (chunked or close-delimited bodies, interim
// answers, bytes trickled or stalled mid-body) or to relay a connection from
// another loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace radu::net::testing {

// Reads up to the blank line that ends a request head (bodies are not read).
inline std::string read_head(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head += c;
  }
  return head;
}

// Waits until the peer closes the connection (true) or `limit` passes
// (false). Data that arrives meanwhile is read and dropped.
inline bool wait_for_close(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// A loopback TCP server: each accepted connection is handed to `serve` on a
// thread of its own and closed when `serve` returns. The destructor shuts
// every open connection down (so that a `serve` blocked in a read or a poll
// returns) and joins the threads.
class RawServer {
 public:
  using Serve = std::function<void(int fd)>;

  explicit RawServer(Serve serve, const std::string& address = "127.0.0.1")
      : serve_(std::move(serve)), address_(address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen on " + address);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      ++connections_;
      open_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve_(fd);
        std::lock_guard lock(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
      });
    }
  }

  Serve serve_;
  std::string address_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::size_t connections_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

// Reads the request head, writes `bytes` and closes the connection.
inline RawServer::Serve answer_with(std::string bytes) {
  return [bytes](int fd) {
    read_head(fd);
    test_support::send_all(fd, bytes);
  };
}

// Relays each connection to 127.0.0.1:`port`, byte for byte both ways.
inline RawServer::Serve relay_to(std::uint16_t port) {
  return [port](int fd) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      bool open = true;
      while (open && ::poll(p, 2, -1) > 0) {
        for (int i = 0; i < 2 && open; ++i) {
          if (p[i].revents == 0) continue;
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          open = n > 0 && test_support::send_all(
                              p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
        }
      }
    }
    ::close(up);
  };
}

}  // namespace radu::net::testing
