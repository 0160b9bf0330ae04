// Clients that end their side of the connection after their request, in
// process: a half-close is not a cancellation on either transport (the
// answer still comes, an event stream goes on), while a close or a reset
// still cancels the request's handler at once.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/endpoint_fixture.hpp"
#include "agent/h2_client.hpp"
#include "agent/session/manager.hpp"
#include "rt/time.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"

namespace radu::agent::http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using agent::testing::H2Client;
using test_support::eventually;

// What the lookups of sessions the manager does not hold went through: each
// waits `wait` before finding nothing, unless it is cancelled first.
struct Lookups {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
};

asio::awaitable<std::shared_ptr<Session>> look_up(std::shared_ptr<Lookups> lookups,
                                                  rt::Duration wait) {
  ++lookups->started;
  struct Count {
    Lookups& lookups;
    bool done = false;
    ~Count() { ++(done ? lookups.finished : lookups.cancelled); }
  } count{*lookups};
  co_await rt::sleep(wait);
  count.done = true;
  co_return nullptr;
}

std::shared_ptr<SessionManager> waiting_lookups(std::shared_ptr<Lookups> lookups,
                                                rt::Duration wait) {
  RestoreHook restore = [lookups, wait](SessionManager&,
                                        std::string) -> asio::awaitable<std::shared_ptr<Session>> {
    // The hook's state is copied into the frame: the lambda object may be
    // gone by the time the wait ends.
    return look_up(lookups, wait);
  };
  return SessionManager::create(AgentConfig{}, std::move(restore));
}

struct WaitingEndpoint : agent::testing::LoopbackEndpoint {
  explicit WaitingEndpoint(rt::Duration wait,
                           std::shared_ptr<Lookups> l = std::make_shared<Lookups>())
      : LoopbackEndpoint(timing(), waiting_lookups(l, wait)), lookups(std::move(l)) {}
  static EndpointTiming timing() {
    EndpointTiming t;
    t.keep_alive = 1h;
    return t;
  }
  std::shared_ptr<Lookups> lookups;
};

// Everything the server sends until it closes the connection.
std::string read_to_close(int fd) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + test_support::kSoon;
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  return seen;
}

// An HTTP/1.1 request is answered to a client that shut its write side
// right after sending it, with an interim 100 first when its handler was
// still running and the client speaks HTTP/1.1; the connection closes after
// the answer.
TEST(HalfClose, Http1RequestsAreAnswered) {
  WaitingEndpoint endpoint(300ms);
  endpoint.add_session("sesn_a", 2);
  struct Case {
    std::string name;
    std::string request;
    std::string answer_starts;  // everything sent, up to the body
  };
  const std::string tok = "Authorization: Bearer tok\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::vector<Case> cases = {
      {"a lookup that waits", "GET /v1/sessions/missing HTTP/1.1\r\nHost: x\r\n" + tok + "\r\n",
       interim + "HTTP/1.1 404 Not Found\r\n"},
      {"its events page", "GET /v1/sessions/missing/events HTTP/1.1\r\nHost: x\r\n" + tok + "\r\n",
       interim + "HTTP/1.1 404 Not Found\r\n"},
      {"a post with its body",
       "POST /v1/sessions/missing/events HTTP/1.1\r\nHost: x\r\n" + tok +
           "Content-Length: 13\r\n\r\n{\"events\":[]}",
       interim + "HTTP/1.1 404 Not Found\r\n"},
      {"HTTP/1.0, which gets no interim answer",
       "GET /v1/sessions/missing HTTP/1.0\r\nHost: x\r\n" + tok + "\r\n",
       "HTTP/1.0 404 Not Found\r\n"},
      {"an answer at once", "GET /nowhere HTTP/1.1\r\nHost: x\r\n" + tok + "\r\n",
       "HTTP/1.1 404 Not Found\r\n"},
      {"a held session", "GET /v1/sessions/sesn_a HTTP/1.1\r\nHost: x\r\n" + tok + "\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"without the token", "GET /v1/sessions/missing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = agent::testing::connect_loopback(endpoint.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test_support::send_all(fd, c.request));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const std::string seen = read_to_close(fd);
    ::close(fd);
    EXPECT_TRUE(seen.starts_with(c.answer_starts)) << seen;
  }
  EXPECT_EQ(endpoint.lookups->cancelled, 0);
}

// An event stream goes on after its client half-closed: later events still
// arrive, and the subscription stays until the client closes.
TEST(HalfClose, AnHttp1EventStreamGoesOn) {
  WaitingEndpoint endpoint(0ms);
  auto session = endpoint.add_session("sesn_a", 1);
  const int fd = agent::testing::connect_loopback(endpoint.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test_support::send_all(fd,
                                     "GET /v1/sessions/sesn_a/events/stream HTTP/1.1\r\nHost: x\r\n"
                                     "Authorization: Bearer tok\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return session->newest_cursor.receiver_count() == 1; }));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  agent::testing::LoopbackEndpoint::append(*session, json{{"type", "agent.message"}, {"n", "late"}},
                                           /*end=*/true);
  const std::string seen = read_to_close(fd);
  ::close(fd);
  EXPECT_NE(seen.find(R"("n":"late")"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("0\r\n\r\n")) << seen;  // the body ended whole
}

TEST(HalfClose, Http2StreamsInFlightAreAnswered) {
  WaitingEndpoint endpoint(300ms);
  auto session = endpoint.add_session("sesn_a", 1);
  H2Client client(endpoint.port());
  const auto slow = client.request("GET", "/v1/sessions/missing");
  const auto events = client.request("GET", "/v1/sessions/sesn_a/events/stream");
  ASSERT_TRUE(client.run_until([&] { return session->newest_cursor.receiver_count() == 1; }));
  client.shutdown_write();
  agent::testing::LoopbackEndpoint::append(*session, json{{"type", "agent.message"}, {"n", "late"}},
                                           /*end=*/true);
  EXPECT_TRUE(
      client.run_until([&] { return client.reply(slow).closed && client.reply(events).closed; }));
  EXPECT_EQ(client.reply(slow).status, 404);
  EXPECT_EQ(json::parse(client.reply(slow).body, nullptr, false)["error"].value("message", ""),
            "session missing not found");
  EXPECT_NE(client.reply(events).body.find(R"("n":"late")"), std::string::npos);
  EXPECT_TRUE(client.goaway_received());
  // With nothing left in flight, the server closes the connection.
  EXPECT_TRUE(agent::testing::closed_by_peer(client.fd()));
  EXPECT_EQ(endpoint.lookups->cancelled, 0);
}

// How a client leaves while its request's handler waits.
enum class Leave { Close, Reset };

// Makes the close of `fd` a reset when `how` says so.
void prepare_leaving(int fd, Leave how) {
  if (how != Leave::Reset) return;
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// A client that closes or resets its connection while its request's
// handler waits cancels the handler, long before the wait would end, on
// either transport; an HTTP/2 stream reset does too.
TEST(HalfClose, ACloseOrAResetStillCancelsTheHandler) {
  WaitingEndpoint endpoint(1h);
  auto& lookups = *endpoint.lookups;
  int expected = 0;
  for (const Leave how : {Leave::Close, Leave::Reset}) {
    SCOPED_TRACE(how == Leave::Close ? "close" : "reset");
    const int fd = agent::testing::connect_loopback(endpoint.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test_support::send_all(
        fd, "GET /v1/sessions/missing HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return lookups.started == expected + 1; }));
    prepare_leaving(fd, how);
    ::close(fd);
    ++expected;
    EXPECT_TRUE(eventually([&] { return lookups.cancelled == expected; }));

    H2Client client(endpoint.port());
    client.request("GET", "/v1/sessions/missing");
    ASSERT_TRUE(client.run_until([&] { return lookups.started == expected + 1; }));
    prepare_leaving(client.fd(), how);
    client.close();
    ++expected;
    EXPECT_TRUE(eventually([&] { return lookups.cancelled == expected; }));
  }
  H2Client client(endpoint.port());
  const auto id = client.request("GET", "/v1/sessions/missing");
  ASSERT_TRUE(client.run_until([&] { return lookups.started == expected + 1; }));
  client.reset(id);
  EXPECT_TRUE(eventually([&] { return lookups.cancelled == expected + 1; }));
  EXPECT_EQ(lookups.finished, 0);
}

}  // namespace
}  // namespace radu::agent::http
