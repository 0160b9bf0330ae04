// FakePlatform: the platform's tunnel endpoint for tests, a node WebSocket
// server over HTTPS (tests/fakes/platform/fake_platform.js) on 127.0.0.1,
// run as a child process. Its certificate is TestCa's server certificate
// (names "localhost" and 127.0.0.1), or with `untrusted_certificate` a
// self-signed one made by the openssl command. Tests script it with
// command() and read what it saw with events() and wait_for(); see the
// script's head for the commands and events.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace radu::fakes {

class FakePlatform {
 public:
  struct Options {
    bool untrusted_certificate = false;
  };
  FakePlatform();
  explicit FakePlatform(Options options);
  ~FakePlatform();  // ends the child and removes its files
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::uint16_t port() const { return port_; }
  // A port that accepts TCP connections and never answers a byte.
  std::uint16_t stall_port() const { return stall_port_; }
  // "wss://localhost:<port><path>"
  std::string url(std::string_view path = "/v1/agent/tunnel") const;

  // Sends one command and waits until the script has carried it out; false
  // (with the script's message in `last_error()`) when it could not.
  bool command(nlohmann::json command);
  std::string last_error() const;

  // Every event reported so far, in order.
  std::vector<nlohmann::json> events() const;
  // The first event at index `from` or later for which `match` holds,
  // waiting up to `limit` for it.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20),
                                         std::size_t from = 0) const;
  // The first text message whose JSON "op" is `op`, waiting for it; the
  // parsed frame.
  std::optional<nlohmann::json> wait_for_op(
      std::string_view op, std::chrono::milliseconds limit = std::chrono::seconds(20),
      std::size_t from = 0) const;
  // Every text message received, parsed (messages that are not JSON left out).
  std::vector<nlohmann::json> frames() const;
  // The received frames whose "op" is `op` (and, when given, whose
  // "session" is `session`), in arrival order.
  std::vector<nlohmann::json> frames_with_op(std::string_view op,
                                             std::optional<std::string> session = {}) const;

  // What the "ma.events" frames of one session carried, in arrival order,
  // with every fault found in them: an item whose "cursor" is not decimal
  // text or differs from its event's own "cursor", a cursor that does not
  // follow the one before it (the first one follows 0) by exactly 1, except
  // for a larger step at the start of a batch marked "events_lost", and an
  // "events_lost" on a batch that follows without a gap.
  struct EventsReceived {
    std::vector<std::uint64_t> cursors;
    std::vector<std::size_t> batch_sizes;
    std::vector<bool> lost;  // per batch
    std::vector<std::string> faults;
  };
  EventsReceived events_received(const std::string& session) const;

 private:
  void read_events(int fd);

  std::string dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  std::uint16_t port_ = 0;
  std::uint16_t stall_port_ = 0;
  std::uint64_t next_seq_ = 1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  bool exited_ = false;
  std::string last_error_;
};

}  // namespace radu::fakes
