// A fake ring target on loopback: the platform's JSON-RPC endpoint that
// ring.json names, served by a FakeHttpServer (plain or TLS). It answers each
// request with the next reply of its script, or with its default reply once
// the script is used up, and records every request with its arrival time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_http.hpp"

namespace radu::fakes {

class FakeRing {
 public:
  struct Options {
    bool tls = false;  // HTTPS with TestCa's server certificate
  };
  struct Arrival {
    ReceivedRequest request;
    std::chrono::steady_clock::time_point at;  // when the whole request was read
  };

  FakeRing();
  explicit FakeRing(Options options);
  ~FakeRing();
  FakeRing(const FakeRing&) = delete;
  FakeRing& operator=(const FakeRing&) = delete;

  // "<origin>/rpc", the URL to put into ring.json.
  std::string url() const;
  std::string origin() const;
  std::uint16_t port() const;

  // Replies used by the next requests in order.
  void push_replies(std::vector<Reply> replies);
  // The reply once the script is used up; 204 without a body at first.
  void set_default(Reply reply);

  // Every request received so far, in order.
  std::vector<Arrival> received() const;
  std::size_t count() const;
  // Waits until at least `n` requests arrived or `timeout` passed; answers
  // whether they did.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpServer server_;  // after state_: stopped before the state goes
};

}  // namespace radu::fakes
