// Choosing the proxy of a request: the client's own, the environment's
// variables in their order of precedence, no_proxy exceptions and the
// loopback rule, and the credentials sent to a proxy.
#include <map>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace radu::net {
namespace {

Url url(const std::string& text) {
  auto parsed = parse_url(text);
  if (!parsed) throw std::runtime_error(text + ": " + parsed.error().render());
  return *parsed;
}

Environment env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// "direct", the proxy's URL, or "error: <text>".
std::string choice(const ClientSettings& settings, const std::string& target,
                   std::map<std::string, std::string> env) {
  auto chosen = resolve_proxy(settings, url(target), env_of(std::move(env)));
  if (!chosen) return "error: " + chosen.error().render();
  return *chosen ? (*chosen)->serialize() : "direct";
}

TEST(ResolveProxy, EnvironmentVariablesInOrder) {
  const ClientSettings plain;
  struct Case {
    std::string target;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"http://door.example/", {}, "direct"},
      {"http://door.example/", {{"http_proxy", "http://p:3128"}}, "http://p:3128/"},
      {"http://door.example/", {{"HTTP_PROXY", "http://p:3128"}}, "http://p:3128/"},
      // The lower-case form wins; an empty value counts as unset.
      {"http://door.example/",
       {{"http_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}},
       "http://a:1/"},
      {"http://door.example/", {{"http_proxy", ""}, {"HTTP_PROXY", "http://b:2"}}, "http://b:2/"},
      // Each scheme has its own variables, all_proxy serves both.
      {"https://door.example/",
       {{"http_proxy", "http://a:1"}, {"https_proxy", "http://b:2"}},
       "http://b:2/"},
      {"https://door.example/", {{"http_proxy", "http://a:1"}}, "direct"},
      {"https://door.example/", {{"HTTPS_PROXY", "http://b:2"}}, "http://b:2/"},
      {"https://door.example/", {{"all_proxy", "http://c:3"}}, "http://c:3/"},
      {"http://door.example/", {{"ALL_PROXY", "http://c:3"}}, "http://c:3/"},
      {"http://door.example/",
       {{"http_proxy", "http://a:1"}, {"all_proxy", "http://c:3"}},
       "http://a:1/"},
      // A value without a scheme is an http URL; user information is kept.
      {"http://door.example/", {{"http_proxy", "p:3128"}}, "http://p:3128/"},
      {"https://door.example/", {{"https_proxy", "http://u:pw@p:3128/"}}, "http://u:pw@p:3128/"},
      // A proxy the client cannot use names its variable.
      {"https://door.example/",
       {{"HTTPS_PROXY", "socks5://p:1080"}},
       "error: cannot use the proxy in `HTTPS_PROXY`: unsupported proxy scheme `socks5`"},
      {"http://door.example/",
       {{"http_proxy", "https://p"}},
       "error: cannot use the proxy in `http_proxy`: unsupported proxy scheme `https`"},
      {"http://door.example/",
       {{"http_proxy", "http://[nope"}},
       "error: invalid proxy URL in `http_proxy`: invalid IPv6 address"},
      // no_proxy before NO_PROXY; an exempt target never reads the proxy.
      {"http://door.example/",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "door.example"}},
       "direct"},
      {"http://door.example/",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "door.example"}},
       "direct"},
      {"http://door.example/",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "*"}},
       "http://p:1/"},
      {"http://door.example/", {{"http_proxy", "socks5://p"}, {"no_proxy", "*"}}, "direct"},
      // Loopback hosts go through an environment proxy unless told otherwise.
      {"http://localhost:8080/", {{"http_proxy", "http://p:1"}}, "http://p:1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(choice(plain, c.target, c.env), c.expected) << c.target;
}

TEST(ResolveProxy, LoopbackGoesDirectWhenAsked) {
  ClientSettings settings;
  settings.direct_to_loopback = true;
  const std::map<std::string, std::string> env = {{"http_proxy", "http://p:1"},
                                                  {"https_proxy", "http://p:1"}};
  for (const char* target : {"http://localhost/", "http://LocalHost:8080/", "https://127.0.0.1/",
                             "http://127.200.3.4:99/", "http://[::1]:8080/"})
    EXPECT_EQ(choice(settings, target, env), "direct") << target;
  for (const char* target :
       {"http://128.0.0.1/", "http://localhost.example/", "http://[::2]/", "http://my-localhost/"})
    EXPECT_EQ(choice(settings, target, env), "http://p:1/") << target;
}

TEST(ResolveProxy, TheClientsOwnProxyIgnoresTheEnvironment) {
  ClientSettings settings;
  settings.proxy = url("http://own:8080");
  settings.direct_to_loopback = true;
  const std::map<std::string, std::string> env = {
      {"http_proxy", "http://env:1"}, {"https_proxy", "socks5://env:2"}, {"no_proxy", "*"}};
  EXPECT_EQ(choice(settings, "http://door.example/", env), "http://own:8080/");
  EXPECT_EQ(choice(settings, "https://door.example/", env), "http://own:8080/");
  EXPECT_EQ(choice(settings, "http://localhost/", env), "http://own:8080/");
}

TEST(NoProxy, Entries) {
  struct Case {
    std::string no_proxy;
    std::string target;
    bool matches;
  } cases[] = {
      {"", "http://example.com/", false},
      {"*", "http://example.com/", true},
      {"*", "https://10.1.1.1:8443/", true},
      // Names match themselves and their subdomains, with or without a dot.
      {"example.com", "http://example.com/", true},
      {"example.com", "http://a.b.example.com/", true},
      {".example.com", "http://example.com/", true},
      {".example.com", "http://a.example.com/", true},
      {"example.com", "http://notexample.com/", false},
      {"example.com", "http://example.com.evil.net/", false},
      {"EXAMPLE.Com", "http://www.example.com/", true},
      {" other.net ,  example.com ", "http://example.com/", true},
      {"other.net,,", "http://example.com/", false},
      // A port narrows an entry to that port.
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      // Addresses match exactly, IPv6 with or without brackets, in any spelling.
      {"127.0.0.1", "http://127.0.0.1:9/", true},
      {"127.0.0.1", "http://127.0.0.2/", false},
      {"::1", "http://[::1]/", true},
      {"[::1]", "http://[::1]:8080/", true},
      {"0:0::1", "http://[::1]/", true},
      {"[::1]:8080", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]/", false},
      {"10.0.0.1:81", "http://10.0.0.1:81/", true},
      {"10.0.0.1:81", "http://10.0.0.1/", false},
      // CIDR ranges.
      {"10.0.0.0/8", "http://10.200.3.4/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"192.168.1.0/24", "http://192.168.1.77/", true},
      {"192.168.1.0/24", "http://192.168.2.1/", false},
      {"0.0.0.0/0", "http://8.8.8.8/", true},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"fd00::/8", "http://[fe80::1]/", false},
      // An address entry is not a name suffix, nor the other way round.
      {"0.0.1", "http://10.0.0.1/", false},
      {"example.com", "http://10.0.0.1/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_proxy_matches(c.no_proxy, url(c.target)), c.matches)
        << "no_proxy \"" << c.no_proxy << "\" target " << c.target;
}

TEST(CheckProxy, OnlyHttpProxiesWithAHost) {
  struct Case {
    std::string proxy;
    std::string expected;
  } cases[] = {
      {"http://p:3128", "ok"},
      {"http://u:p@10.0.0.1", "ok"},
      {"http://[::1]:8080", "ok"},
      {"https://p:3128", "unsupported proxy scheme `https`"},
      {"socks5://p:1080", "unsupported proxy scheme `socks5`"},
      {"file:///tmp/p", "unsupported proxy scheme `file`"},
  };
  for (const auto& c : cases) {
    auto checked = check_proxy(url(c.proxy));
    EXPECT_EQ(checked ? "ok" : checked.error().render(), c.expected) << c.proxy;
  }
  // A non-special URL may have no host at all.
  Url hostless = url("http://p:1");
  hostless.host_kind = HostKind::None;
  hostless.host.clear();
  auto checked = check_proxy(hostless);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().render(), "the proxy URL has no host");
}

TEST(ProxyAuthorization, BasicWithDecodedUserInformation) {
  EXPECT_EQ(proxy_authorization(url("http://user:pass@p:1")), "Basic dXNlcjpwYXNz");
  // Percent-encoded characters are sent decoded: "us@er:p:ss".
  EXPECT_EQ(proxy_authorization(url("http://us%40er:p%3Ass@p:1")), "Basic dXNAZXI6cDpzcw==");
  EXPECT_EQ(proxy_authorization(url("http://user@p:1")), "Basic dXNlcjo=");
  EXPECT_EQ(proxy_authorization(url("http://p:1")), std::nullopt);
}

}  // namespace
}  // namespace radu::net
