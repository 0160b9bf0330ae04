// HTTPS (the test CA trusted as an extra root; names and addresses verified)
// and proxies: the environment's or the client's own, a CONNECT tunnel for
// https targets and the absolute form for http ones.
#include <optional>

#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "net/client_test_util.hpp"

namespace radu::net {
namespace {

using fakes::FakeConnectProxy;
using fakes::FakeHttpServer;
using fakes::ReceivedRequest;
using fakes::Reply;
using testing::ClientTest;
using testing::outcome;
using testing::RawServer;
using testing::request;
using testing::url;

using HttpsTest = ClientTest;
using ProxyTest = ClientTest;

Reply echo_target(const ReceivedRequest& r) { return Reply::answer(200, r.target); }

FakeHttpServer::Options tls() {
  FakeHttpServer::Options options;
  options.tls = true;
  return options;
}

std::string port_text(std::uint16_t port) { return std::to_string(port); }

TEST_F(HttpsTest, TrustsTheTestRootAndVerifiesNamesAndAddresses) {
  FakeHttpServer server(echo_target, tls());
  auto c = client();
  const std::string by_address = "https://127.0.0.1:" + port_text(server.port());
  for (const std::string& origin : {server.origin(), by_address, server.origin()})
    EXPECT_EQ(outcome(send(c, request("GET", origin + "/secret"))), "200 /secret") << origin;
  ASSERT_EQ(server.received().size(), 3u);
  for (const auto& seen : server.received()) EXPECT_TRUE(seen.tls);
  // One connection per origin: the third request reused the first's.
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(HttpsTest, RefusesACertificateForAnotherAddress) {
  FakeHttpServer server(echo_target, tls());
  // The certificate names localhost and 127.0.0.1; 127.0.0.2 reaches the same
  // server through a relay.
  std::optional<RawServer> relay;
  try {
    relay.emplace(testing::relay_to(server.port()), "127.0.0.2");
  } catch (const std::exception&) {
    GTEST_SKIP() << "this machine cannot listen on 127.0.0.2";
  }
  const std::string name = "127.0.0.2:" + port_text(relay->port());
  EXPECT_EQ(outcome(send(client(), request("GET", "https://" + name + "/"))),
            "failed: TLS handshake with " + name +
                " failed: certificate verify failed: IP address mismatch");
  EXPECT_TRUE(server.received().empty());
}

TEST_F(HttpsTest, AServerWithoutTlsFailsTheHandshake) {
  FakeHttpServer plain(echo_target);
  const std::string name = "127.0.0.1:" + port_text(plain.port());
  const std::string text = outcome(send(client(), request("GET", "https://" + name + "/")));
  EXPECT_TRUE(text.starts_with("failed: TLS handshake with " + name + " failed: ")) << text;
}

TEST_F(ProxyTest, HttpsGoesThroughTheEnvironmentsProxy) {
  FakeHttpServer server(echo_target, tls());
  FakeConnectProxy proxy;
  env_.set("HTTPS_PROXY", proxy.url());
  env_.set("http_proxy", "http://127.0.0.1:1");  // for http targets only
  auto c = client();
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/a"))), "200 /a");
  EXPECT_EQ(outcome(send(c, request("GET", server.origin() + "/b"))), "200 /b");
  // One tunnel, reused by the second request.
  const auto carried = proxy.received();
  ASSERT_EQ(carried.size(), 1u);
  const std::string target = "localhost:" + port_text(server.port());
  EXPECT_EQ(carried[0].method, "CONNECT");
  EXPECT_EQ(carried[0].target, target);
  EXPECT_EQ(carried[0].headers, (fakes::Headers{{"Host", target}}));
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_TRUE(server.received()[0].tls);
}

TEST_F(ProxyTest, ExemptTargetsGoDirect) {
  FakeHttpServer server(echo_target, tls());
  FakeConnectProxy proxy;
  struct Case {
    std::string no_proxy;
    bool direct_to_loopback;
    bool through_proxy;
  } cases[] = {
      {"", false, true},   {"example.com, localhost", false, false},
      {"*", false, false}, {"localhost:1", false, true},
      {"", true, false},
  };
  std::size_t tunnels = 0;
  for (const auto& k : cases) {
    env_.set("https_proxy", proxy.url());
    env_.set("no_proxy", k.no_proxy.empty() ? std::nullopt : std::optional(k.no_proxy));
    ClientSettings settings;
    settings.direct_to_loopback = k.direct_to_loopback;
    EXPECT_EQ(outcome(send(client(settings), request("GET", server.origin() + "/x"))), "200 /x");
    if (k.through_proxy) ++tunnels;
    EXPECT_EQ(proxy.received().size(), tunnels) << "no_proxy \"" << k.no_proxy << "\"";
  }
}

TEST_F(ProxyTest, TheClientsOwnProxyWithCredentials) {
  FakeConnectProxy::Options options;
  options.required_authorization = "Basic dXNlcjpwYXNz";
  FakeConnectProxy proxy(options);
  FakeHttpServer secure(echo_target, tls());
  FakeHttpServer plain(echo_target);
  ClientSettings settings;
  settings.proxy = url("http://user:pass@127.0.0.1:" + port_text(proxy.port()));
  env_.set("no_proxy", "*");  // not read with a proxy of the client's own
  auto c = client(settings);

  EXPECT_EQ(outcome(send(c, request("GET", secure.origin() + "/s"))), "200 /s");
  EXPECT_EQ(outcome(send(c, request("PUT", plain.origin() + "/p?q=1", {{"X-A", "1"}}, "body"))),
            "200 /p?q=1");

  const auto carried = proxy.received();
  ASSERT_EQ(carried.size(), 2u);
  const std::string secure_target = "localhost:" + port_text(secure.port());
  EXPECT_EQ(carried[0].target, secure_target);
  EXPECT_EQ(carried[0].headers, (fakes::Headers{{"Host", secure_target},
                                                {"Proxy-Authorization", "Basic dXNlcjpwYXNz"}}));
  // An http request goes to the proxy in absolute form, with the credentials.
  const std::string plain_host = "127.0.0.1:" + port_text(plain.port());
  EXPECT_EQ(carried[1].method, "PUT");
  EXPECT_EQ(carried[1].target, "http://" + plain_host + "/p?q=1");
  EXPECT_EQ(carried[1].headers, (fakes::Headers{{"Host", plain_host},
                                                {"Content-Length", "4"},
                                                {"Proxy-Authorization", "Basic dXNlcjpwYXNz"},
                                                {"X-A", "1"}}));
  ASSERT_EQ(plain.received().size(), 1u);
  EXPECT_EQ(plain.received()[0].target, "/p?q=1");
  EXPECT_EQ(plain.received()[0].body, "body");
}

TEST_F(ProxyTest, RefusedTunnels) {
  FakeHttpServer server(echo_target, tls());
  FakeConnectProxy::Options wants_credentials;
  wants_credentials.required_authorization = "Basic dXNlcjpwYXNz";
  FakeConnectProxy::Options forbids;
  forbids.refuse_connect = 403;
  struct Case {
    FakeConnectProxy::Options options;
    std::string expected;
  } cases[] = {
      {wants_credentials,
       "failed: the proxy refused the tunnel: 407 Proxy Authentication Required"},
      {forbids, "failed: the proxy refused the tunnel: 403 Forbidden"},
  };
  for (const auto& k : cases) {
    FakeConnectProxy proxy(k.options);
    env_.set("https_proxy", proxy.url());
    EXPECT_EQ(outcome(send(client(), request("GET", server.origin() + "/"))), k.expected);
  }
  EXPECT_TRUE(server.received().empty());
}

TEST_F(ProxyTest, UnusableProxies) {
  FakeHttpServer server(echo_target, tls());
  env_.set("HTTPS_PROXY", "socks5://127.0.0.1:1080");
  EXPECT_EQ(outcome(send(client(), request("GET", server.origin() + "/"))),
            "failed: cannot use the proxy in `HTTPS_PROXY`: unsupported proxy scheme `socks5`");

  std::uint16_t closed_port;
  {
    RawServer closed([](int) {});
    closed_port = closed.port();
  }
  const std::string proxy = "127.0.0.1:" + port_text(closed_port);
  env_.set("HTTPS_PROXY", "http://" + proxy);
  EXPECT_EQ(outcome(send(client(), request("GET", server.origin() + "/"))),
            "failed: cannot connect to the proxy " + proxy + ": Connection refused (os error 111)");

  ClientSettings settings;
  settings.proxy = url("socks5://127.0.0.1:1080");
  auto made = make_client(runtime_.executor(), settings);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().render(), "unsupported proxy scheme `socks5`");
  EXPECT_EQ(outcome(send_blocking(settings, request("GET", server.origin() + "/"), {})),
            "failed: unsupported proxy scheme `socks5`");
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace radu::net
