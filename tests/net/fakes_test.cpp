// The loopback fakes the client tests rely on, checked with clients written
// here from raw sockets and Beast's parser (never with the HTTP client they
// are there to test): the door's chunk service and its script, the server's
// fault actions, keep-alive and request framing, the proxy's tunnel and
// forwarding, TLS with the test CA, and close-on-exec sockets.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "fakes/fake_door.hpp"
#include "fakes/fake_http.hpp"
#include "support/runtime.hpp"

namespace radu::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// A read that waits longer than this fails the test instead of hanging it.
constexpr int kReadTimeoutSeconds = 30;

// A blocking client connection to 127.0.0.1:<port>, close-on-exec, whose
// reads give up after kReadTimeoutSeconds.
class RawClient {
 public:
  // SO_RCVTIMEO makes a stalled recv fail with EAGAIN after kReadTimeoutSeconds, which receive()
  // turns into a thrown system_error instead of a hung test.
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval timeout{kReadTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One whole response, parsed by Beast.
  Response response() {
    // Eager parsing hands over body bytes as they come, and the body limit is lifted for the
    // 300000-byte chunk; bytes past a complete response stay in pending_ for the next call on a
    // kept-alive connection.
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    for (;;) {
      if (!pending_.empty()) {
        beast::error_code ec;
        const std::size_t used = parser.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more)
          throw std::runtime_error("bad response: " + ec.message());
        if (parser.is_done()) return parser.release();
        // A header block and its body can come in one read, so whatever remains is fed again
        // before reading more; when put used nothing, the parser needs more bytes.
        if (used > 0 && !pending_.empty()) continue;
      }
      // End of stream ends a body framed by the close; for other framings put_eof reports a
      // truncated message, which throws.
      if (receive() == 0) {
        beast::error_code ec;
        parser.put_eof(ec);
        if (ec) throw std::runtime_error("response cut short: " + ec.message());
        return parser.release();
      }
    }
  }

  // Bytes up to and including the first "\r\n\r\n", and no further.
  std::string head() {
    // Reads raw bytes instead of parsing, for heads with no body after them: a 100 Continue, a
    // CONNECT answer, or a HEAD answer whose Content-Length would make Beast wait for a body.
    for (;;) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string text = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return text;
      }
      if (receive() == 0) throw std::runtime_error("closed before a whole head: " + pending_);
    }
  }

  // Everything until the peer closes, and the errno that ended the reading
  // (0 for an orderly close).
  struct Drained {
    std::string bytes;
    int error = 0;
  };
  // A recv error ends the reading with its errno, ECONNRESET after a reset or EAGAIN after the
  // read timeout; the bytes read before it are still returned.
  Drained drain() {
    Drained out;
    try {
      while (receive() > 0) {
      }
    } catch (const std::system_error& e) {
      out.error = e.code().value();
    }
    out.bytes = std::exchange(pending_, {});
    return out;
  }

  // Gives the descriptor away (for a TLS stream on a tunnel).
  int release() { return std::exchange(fd_, -1); }

 private:
  // Retries on EINTR and returns 0 once the peer has closed in order.
  std::size_t receive() {
    char data[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, data, sizeof data, 0);
      if (n >= 0) {
        pending_.append(data, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "recv");
    }
  }

  int fd_;
  std::string pending_;
};

std::string request_text(std::string_view method, std::string_view target, const Headers& headers,
                         std::optional<std::string_view> body = std::nullopt) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return text;
}

// chunk_path('a') is "/v1/chunks/" followed by 64 'a's.
std::string chunk_path(char digit) { return "/v1/chunks/" + std::string(64, digit); }

// Gives an empty string when the header is absent.
std::string header_of(const Response& response, std::string_view name) {
  const auto found = response.find(name);
  return found == response.end() ? std::string() : std::string(found->value());
}

TEST(FakeDoor, StoresAndServesChunksBehindItsToken) {
  FakeDoor door;
  const std::string bearer = "Bearer " + door.token();
  // Binary bytes, larger than one read.
  const std::string bytes = std::string("chunk\0bytes\r\n", 13) + std::string(300000, 'x');
  // The cases run in order on one connection, so the store must come first for the later GETs to
  // find chunk a; each case's expected status holds only after the ones before it.
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> body;
    unsigned status;
    std::optional<std::string> answer;  // absent: any
  } cases[] = {
      {"store",
       "PUT",
       chunk_path('a'),
       {{"Authorization", bearer}},
       bytes,
       200,
       R"({"stored":true})"},
      {"serve", "GET", chunk_path('a'), {{"Authorization", bearer}}, std::nullopt, 200, bytes},
      {"query ignored",
       "GET",
       chunk_path('a') + "?x=1",
       {{"authorization", bearer}},
       std::nullopt,
       200,
       bytes},
      {"unknown chunk",
       "GET",
       chunk_path('b'),
       {{"Authorization", bearer}},
       std::nullopt,
       404,
       std::nullopt},
      {"wrong token",
       "PUT",
       chunk_path('b'),
       {{"Authorization", bearer + "x"}},
       "y",
       401,
       std::nullopt},
      {"no token", "GET", chunk_path('a'), {}, std::nullopt, 401, std::nullopt},
      {"not a bearer",
       "GET",
       chunk_path('a'),
       {{"Authorization", door.token()}},
       std::nullopt,
       401,
       std::nullopt},
      {"upper-case name",
       "GET",
       chunk_path('A'),
       {{"Authorization", bearer}},
       std::nullopt,
       404,
       std::nullopt},
      {"short name",
       "GET",
       "/v1/chunks/abc",
       {{"Authorization", bearer}},
       std::nullopt,
       404,
       std::nullopt},
      {"other path",
       "GET",
       "/v1/elsewhere",
       {{"Authorization", bearer}},
       std::nullopt,
       404,
       std::nullopt},
      {"other method",
       "DELETE",
       chunk_path('a'),
       {{"Authorization", bearer}},
       std::nullopt,
       405,
       std::nullopt},
  };
  // All on one kept-alive connection.
  RawClient client(door.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client.send(request_text(c.method, c.target, c.headers, c.body));
    const Response response = client.response();
    EXPECT_EQ(response.result_int(), c.status);
    if (c.answer) {
      EXPECT_EQ(response.body(), *c.answer);
    }
  }
  // The PUT with a wrong token to chunk b was refused, so only chunk a is stored.
  EXPECT_EQ(door.chunk_count(), 1u);
  EXPECT_EQ(door.chunk(std::string(64, 'a')), bytes);
  EXPECT_EQ(door.chunk(std::string(64, 'b')), std::nullopt);

  const auto received = door.received();
  ASSERT_EQ(received.size(), std::size(cases));
  // Every request came over the single connection the door counts as number 1.
  for (const auto& r : received) EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(received[0].method, "PUT");
  EXPECT_EQ(received[0].target, chunk_path('a'));
  EXPECT_EQ(received[0].body, bytes);
  // The header lookup ignores case: "AUTHORIZATION" finds "Authorization".
  EXPECT_EQ(received[0].header("AUTHORIZATION"), bearer);
  EXPECT_FALSE(received[0].tls);
}

TEST(FakeDoor, ScriptAndHookComeBeforeTheNormalService) {
  FakeDoor door;
  door.put_chunk(std::string(64, 'a'), "stored bytes");
  const Headers auth{{"Authorization", "Bearer " + door.token()}};
  door.push_replies({Reply::answer(503, "busy"), Reply::answer(502)});
  EXPECT_EQ(door.pending_replies(), 2u);

  RawClient client(door.port());
  std::vector<unsigned> statuses;
  for (int i = 0; i < 3; ++i) {
    client.send(request_text("GET", chunk_path('a'), auth));
    statuses.push_back(client.response().result_int());
  }
  // The two scripted replies are used before the normal service answers 200.
  EXPECT_EQ(statuses, (std::vector<unsigned>{503, 502, 200}));
  EXPECT_EQ(door.pending_replies(), 0u);

  // The hook answers PUTs itself (nothing is stored) and leaves GETs alone.
  door.set_hook([](const ReceivedRequest& r) -> std::optional<Reply> {
    if (r.method == "PUT") return Reply::answer(507);
    return std::nullopt;
  });
  client.send(request_text("PUT", chunk_path('b'), auth, "new bytes"));
  EXPECT_EQ(client.response().result_int(), 507u);
  client.send(request_text("GET", chunk_path('a'), auth));
  const Response normal = client.response();
  EXPECT_EQ(normal.result_int(), 200u);
  EXPECT_EQ(normal.body(), "stored bytes");
  EXPECT_EQ(door.chunk_count(), 1u);

  // A hook may wrap the normal service.
  door.set_hook([&door](const ReceivedRequest& r) -> std::optional<Reply> {
    Reply reply = door.normal_reply(r);
    reply.headers.emplace_back("X-Wrapped", "yes");
    return reply;
  });
  client.send(request_text("PUT", chunk_path('c'), auth, "wrapped"));
  const Response wrapped = client.response();
  EXPECT_EQ(wrapped.result_int(), 200u);
  EXPECT_EQ(header_of(wrapped, "X-Wrapped"), "yes");
  EXPECT_EQ(door.chunk(std::string(64, 'c')), "wrapped");

  // Six requests: three GETs, the hooked PUT, the GET the hook left alone, and the wrapped PUT.
  EXPECT_EQ(door.received().size(), 6u);
}

TEST(FakeDoor, ScriptedFaultsReachTheClientThenServiceResumes) {
  FakeDoor door;
  door.put_chunk(std::string(64, 'a'), "0123456789");
  const Headers auth{{"Authorization", "Bearer " + door.token()}};
  Reply closing = Reply::answer(503, "later");
  closing.close = true;
  // Each case uses its own connection, since each reply ends the connection.
  struct Case {
    const char* what;
    Reply reply;
    std::string expected_bytes;
    int expected_error;
  } cases[] = {
      {"reset", Reply::with(Reply::Action::Reset), "", ECONNRESET},
      // An empty ShortBody takes the stored chunk's answer and breaks off
      // half-way through it.
      {"short body", Reply::with(Reply::Action::ShortBody),
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n"
       "Connection: close\r\n\r\n01234",
       0},
      {"answer then close", closing,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\nConnection: close\r\n\r\nlater",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    door.push_reply(c.reply);
    RawClient client(door.port());
    client.send(request_text("GET", chunk_path('a'), auth));
    const auto drained = client.drain();
    EXPECT_EQ(drained.bytes, c.expected_bytes);
    EXPECT_EQ(drained.error, c.expected_error);
  }
  RawClient client(door.port());
  client.send(request_text("GET", chunk_path('a'), auth));
  EXPECT_EQ(client.response().body(), "0123456789");
  // One connection per case plus the last one: 3 + 1 = 4.
  EXPECT_EQ(door.connections(), std::size(cases) + 1);
}

TEST(FakeHttpServer, DelayAndHangHoldUpOnlyTheirOwnConnection) {
  // Held in a unique_ptr so the server can be destroyed in the middle of the test.
  auto server = std::make_unique<FakeHttpServer>([](const ReceivedRequest& r) {
    if (r.target == "/hang") return Reply::with(Reply::Action::Hang);
    Reply reply = Reply::answer(200, "fast");
    if (r.target == "/slow") reply.delay = std::chrono::hours(1);
    return reply;
  });
  RawClient slow(server->port()), hanging(server->port()), fast(server->port());
  slow.send(request_text("GET", "/slow", {}));
  hanging.send(request_text("GET", "/hang", {}));
  // Both requests must have been read before the fast one is sent, or the fast answer would not
  // show that the other two hold up only their own connections.
  ASSERT_TRUE(test_support::eventually([&] { return server->received().size() == 2; },
                                       std::chrono::seconds(kReadTimeoutSeconds)));
  fast.send(request_text("GET", "/fast", {}));
  EXPECT_EQ(fast.response().body(), "fast");

  // The server's end closes both waiting connections without a byte of
  // answer (a read that ran into its time limit would report EAGAIN).
  server.reset();
  // An orderly close gives error 0, whereas the read timeout would have given EAGAIN.
  for (RawClient* client : {&slow, &hanging}) {
    const auto drained = client->drain();
    EXPECT_EQ(drained.bytes, "");
    EXPECT_EQ(drained.error, 0);
  }
}

TEST(FakeHttpServer, KeepsConnectionsAliveAndReadsEveryBodyFraming) {
  FakeHttpServer server([](const ReceivedRequest& r) {
    Reply reply = Reply::answer(201, "got " + r.body);
    reply.headers.emplace_back("X-Seen", r.method);
    reply.close = r.target == "/last";
    return reply;
  });
  {
    RawClient client(server.port());
    // Chunk sizes 3 and 4 give the body "abcdefg".
    client.send(
        "POST /chunked HTTP/1.1\r\nHost: h\r\nX-Mixed-Case: 1\r\n"
        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    const Response first = client.response();
    EXPECT_EQ(first.result_int(), 201u);
    EXPECT_EQ(first.body(), "got abcdefg");
    EXPECT_EQ(header_of(first, "X-Seen"), "POST");
    EXPECT_TRUE(first.keep_alive());
    // A body behind an expectation of 100-continue.
    client.send(
        "PUT /expect HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The interim answer comes before the body is sent, so the body goes out only after it is
    // seen.
    EXPECT_EQ(client.head(), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hi");
    EXPECT_EQ(client.response().body(), "got hi");
    client.send(request_text("GET", "/last", {}));
    const Response last = client.response();
    EXPECT_FALSE(last.keep_alive());
    // After a closing answer the server ends the connection in order, with no further bytes.
    const auto after = client.drain();
    EXPECT_EQ(after.bytes, "");
    EXPECT_EQ(after.error, 0);
  }
  RawClient second(server.port());
  second.send(request_text("HEAD", "/head", {}));
  // The head announces Content-Length 4, the length of "got " for an empty body, but sends no
  // body.
  EXPECT_EQ(second.head(), "HTTP/1.1 201 Created\r\nX-Seen: HEAD\r\nContent-Length: 4\r\n\r\n");
  // No body followed that head: the next answer parses from its first byte.
  second.send(request_text("GET", "/after", {}));
  EXPECT_EQ(second.response().body(), "got ");

  const auto received = server.received();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[0].body, "abcdefg");
  // Index 0 is the Host header; names keep the case the client sent.
  EXPECT_EQ(received[0].headers[1], (std::pair<std::string, std::string>("X-Mixed-Case", "1")));
  EXPECT_EQ(received[1].body, "hi");
  std::vector<std::size_t> connections;
  for (const auto& r : received) connections.push_back(r.connection);
  EXPECT_EQ(connections, (std::vector<std::size_t>{1, 1, 1, 2, 2}));
  EXPECT_EQ(server.connections(), 2u);
}

// A TLS client stream over `fd` that trusts the test CA (or nothing) and
// checks the certificate against `host`.
struct TlsClient {
  // Members are built in declaration order, so ioc and context exist before the stream; without
  // trust_ca no root is loaded, so verify_peer makes the handshake fail. SNI is always
  // "localhost", while the certificate check uses host.
  TlsClient(int fd, bool trust_ca, const std::string& host)
      : context(ssl::context::tls_client), stream(ioc, context) {
    if (trust_ca) context.load_verify_file(TestCa::instance().ca_pem_path());
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    // The stream's socket takes over the descriptor.
    stream.next_layer().assign(tcp::v4(), fd);
  }
  Response get(const std::string& target) {
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "localhost");
    http::write(stream, request);
    beast::flat_buffer buffer;
    Response response;
    http::read(stream, buffer, response);
    return response;
  }
  asio::io_context ioc;
  ssl::context context;
  ssl::stream<tcp::socket> stream;
};

TEST(FakeHttpServer, ServesTlsWithTheTestCertificate) {
  FakeHttpServer server(
      [](const ReceivedRequest& r) {
        Reply reply = Reply::answer(200, "secret");
        reply.close = r.target == "/last";
        return reply;
      },
      FakeHttpServer::Options{.tls = true});
  EXPECT_EQ(server.origin(), "https://localhost:" + std::to_string(server.port()));
  struct Case {
    const char* what;
    bool trust_ca;
    std::string host;
    bool verified;
  } cases[] = {
      {"trusted, by name", true, "localhost", true},
      {"trusted, by address", true, "127.0.0.1", true},
      {"trusted, another name", true, "door.example", false},
      {"not trusted", false, "localhost", false},
  };
  // Counts the handshakes that succeeded; each served two requests.
  int verified = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(server.port());
    TlsClient tls(raw.release(), c.trust_ca, c.host);
    beast::error_code ec;
    tls.stream.handshake(ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, c.verified) << ec.message();
    if (ec) continue;
    ++verified;
    EXPECT_EQ(tls.get("/x").body(), "secret");
    // A closing answer ends the session with close_notify: a clean end of
    // stream, not a truncated one.
    EXPECT_FALSE(tls.get("/last").keep_alive());
    // Reading past the closing answer gives eof only when a close_notify arrived; a plain TCP
    // close would report a truncated stream instead.
    char byte;
    tls.stream.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
  const auto received = server.received();
  // With the two trusted cases verified, 2 × 2 = 4 requests, every one over TLS.
  ASSERT_EQ(received.size(), 2u * verified);
  for (const auto& r : received) EXPECT_TRUE(r.tls);
}

TEST(FakeConnectProxy, TunnelsConnectAndRecordsItsTarget) {
  FakeHttpServer server([](const ReceivedRequest&) { return Reply::answer(200, "through"); },
                        FakeHttpServer::Options{.tls = true});
  FakeConnectProxy proxy;
  EXPECT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));
  const std::string target = "localhost:" + std::to_string(server.port());

  RawClient raw(proxy.port());
  raw.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  EXPECT_EQ(raw.head(), "HTTP/1.1 200 Connection established\r\n\r\n");
  // After the 200 head, the raw descriptor carries TLS end to end to the server, through the
  // proxy.
  TlsClient tls(raw.release(), true, "localhost");
  tls.stream.handshake(ssl::stream_base::client);
  EXPECT_EQ(tls.get("/over/tunnel").body(), "through");

  const auto heads = proxy.received();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].method, "CONNECT");
  EXPECT_EQ(heads[0].target, target);
  EXPECT_EQ(heads[0].header("host"), target);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].target, "/over/tunnel");

  // With refuse_connect the proxy answers 403 itself, so the server's connection count stays at
  // the tunnel's one.
  FakeConnectProxy::Options refuse;
  refuse.refuse_connect = 403;
  FakeConnectProxy refusing(refuse);
  RawClient refused(refusing.port());
  refused.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  EXPECT_EQ(refused.response().result_int(), 403u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(FakeConnectProxy, ForwardsAbsoluteFormBehindItsCredentials) {
  FakeHttpServer server(
      [](const ReceivedRequest& r) { return Reply::answer(200, "at " + r.target); });
  FakeConnectProxy::Options credentials;
  credentials.required_authorization = "Basic dTpw";
  FakeConnectProxy proxy(credentials);
  const std::string url = server.origin() + "/a/b?c=d";

  RawClient client(proxy.port());
  client.send(request_text("GET", url, {{"Proxy-Authorization", "Basic eDp5"}}));
  const Response denied = client.response();
  // Wrong credentials give 407 with a Proxy-Authenticate challenge, and the connection stays open.
  EXPECT_EQ(denied.result_int(), 407u);
  EXPECT_EQ(header_of(denied, "Proxy-Authenticate"), "Basic realm=\"fake\"");

  // The same connection carries the next request.
  client.send(
      request_text("PUT", url, {{"Proxy-Authorization", "Basic dTpw"}, {"X-Kept", "1"}}, "body"));
  const Response forwarded = client.response();
  EXPECT_EQ(forwarded.result_int(), 200u);
  EXPECT_EQ(forwarded.body(), "at /a/b?c=d");

  const auto heads = proxy.received();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].method, "PUT");
  EXPECT_EQ(heads[1].target, url);
  EXPECT_EQ(heads[1].header("Proxy-Authorization"), "Basic dTpw");
  const auto at_origin = server.received();
  ASSERT_EQ(at_origin.size(), 1u);
  EXPECT_EQ(at_origin[0].method, "PUT");
  // The proxy forwards the absolute-form target as origin form and drops Proxy-Authorization,
  // while other headers and the body reach the server.
  EXPECT_EQ(at_origin[0].target, "/a/b?c=d");
  EXPECT_EQ(at_origin[0].body, "body");
  EXPECT_EQ(at_origin[0].header("X-Kept"), "1");
  EXPECT_EQ(at_origin[0].header("Proxy-Authorization"), std::nullopt);
}

// The inodes of the TCP sockets (listening or connected) with one end on a
// port of `ports`, from /proc/net/tcp.
std::set<std::string> tcp_socket_inodes(const std::set<std::uint16_t>& ports) {
  // Only the IPv4 table is read; each address is hexadecimal "IP:PORT", so a port field of "1F90"
  // gives 8080. Entries with inode 0 have no socket behind them and are skipped.
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(
          std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (inode != "0" && (ports.contains(port_of(local)) || ports.contains(port_of(remote))))
      inodes.insert(inode);
  }
  return inodes;
}

TEST(Fakes, EverySocketIsCloseOnExec) {
  // Hang keeps the tunnelled connection open while descriptors are inspected.
  FakeHttpServer server([](const ReceivedRequest&) { return Reply::with(Reply::Action::Hang); });
  FakeConnectProxy proxy;
  // A client at the proxy, the proxy's tunnel to the server, and the
  // server's end of it.
  RawClient client(proxy.port());
  client.send("CONNECT 127.0.0.1:" + std::to_string(server.port()) +
              " HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.head(), "HTTP/1.1 200 Connection established\r\n\r\n");
  client.send(request_text("GET", "/", {}));
  ASSERT_TRUE(test_support::eventually([&] { return server.received().size() == 1; },
                                       std::chrono::seconds(kReadTimeoutSeconds)));

  const auto inodes = tcp_socket_inodes({server.port(), proxy.port()});
  int checked = 0;
  // Every open descriptor of this process is checked, because the fakes run in it.
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    char link[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // Entries such as "." and ".." are not links, so readlink fails and they are skipped.
    if (::readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
    const std::string target = link;
    if (!target.starts_with("socket:[")) continue;
    // "socket:[123]" gives "123": the text after "socket:[" without the closing bracket.
    if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
    ++checked;
    // FD_CLOEXEC must be set on each socket that belongs to the fakes or to the test's client.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  ::closedir(dir);
  // Two listeners, the client, the proxy's two ends and the server's end.
  EXPECT_EQ(checked, 6);
}

}  // namespace
}  // namespace radu::fakes
