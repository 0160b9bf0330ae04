// The client handshake step on its own, against the TLS fake (the test CA
// trusted) and raw peers that hang up, reset, answer without TLS or stay
// silent: which step failed and how it is worded, with and without a
// deadline, and what a deadline or a cancellation leaves behind.
#include "net/tls_handshake.hpp"

#include <sys/socket.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "net/client_test_util.hpp"
#include "net/net_test_util.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RawServer;
using Outcome = std::expected<void, TlsHandshakeError>;

constexpr std::string_view kTruncated = "closed without close_notify";

// "ok", or the failed step and the caller's wording of it.
std::string describe(const Outcome& outcome) {
  if (outcome) return "ok";
  const TlsHandshakeError& error = outcome.error();
  switch (error.step) {
    case TlsHandshakeError::Step::Prepare: return "prepare: " + error.error.render();
    case TlsHandshakeError::Step::TimedOut: return "timed out";
    case TlsHandshakeError::Step::Refused:
      return "refused (" + error.refused + "): " + error.reason(kTruncated).render();
    case TlsHandshakeError::Step::Failed: return "failed: " + error.reason(kTruncated).render();
  }
  return "?";
}

// A loopback connection to `port` under a TLS stream of the client context.
struct Connected {
  explicit Connected(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
};

asio::awaitable<void> connect(Connected& c, std::uint16_t port) {
  co_await c.socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
  auto context = client_tls_context();
  if (!context) throw std::runtime_error(context.error().render());
  c.tls = std::make_unique<ssl::stream<tcp::socket&>>(c.socket, **context);
}

// The handshake with the peer at `port`, checked against `url`.
asio::awaitable<Outcome> handshake_with(std::uint16_t port, Url url,
                                        std::optional<rt::Clock::time_point> deadline) {
  Connected c(co_await asio::this_coro::executor);
  co_await connect(c, port);
  co_return co_await tls_handshake(*c.tls, url, deadline);
}

// Peers that read the client's first flight and then do one thing.
void read_hello(int fd) {
  char hello[16384];
  ::recv(fd, hello, sizeof hello, 0);
}

void hang_up(int fd) {
  read_hello(fd);
  ::shutdown(fd, SHUT_WR);
  testing::wait_for_close(fd, test_support::kSoon);
}

void reset(int fd) {
  read_hello(fd);
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

void answer_without_tls(int fd) {
  read_hello(fd);
  test_support::send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  testing::wait_for_close(fd, test_support::kSoon);
}

void stay_silent(int fd) {
  read_hello(fd);
  testing::wait_for_close(fd, test_support::kSoon);
}

TEST(TlsHandshake, EachOutcomeWithAndWithoutADeadline) {
  fakes::FakeHttpServer trusted([](const fakes::ReceivedRequest&) { return fakes::Reply(); },
                                fakes::FakeHttpServer::Options{.tls = true});
  RawServer hangs_up(hang_up);
  RawServer resets(reset);
  RawServer plain(answer_without_tls);
  const auto at = [](std::uint16_t port) { return ":" + std::to_string(port) + "/"; };
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"trusted, by name", trusted.port(), "https://localhost" + at(trusted.port()), "ok"},
      {"trusted, by address", trusted.port(), "https://127.0.0.1" + at(trusted.port()), "ok"},
      {"another name", trusted.port(), "https://door.example" + at(trusted.port()),
       "refused (hostname mismatch): certificate verify failed: hostname mismatch"},
      {"another address", trusted.port(), "https://127.0.0.2" + at(trusted.port()),
       "refused (IP address mismatch): certificate verify failed: IP address mismatch"},
      {"no host to check", trusted.port(), "mailto:someone",
       "prepare: the URL has no host to verify"},
      {"the peer hangs up", hangs_up.port(), "https://localhost" + at(hangs_up.port()),
       "failed: " + std::string(kTruncated)},
      {"the peer resets", resets.port(), "https://localhost" + at(resets.port()),
       "failed: Connection reset by peer (os error 104)"},
      {"the peer speaks no TLS", plain.port(), "https://localhost" + at(plain.port()),
       "failed: wrong version number"},
  };
  rt::Runtime runtime = test_support::make_runtime();
  for (const Case& c : cases) {
    for (bool with_deadline : {false, true}) {
      SCOPED_TRACE(c.name + (with_deadline ? ", with a deadline" : ", without a deadline"));
      std::optional<rt::Clock::time_point> deadline;
      if (with_deadline) deadline = rt::later(rt::Clock::now(), test_support::kSoon);
      const Outcome outcome = runtime.run(handshake_with(c.port, testing::url(c.url), deadline));
      EXPECT_EQ(describe(outcome), c.expected);
    }
  }
}

// Runs into a deadline on a silent peer, then closes the socket as the
// tunnel does. `kept` tells whether the state handed over was still held
// after the time-out, `released` whether it went once the handshake ended.
asio::awaitable<std::string> outlast_the_deadline(std::uint16_t port, bool& kept, bool& released) {
  Connected c(co_await asio::this_coro::executor);
  co_await connect(c, port);
  auto state = std::make_shared<int>(0);
  const std::weak_ptr<int> held = state;
  const Outcome outcome =
      co_await tls_handshake(*c.tls, testing::url("https://localhost:" + std::to_string(port)),
                             rt::later(rt::Clock::now(), 50ms), std::move(state));
  kept = !held.expired();
  c.socket.close();
  std::function<bool()> gone = [held] { return held.expired(); };
  released = co_await test_support::eventually_async(std::move(gone));
  co_return describe(outcome);
}

TEST(TlsHandshake, ADeadlineEndsTheWaitAndLeavesTheHandshakeRunningOnItsState) {
  RawServer silent(stay_silent);
  rt::Runtime runtime = test_support::make_runtime();
  bool kept = false;
  bool released = false;
  EXPECT_EQ(runtime.run(outlast_the_deadline(silent.port(), kept, released)), "timed out");
  EXPECT_TRUE(kept);
  EXPECT_TRUE(released);
}

TEST(TlsHandshake, WithoutADeadlineACancellationEndsTheHandshakeItself) {
  RawServer silent(stay_silent);
  rt::Runtime runtime = test_support::make_runtime();
  const auto url = testing::url("https://localhost:" + std::to_string(silent.port()));
  auto outcome =
      runtime.run(rt::with_deadline(handshake_with(silent.port(), url, std::nullopt), 50ms));
  // The handshake ended with the cancellation and delivered that as its
  // outcome, which the caller then turns into its own exception.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().step, TlsHandshakeError::Step::Failed);
  EXPECT_EQ(outcome->error().ec, asio::error::operation_aborted);
  EXPECT_THROW(rt::throw_if_aborted(outcome->error().ec), boost::system::system_error);
}

}  // namespace
}  // namespace radu::net
