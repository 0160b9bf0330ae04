// The HTTP client against loopback servers: what goes on the wire, the
// answers it reads, its failures and time limits, cancellation and the
// connection pool.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "net/client_test_util.hpp"

namespace radu::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::ReceivedRequest;
using fakes::Reply;
using testing::ClientTest;
using testing::in_turn;
using testing::outcome;
using testing::RawServer;
using testing::request;

using HttpClientTest = ClientTest;

std::string authority(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Each case compares the server's full header list, in order, so any header the client added
// beyond Host, Content-Length and the caller's own would fail the match.
TEST_F(HttpClientTest, WritesOnlyHostContentLengthAndTheCallersHeaders) {
  // The reply echoes the method in its body, so each case can tell that its own request was
  // answered.
  FakeHttpServer server([](const ReceivedRequest& r) {
    Reply reply = Reply::answer(200, "got " + r.method);
    reply.headers = {{"X-Answer", "yes"}};
    return reply;
  });
  const std::string host = authority(server.port());
  // `target` is the request line the server must see, with the fragment removed; `seen` is the
  // exact, ordered header list the server must receive.
  struct Case {
    std::string method;
    std::string path;  // may carry a fragment, which is not sent
    std::vector<Header> headers;
    std::optional<std::string> body;
    std::string target;
    fakes::Headers seen;
  } cases[] = {
      {"GET",
       "/v1/chunks/ab?x=1&y#part",
       {{"Authorization", "Bearer t"}, {"X-Two", "a\tb"}},
       std::nullopt,
       "/v1/chunks/ab?x=1&y",
       {{"Host", host}, {"Authorization", "Bearer t"}, {"X-Two", "a\tb"}}},
      {"PUT",
       "/v1/chunks/ab",
       {{"Authorization", "Bearer t"}},
       "chunk bytes",
       "/v1/chunks/ab",
       {{"Host", host}, {"Content-Length", "11"}, {"Authorization", "Bearer t"}}},
      // A present but empty body still says its length.
      {"PUT", "/empty", {}, "", "/empty", {{"Host", host}, {"Content-Length", "0"}}},
      {"POST",
       "/rpc",
       {{"content-type", "application/json"}, {"X-Dup", "1"}, {"X-Dup", "2"}},
       "{}",
       "/rpc",
       {{"Host", host},
        {"Content-Length", "2"},
        {"content-type", "application/json"},
        {"X-Dup", "1"},
        {"X-Dup", "2"}}},
  };
  // One client serves every case in turn, so later cases may run on a connection that earlier ones
  // left pooled.
  auto c = client();
  for (const auto& k : cases) {
    // A body of std::nullopt means no body at all; an empty string is a body of length zero.
    auto answer = send(c, request(k.method, server.origin() + k.path, k.headers, k.body));
    ASSERT_EQ(outcome(answer), "200 got " + k.method);
    // Header lookup ignores case: "x-answer" and "X-ANSWER" both find the "X-Answer" the server
    // wrote.
    EXPECT_EQ(answer->header("x-answer"), "yes");
    EXPECT_EQ(answer->header("X-ANSWER"), "yes");
    // The answer's own Content-Length must agree with the body the client read.
    EXPECT_EQ(answer->header("Content-Length"), std::to_string(answer->body.size()));
    // An absent header yields std::nullopt, not an empty string.
    EXPECT_EQ(answer->header("X-Missing"), std::nullopt);
    // Requests run one after another, so the last received request is the one this case just sent.
    const ReceivedRequest seen = server.received().back();
    EXPECT_EQ(seen.method, k.method);
    EXPECT_EQ(seen.target, k.target);
    EXPECT_EQ(seen.headers, k.seen) << k.method << " " << k.path;
    // A case without a body must reach the server with an empty body.
    EXPECT_EQ(seen.body, k.body.value_or(""));
  }
}

// The client does not follow redirects: the 302 and its Location come back, and the scripted 200
// is never asked for.
TEST_F(HttpClientTest, ARedirectIsTheAnswer) {
  Reply moved = Reply::answer(302, "moved");
  moved.headers = {{"Location", "/elsewhere"}};
  FakeHttpServer server(in_turn({moved, Reply::answer(200, "elsewhere")}));
  auto answer = send(client(), request("GET", server.origin() + "/here"));
  EXPECT_EQ(outcome(answer), "302 moved");
  EXPECT_EQ(answer->header("location"), "/elsewhere");
  // One received request proves the client never went to "/elsewhere".
  EXPECT_EQ(server.received().size(), 1u);
}

// Bad input is caught before any socket is opened; the server's zero connection count checks that.
TEST_F(HttpClientTest, RefusesBadHeadersBeforeSendingAnything) {
  FakeHttpServer server([](const ReceivedRequest&) { return Reply::answer(200); });
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  } cases[] = {
      {"X-A", "a\r\nInjected: 1", "invalid value for header `X-A`"},
      {"X-A", "a\nb", "invalid value for header `X-A`"},
      {"X-A", "a\rb", "invalid value for header `X-A`"},
      {"X-A", std::string("a\0b", 3), "invalid value for header `X-A`"},
      {"X-A", "\x01", "invalid value for header `X-A`"},
      {"X-A", "del\x7f", "invalid value for header `X-A`"},
      {"Bad Name", "v", "invalid header name `Bad Name`"},
      {"X:Y", "v", "invalid header name `X:Y`"},
      {"", "v", "invalid header name ``"},
  };
  auto c = client();
  for (const auto& k : cases) {
    // A valid header comes first, so the error must name the bad one rather than the first one
    // checked.
    const std::vector<Header> headers = {{"X-Fine", "ok"}, {k.name, k.value}};
    EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/", headers))),
              "failed: " + k.error);
  }
  // A method with a trailing space is rejected by the same check before sending.
  EXPECT_EQ(outcome(send(c, request("GET ", server.origin() + "/"))),
            "failed: invalid request method `GET `");
  // No connection was made for any of the nine header cases or the method case.
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_TRUE(server.received().empty());
}

// Answers the scripted fakes do not write, byte for byte.
TEST_F(HttpClientTest, ReadsEveryFormOfAnswer) {
  // `bytes` is written raw by the server, whatever the request; `max_body` bounds the body the
  // client accepts.
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t max_body;
    std::string expected;  // "%" stands for the server's host:port
  } cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       1 << 20, "200 hello world"},
      {"until close", "HTTP/1.1 200 OK\r\nX-Kind: close\r\n\r\nall of this", 1 << 20,
       "200 all of this"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", 1 << 20, "200 old"},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 1 << 20,
       "201 ok"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 1 << 20, "204 "},
      {"body at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfives", 5, "200 fives"},
      {"nothing", "", 1 << 20, "failed: the connection closed before an answer arrived"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", 1 << 20,
       "failed: the connection closed before the answer's head ended"},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       1 << 20, "failed: the connection closed before the answer's body ended"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 1 << 20,
       "failed: invalid answer from %: bad version"},
      {"declared body too long", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsixsix", 5,
       "failed: the answer body is larger than 5 bytes"},
      {"chunked body too long",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5,
       "failed: the answer body is larger than 5 bytes"},
      {"body until close too long", "HTTP/1.1 200 OK\r\n\r\nsixsix", 5,
       "failed: the answer body is larger than 5 bytes"},
  };
  // The limit is inclusive: a 5-byte body passes max_body 5 and a 6-byte one fails. With chunking
  // the chunks add up: 3 + 3 = 6 fails even though each chunk is under 5.
  auto c = client();
  for (const auto& k : cases) {
    // Each case gets a fresh raw server and so its own port, which is why the "%" marker is filled
    // in inside the loop.
    RawServer server(testing::answer_with(k.bytes));
    RequestLimits limits;
    limits.max_body = k.max_body;
    std::string expected = k.expected;
    if (auto at = expected.find('%'); at != std::string::npos)
      expected.replace(at, 1, authority(server.port()));
    EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"), limits)), expected) << k.name;
  }
}

// A sized body is read in place: every size comes back byte for byte, the
// ones around the string's inline capacity and its growth steps included,
// whether the body arrives with its head or after it.
TEST_F(HttpClientTest, SizedBodiesArriveWhole) {
  // Sizes range from empty through one byte and several small neighbours up to 1048583 bytes, (1
  // << 20) + 7.
  for (std::size_t size : {0, 1, 15, 16, 17, 25, 29, 30, 31, 4096, 65537, (1 << 20) + 7}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    // Byte i is 'a' + i % 26, e.g. byte 27 is 'b', so a dropped, repeated or shifted byte breaks
    // the comparison.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    // Each size is served twice, with no delay and with a 5 ms delay on the reply.
    for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(5)}) {
      fakes::Reply reply = fakes::Reply::answer(200, body);
      reply.delay = delay;
      fakes::FakeHttpServer server(in_turn({reply}));
      auto answer = send(client(), request("GET", server.origin() + "/b"));
      ASSERT_TRUE(answer) << outcome(answer);
      EXPECT_EQ(answer->body.size(), size);
      // EXPECT_TRUE on the comparison reports a mismatch without printing both bodies, which can
      // be a megabyte long.
      EXPECT_TRUE(answer->body == body);
    }
  }
}

// Three scripted replies on one client: a reset, a body cut short, and a whole body over the
// caller's limit.
TEST_F(HttpClientTest, BrokenAnswersFail) {
  Reply short_body = Reply::with(Reply::Action::ShortBody);
  short_body.body = "0123456789";
  FakeHttpServer server(
      in_turn({Reply::with(Reply::Action::Reset), short_body, Reply::answer(200, "0123456789")}));
  auto c = client();
  // A reset while reading is reported with the peer's host:port and the operating system's error
  // text and number.
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"))),
            "failed: cannot read the answer from " + authority(server.port()) +
                ": Connection reset by peer (os error 104)");
  // The fake announces a 10-byte body and closes before sending all of it.
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"))),
            "failed: the connection closed before the answer's body ended");
  // The third reply carries 10 bytes; with max_body 9 it is refused as too large, not cut to 9
  // bytes.
  RequestLimits limits;
  limits.max_body = 9;
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"), limits)),
            "failed: the answer body is larger than 9 bytes");
}

// The raw server is bound and then destroyed at the end of the inner block, so its port is known
// and no longer listening.
TEST_F(HttpClientTest, ConnectionRefused) {
  std::uint16_t port;
  {
    // The serve function does nothing; only the port matters.
    RawServer closed([](int) {});
    port = closed.port();
  }
  // The URL has no path, so the client must accept an origin alone.
  EXPECT_EQ(outcome(send(client(), request("GET", "http://127.0.0.1:" + std::to_string(port)))),
            "failed: cannot connect to " + authority(port) + ": Connection refused (os error 111)");
}

// Names under ".invalid" are reserved and never resolve; the 60 s total only bounds a slow
// resolver.
TEST_F(HttpClientTest, UnknownHost) {
  RequestLimits limits;
  limits.total = 60s;
  const std::string text =
      outcome(send(client(), request("GET", "http://no-such-host.invalid/"), limits));
  // Only the prefix is checked, since the resolver's own message after it depends on the system.
  EXPECT_TRUE(text.starts_with("failed: cannot resolve no-such-host.invalid: ")) << text;
}

// Writes a 10-byte body one byte at a time, `pause` apart.
RawServer::Serve trickle(std::chrono::milliseconds pause) {
  // Stops writing as soon as the client closes, so a client that gave up does not keep the server
  // thread busy for the full ten pauses.
  return [pause](int fd) {
    testing::read_head(fd);
    test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    for (char c : std::string("0123456789")) {
      // wait_for_close returns true when the client closed within `pause`.
      if (testing::wait_for_close(fd, pause)) return;
      test_support::send_all(fd, std::string(1, c));
    }
  };
}

// Writes the head and half the body, then waits for the client to give up.
void stall(int fd) {
  // Reads the request head first so the answer follows a complete request.
  testing::read_head(fd);
  test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
  // Holds the socket open for up to 60 s, far beyond any limit used with it, so only the client's
  // time limit can end the exchange.
  testing::wait_for_close(fd, 60s);
}

// Four servers each fail to finish in a different way; each case pairs one with a single limit.
TEST_F(HttpClientTest, TimeLimits) {
  FakeHttpServer hanging([](const ReceivedRequest&) { return Reply::with(Reply::Action::Hang); });
  Reply late = Reply::answer(200, "late");
  // A 30 s delay is far past the 300 ms total, so the answer never arrives in time.
  late.delay = 30s;
  FakeHttpServer slow([late](const ReceivedRequest&) { return late; });
  // Ten bytes 200 ms apart take about 2 s: past a 500 ms total, yet each gap is well under a 1 s
  // no-progress limit.
  RawServer trickling(trickle(200ms));
  RawServer stalling(stall);

  // Builds limits with only the total set, leaving every other limit at its default.
  auto total = [](rt::Duration d) {
    RequestLimits l;
    l.total = d;
    return l;
  };
  // Builds limits with only the no-progress gap set.
  auto no_progress = [](rt::Duration d) {
    RequestLimits l;
    l.no_progress = d;
    return l;
  };
  struct Case {
    std::string name;
    std::string origin;
    RequestLimits limits;
    std::string expected;
  } cases[] = {
      {"no answer, total", hanging.origin(), total(300ms), "timed out: timed out"},
      {"no answer, no progress", hanging.origin(), no_progress(300ms), "timed out: timed out"},
      {"a late answer", slow.origin(), total(300ms), "timed out: timed out"},
      {"a stalled body", stalling.origin(), no_progress(500ms), "timed out: timed out"},
      // The total covers the body; bytes that keep coming are progress.
      {"a slow body, total", trickling.origin(), total(500ms), "timed out: timed out"},
      {"a slow body, no progress", trickling.origin(), no_progress(1s), "200 0123456789"},
  };
  // One client across all cases: a timed-out request must not spoil the next request.
  auto c = client();
  for (const auto& k : cases)
    EXPECT_EQ(outcome(send(c, request("GET", k.origin + "/"), k.limits)), k.expected) << k.name;
}

// With keep_head_without_body, an answer that is no success is its head
// alone, its body not read; a success whose body fails is its head with
// the body's failure beside it. Neither leaves its connection to the next
// request. A failure before the head still fails.
TEST_F(HttpClientTest, AKeptHeadOutlivesItsBodysFailure) {
  // Builds a reply that announces a 10-byte body, carries an extra header, and closes before the
  // body is complete.
  auto cut = [](unsigned status) {
    Reply r = Reply::with(Reply::Action::ShortBody);
    r.status = status;
    r.headers = {{"X-Reason", "denied"}};
    r.body = "0123456789";
    return r;
  };
  // Served in order: 403 cut short, 500 with 11 bytes, 200 cut short, 200 with 11 bytes, a reset
  // before any answer, and a whole 200.
  FakeHttpServer server(in_turn({cut(403), Reply::answer(500, "0123456789A"), cut(200),
                                 Reply::answer(200, "0123456789A"),
                                 Reply::with(Reply::Action::Reset), Reply::answer(200, "whole")}));
  RawServer stalling(stall);

  // max_body 10 makes the 11-byte bodies one byte too large; the 300 ms total bounds the stalled
  // case at the end.
  RequestLimits limits;
  limits.keep_head_without_body = true;
  limits.max_body = 10;
  limits.total = 300ms;
  // Renders a plain outcome when the body did not fail, otherwise "status without its body (body):
  // kind: error", so one string shows both the head and the body's failure.
  auto kept = [](const HttpResult<Response>& r) {
    if (!r || !r->body_failure) return outcome(r);
    const HttpError& failure = *r->body_failure;
    return std::to_string(r->status) + " without its body (" + r->body +
           "): " + (failure.timed_out() ? "timed out: " : "failed: ") + failure.error.render();
  };
  auto c = client();
  const std::string origin = server.origin() + "/";
  auto refused = send(c, request("GET", origin), limits);
  // The 403's body is not read, so its short body causes no failure and the body stays empty.
  EXPECT_EQ(kept(refused), "403 ");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header("X-Reason"), "denied");
  // The 500 carries 11 bytes, over the limit of 10, yet shows no failure because its body is never
  // read.
  EXPECT_EQ(kept(send(c, request("GET", origin), limits)), "500 ");
  // A 200's body is read, so its early close comes back as a body failure beside the head, with an
  // empty body.
  EXPECT_EQ(kept(send(c, request("GET", origin), limits)),
            "200 without its body (): failed: the connection closed before the answer's body "
            "ended");
  auto large = send(c, request("GET", origin), limits);
  EXPECT_EQ(kept(large),
            "200 without its body (): failed: the answer body is larger than 10 bytes");
  ASSERT_TRUE(large);
  // The too-large case sets body_too_large, which lets callers tell it apart from other body
  // failures.
  EXPECT_TRUE(large->body_failure->body_too_large);
  // The reset comes before any head, so there is nothing to keep and the whole request fails.
  EXPECT_EQ(kept(send(c, request("GET", origin), limits)),
            "failed: cannot read the answer from " + authority(server.port()) +
                ": Connection reset by peer (os error 104)");
  // The fifth connection was fresh, so its reset was not retried; the whole 200 arrives on a
  // sixth.
  EXPECT_EQ(kept(send(c, request("GET", origin), limits)), "200 whole");
  // No answer whose body was not read whole left its connection behind.
  EXPECT_EQ(server.connections(), 6u);
  // The stalling server sends the head and half the body; the 300 ms total then runs out during
  // the body and becomes the body failure.
  EXPECT_EQ(kept(send(c, request("GET", stalling.origin() + "/"), limits)),
            "200 without its body (): timed out: timed out");
}

// Runs once with no limits and once with generous ones, so the cancellation alone ends the first
// request.
TEST_F(HttpClientTest, CancellingAbandonsTheRequestAndItsConnection) {
  RequestLimits none;
  RequestLimits generous;
  generous.total = 60s;
  generous.no_progress = 60s;
  for (const RequestLimits& limits : {none, generous}) {
    FakeHttpServer server(
        in_turn({Reply::with(Reply::Action::Hang), Reply::answer(200, "second")}));
    auto c = client();
    // send_within abandons the send after 200 ms; the empty result shows the request produced no
    // answer.
    auto abandoned = runtime_.run(
        testing::send_within(c, request("GET", server.origin() + "/first"), limits, 200ms));
    EXPECT_FALSE(abandoned.has_value());
    // The server hangs only on its first request, so this succeeds only if the client does not
    // wait on the abandoned connection.
    auto next = send(c, request("GET", server.origin() + "/second"), limits);
    EXPECT_EQ(outcome(next), "200 second");
    ASSERT_EQ(server.received().size(), 2u);
    // The second request arrived on connection 2: the abandoned connection was not returned to the
    // pool.
    EXPECT_EQ(server.received()[1].connection, 2u);
  }
}

// The server echoes the target as the body, so each answer names the request it belongs to.
TEST_F(HttpClientTest, SequentialRequestsShareAConnection) {
  FakeHttpServer server([](const ReceivedRequest& r) { return Reply::answer(200, r.target); });
  auto c = client();
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/1"))), "200 /1");
  // The answer to HEAD says the length of a body it does not carry.
  auto head = send(c, request("HEAD", server.origin() + "/22"));
  EXPECT_EQ(outcome(head), "200 ");
  // "/22" is 3 bytes, so the HEAD answer says 3; had the client tried to read 3 body bytes, the
  // next answer on the same connection would be garbled.
  EXPECT_EQ(head->header("content-length"), "3");
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/3"))), "200 /3");
  // All three requests, the HEAD included, shared one connection.
  EXPECT_EQ(server.connections(), 1u);
}

// The client's end of its connection to `port`, found among the process's
// descriptors.
std::optional<int> client_socket_to(std::uint16_t port) {
  // Lists the process's open descriptors through /proc, so this only works on Linux.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Each entry's name is the descriptor number.
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails on files and on listening sockets. The server's accepted socket has the
    // client's ephemeral port as its peer, so only the client's socket has the server's port as
    // its peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      return fd;
  }
  return std::nullopt;
}

// Returns -1 when the option cannot be read, which no option checked here takes as a value, so a
// failed read cannot pass for 0 or 1.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// Checks the pooled socket's flags once with a 30 s keepalive and once with none.
TEST_F(HttpClientTest, SocketsAreCloseOnExecWithoutDelayAndKeptAlive) {
  FakeHttpServer server([](const ReceivedRequest&) { return Reply::answer(200); });
  for (std::optional<std::chrono::seconds> keepalive :
       {std::optional(std::chrono::seconds(30)), std::optional<std::chrono::seconds>()}) {
    ClientSettings settings;
    settings.tcp_keepalive = keepalive;
    auto c = client(settings);
    // The request must finish first so its connection sits idle in the pool and can be found.
    ASSERT_EQ(outcome(send(c, request("GET", server.origin() + "/"))), "200 ");
    // The pooled connection is still open.
    auto fd = client_socket_to(server.port());
    ASSERT_TRUE(fd.has_value());
    // FD_CLOEXEC keeps the socket from leaking into child processes started with exec.
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_NODELAY), 1);
    // SO_KEEPALIVE is on only when a keepalive period is set.
    EXPECT_EQ(int_option(*fd, SOL_SOCKET, SO_KEEPALIVE), keepalive ? 1 : 0);
    if (keepalive) {
      // The one 30 s setting is both the idle time before the first probe and the interval between
      // probes.
      EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
      EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    }
  }
}

// The server closes after every answer, so each request needs a new connection.
TEST_F(HttpClientTest, AConnectionTheServerClosesIsNotReused) {
  Reply closing = Reply::answer(200, "bye");
  closing.close = true;  // sent with "Connection: close"
  FakeHttpServer server([closing](const ReceivedRequest&) { return closing; });
  auto c = client();
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"))), "200 bye");
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"))), "200 bye");
  // Two connections for two requests: the closed one was not reused.
  EXPECT_EQ(server.connections(), 2u);
}

// The && operator runs both sends at once and resumes only when both have finished, handing back
// both results.
asio::awaitable<std::pair<HttpResult<Response>, HttpResult<Response>>> send_both(
    std::shared_ptr<HttpClient> c, Request a, Request b) {
  using namespace asio::experimental::awaitable_operators;
  // Both sends pass default limits.
  auto [first, second] = co_await (c->send(std::move(a), {}) && c->send(std::move(b), {}));
  co_return std::make_pair(std::move(first), std::move(second));
}

// The 200 ms delay keeps both requests in flight at once, so neither finds a free pooled
// connection.
TEST_F(HttpClientTest, ConcurrentRequestsEachHaveTheirOwnConnection) {
  FakeHttpServer server([](const ReceivedRequest& r) {
    Reply reply = Reply::answer(200, r.target);
    reply.delay = 200ms;
    return reply;
  });
  auto c = client();
  auto [a, b] = runtime_.run(
      send_both(c, request("GET", server.origin() + "/a"), request("GET", server.origin() + "/b")));
  EXPECT_EQ(outcome(a), "200 /a");
  EXPECT_EQ(outcome(b), "200 /b");
  // The overlapping requests forced a second connection.
  EXPECT_EQ(server.connections(), 2u);
  // Both went back to the pool.
  auto [x, y] = runtime_.run(
      send_both(c, request("GET", server.origin() + "/x"), request("GET", server.origin() + "/y")));
  EXPECT_EQ(outcome(x), "200 /x");
  EXPECT_EQ(outcome(y), "200 /y");
  // Still two connections: both were pooled after the first pair and reused by the second.
  EXPECT_EQ(server.connections(), 2u);
}

// The one real-time test of the pool: an idle connection is closed once the
// idle time-out has passed, by the client on its own, and never reused.
TEST_F(HttpClientTest, IdleConnectionsExpire) {
  // Counts the connections the server saw the client close; atomic because the server's thread
  // writes it and the test thread reads it.
  std::atomic<int> closed_by_client = 0;
  RawServer server([&closed_by_client](int fd) {
    testing::read_head(fd);
    test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Waits up to 20 s for the client to close, well past the 1 s idle time-out.
    if (testing::wait_for_close(fd, 20s)) ++closed_by_client;
  });
  ClientSettings settings;
  // A 1 s idle time-out, passed by the 1.5 s sleep that follows.
  settings.pool_idle_timeout = 1s;
  auto c = client(settings);
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"))), "200 ok");
  runtime_.run(rt::sleep(1500ms));
  // Polls, since the server thread sees the close only some time after the client makes it.
  EXPECT_TRUE(test_support::eventually([&] { return closed_by_client == 1; }));
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"))), "200 ok");
  // The second request needed a new connection: the expired one was not reused.
  EXPECT_EQ(server.connections(), 2u);
}

// A request that fails on a reused connection before any byte of an answer
// came is sent once more on a fresh connection; nothing else is retried.
TEST_F(HttpClientTest, RetriesOnceWhenAPooledConnectionWasClosed) {
  // close = true with a "Connection: keep-alive" header makes the client pool a connection that is
  // already closed.
  Reply stale = Reply::answer(200, "first");
  stale.close = true;  // closes the connection, but says it stays open
  stale.headers = {{"Connection", "keep-alive"}};
  const Reply first = Reply::answer(200, "first");
  const Reply second = Reply::answer(200, "second");
  const Reply reset = Reply::with(Reply::Action::Reset);
  // `requests` counts requests that reached the server; `connections` counts the connections it
  // accepted.
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string first, second;
    std::size_t requests, connections;
  } cases[] = {
      {"closed while idle", {stale, second}, "200 first", "200 second", 2, 2},
      {"reset on reuse", {first, reset, second}, "200 first", "200 second", 3, 2},
      {"reset again on the fresh connection",
       {first, reset, reset},
       "200 first",
       "failed: cannot read the answer from % : Connection reset by peer (os error 104)",
       3,
       2},
      {"a fresh connection is not retried",
       {reset, second},
       "failed: cannot read the answer from % : Connection reset by peer (os error 104)",
       "200 second",
       2,
       2},
  };
  // By reference, because the expected texts are filled in place with each server's port.
  for (auto& k : cases) {
    FakeHttpServer server(in_turn(k.replies));
    for (std::string* text : {&k.first, &k.second})
      if (auto at = text->find("% "); at != std::string::npos)
        text->replace(at, 2, authority(server.port()));
    auto c = client();
    // E.g. "reset on reuse": the first request uses connection 1, the second is reset there and
    // retried on connection 2, giving 3 requests and 2 connections. "reset again on the fresh
    // connection" also gives 3, because the retry is not retried.
    EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"))), k.first) << k.name;
    EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/"))), k.second) << k.name;
    EXPECT_EQ(server.received().size(), k.requests) << k.name;
    EXPECT_EQ(server.connections(), k.connections) << k.name;
  }
}

// Clears the proxy variables for the test's scope, so the loopback requests do not depend on any
// proxy set in the environment.
TEST(SendBlocking, OneRequestOnItsOwn) {
  test_support::ScopedEnv env;
  env.clear_proxies();
  FakeHttpServer server(in_turn(
      {Reply::answer(200, "one"), Reply::answer(200, "two"), Reply::with(Reply::Action::Hang)}));
  // Default settings and default limits; each call sets up its own client.
  EXPECT_EQ(outcome(send_blocking({}, request("GET", server.origin() + "/"), {})), "200 one");
  EXPECT_EQ(outcome(send_blocking({}, request("PUT", server.origin() + "/", {}, "x"), {})),
            "200 two");
  // No pool outlives a call.
  EXPECT_EQ(server.connections(), 2u);
  RequestLimits limits;
  limits.total = 300ms;
  // The third scripted reply hangs, so only the 300 ms total ends the call.
  EXPECT_EQ(outcome(send_blocking({}, request("GET", server.origin() + "/"), limits)),
            "timed out: timed out");
}

// Known codes give the number and the standard reason; any other code, including ones inside a
// known class and 0, gives "<unknown status code>".
TEST(StatusText, StandardReasonsOrUnknown) {
  struct Case {
    unsigned status;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {200, "200 OK"},
      {201, "201 Created"},
      {226, "226 IM Used"},
      {299, "299 <unknown status code>"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {407, "407 Proxy Authentication Required"},
      {409, "409 Conflict"},
      {413, "413 Payload Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {425, "425 Too Early"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {508, "508 Loop Detected"},
      {509, "509 <unknown status code>"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  // `c` here is a case, not a client.
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

}  // namespace
}  // namespace radu::net
