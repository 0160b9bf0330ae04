// The endpoint's connections as such: which are let go when room runs short
// (Admission), and the bound on a connection that never shows the token.
#include "agent/http/admission.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/endpoint_fixture.hpp"
#include "agent/h2_client.hpp"
#include "rt/time.hpp"
#include "rt/yield.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"

namespace radu::agent::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::testing::H2Client;
using test_support::eventually;

TEST(AdmissionLimits, AnEighthOfTheDescriptorsAndAtLeast32AreKept) {
  struct Case {
    std::uint64_t descriptors;
    int usable;  // the connections' share, and the first crowded descriptor
  };
  const std::vector<Case> cases = {
      {20000, 17500}, {1024, 896}, {400, 350}, {256, 224}, {100, 68}, {32, 0}, {10, 0},
  };
  for (const Case& c : cases) {
    const AdmissionLimits limits = admission_limits(c.descriptors);
    EXPECT_EQ(limits.crowded_descriptor, c.usable) << c.descriptors;
    EXPECT_EQ(limits.most_connections, static_cast<std::size_t>(c.usable)) << c.descriptors;
    EXPECT_EQ(limits.most_unauthenticated, kMostUnauthenticated) << c.descriptors;
  }
}

// Connections admitted on descriptors numbered 10, 11, ...: which ones an
// admission evicts.
struct Admitted {
  Admission::Ticket* ticket = nullptr;  // lives in its task's frame
  rt::TaskHandle task;                  // shares the task with the admission's handle
};

asio::awaitable<void> hold(Admission::Ticket ticket, Admission::Ticket** out) {
  *out = &ticket;
  co_await rt::sleep(1h);
}

// Lets the aborts that were posted take effect.
asio::awaitable<void> settle() {
  for (int i = 0; i < 5; ++i) co_await rt::yield_now();
}

// Which of the first `n` connections have ended.
std::vector<bool> finished(const std::vector<Admitted>& connections, std::size_t n) {
  std::vector<bool> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(connections[i].task.is_finished());
  return out;
}

TEST(Admission, TheOldestWithoutTheTokenGoesFirstAndAnAuthenticatedOneNever) {
  auto runtime = test_support::make_runtime();
  runtime.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AdmissionLimits limits;
    limits.crowded_descriptor = 1000;
    limits.most_unauthenticated = 3;
    Admission admission(limits);
    std::vector<Admitted> connections(5);
    auto admit = [&](std::size_t i) {
      admission.admit(static_cast<int>(10 + i), [&](Admission::Ticket ticket) {
        connections[i].task =
            rt::TaskHandle::spawn(ex, hold(std::move(ticket), &connections[i].ticket));
        return connections[i].task;
      });
    };
    admit(0);
    admit(1);
    admit(2);
    co_await settle();
    // The oldest shows the token: it stays whatever comes.
    connections[0].ticket->authenticate();
    EXPECT_EQ(admission.unauthenticated(), 2u);
    admit(3);  // three without the token: at the cap, nobody goes yet
    co_await settle();
    EXPECT_EQ(finished(connections, 4), (std::vector<bool>{false, false, false, false}));
    admit(4);  // a fourth: the oldest without the token (1) makes room
    co_await settle();
    EXPECT_EQ(finished(connections, 5), (std::vector<bool>{false, true, false, false, false}));
    EXPECT_EQ(admission.unauthenticated(), 3u);
    EXPECT_EQ(admission.open(), 4u);  // the evicted one's task has ended
    // Evictions by hand (an accept that found no descriptor) go in order,
    // and end when only authenticated connections are left.
    EXPECT_TRUE(admission.evict_oldest());
    EXPECT_TRUE(admission.evict_oldest());
    EXPECT_TRUE(admission.evict_oldest());
    EXPECT_FALSE(admission.evict_oldest());
    co_await settle();
    EXPECT_EQ(finished(connections, 5), (std::vector<bool>{false, true, true, true, true}));
    EXPECT_EQ(admission.open(), 1u);
    EXPECT_TRUE(connections[0].ticket->authenticated());
    connections[0].task.abort();
    co_await settle();
    EXPECT_EQ(admission.open(), 0u);
  }());
}

// Each accept beyond the connections' share evicts one connection without
// the token, though the descriptors the evicted ones freed come back low.
TEST(Admission, BeyondTheConnectionsShareEachAcceptEvictsOne) {
  auto runtime = test_support::make_runtime();
  runtime.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AdmissionLimits limits;
    limits.most_connections = 3;
    Admission admission(limits);
    std::vector<Admitted> connections(6);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      // Always descriptor 10: a freed one is handed out again.
      admission.admit(10, [&](Admission::Ticket ticket) {
        connections[i].task =
            rt::TaskHandle::spawn(ex, hold(std::move(ticket), &connections[i].ticket));
        return connections[i].task;
      });
      co_await settle();
      if (i == 0) connections[0].ticket->authenticate();
    }
    EXPECT_EQ(finished(connections, 6), (std::vector<bool>{false, true, true, true, false, false}));
    EXPECT_EQ(admission.open(), 3u);
    for (auto& c : connections) c.task.abort();
    co_await settle();
    EXPECT_EQ(admission.open(), 0u);
  }());
}

TEST(Admission, AnAcceptOnACrowdedDescriptorEvictsOneConnectionWithoutTheToken) {
  auto runtime = test_support::make_runtime();
  runtime.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AdmissionLimits limits;
    limits.crowded_descriptor = 12;
    Admission admission(limits);
    std::vector<Admitted> connections(5);
    // Descriptors 10, 11 are below the mark, 12, 13, 14 at or above it.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      admission.admit(static_cast<int>(10 + i), [&](Admission::Ticket ticket) {
        connections[i].task =
            rt::TaskHandle::spawn(ex, hold(std::move(ticket), &connections[i].ticket));
        return connections[i].task;
      });
      co_await settle();
      if (i == 1) connections[1].ticket->authenticate();
    }
    // Three crowded accepts, three evictions: 0, 2 and 3 (1 showed the token).
    EXPECT_EQ(finished(connections, 5), (std::vector<bool>{true, false, true, true, false}));
    for (auto& c : connections) c.task.abort();
    co_await settle();
    EXPECT_EQ(admission.open(), 0u);
  }());
}

// A connection that keeps sending requests without the token is closed by
// its first request's deadline, on either transport, while one with the
// token, sending the same requests, goes on. (The requests come every 50 ms
// against a header time-out of 2 s: a wide margin for a busy machine.)
TEST(Admission, AConnectionWithoutTheTokenIsClosedAtItsFirstDeadlineHoweverBusy) {
  http::EndpointTiming timing;
  timing.header_timeout = 2s;
  agent::testing::LoopbackEndpoint endpoint(timing);
  for (const bool token : {false, true}) {
    SCOPED_TRACE(token ? "with the token" : "without the token");
    const agent::testing::FieldList fields =
        token ? agent::testing::with_token() : agent::testing::FieldList{};
    H2Client h2(endpoint.port());
    const int h1 = agent::testing::connect_loopback(endpoint.port());
    ASSERT_GE(h1, 0);
    const std::string request = std::string("GET /nowhere HTTP/1.1\r\nHost: x\r\n") +
                                (token ? "Authorization: Bearer tok\r\n" : "") + "\r\n";
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool h1_open = true, h2_open = true;
    while (std::chrono::steady_clock::now() < until && (h1_open || h2_open)) {
      // One request on each, each answered at once; over HTTP/2 the end is
      // announced by GOAWAY.
      if (h2_open) {
        const auto id = h2.request("GET", "/nowhere", fields);
        h2_open = h2.run_until([&] { return h2.reply(id).closed; }) && !h2.peer_closed() &&
                  !h2.goaway_received();
        if (h2_open) {
          EXPECT_EQ(h2.reply(id).status, token ? 404 : 401);
        }
      }
      if (h1_open) {
        char chunk[4096];
        h1_open = test_support::send_all(h1, request) && ::recv(h1, chunk, sizeof chunk, 0) > 0;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(h1_open, token);
    EXPECT_EQ(h2_open, token);
    ::close(h1);
  }
}

}  // namespace
}  // namespace radu::agent::http
