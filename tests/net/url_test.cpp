// Reading URLs: the serialised parts of URLs that parse, and the fault named
// for those that do not.
#include <gtest/gtest.h>

#include "net/url.hpp"
#include "support/outcome.hpp"

namespace radu::net {
namespace {

using test_support::outcome;

TEST(Url, SerialisedParts) {
  struct Case {
    std::string input;
    std::string href;
    std::string host;
    HostKind kind;
    std::optional<std::uint16_t> port;
    std::string path;
  } cases[] = {
      {"https://door.example", "https://door.example/", "door.example", HostKind::Domain,
       std::nullopt, "/"},
      // Scheme and host are lower-cased; the default port is dropped.
      {"HTTPS://Door.EXAMPLE:443/a", "https://door.example/a", "door.example", HostKind::Domain,
       std::nullopt, "/a"},
      {"http://h:0080/", "http://h/", "h", HostKind::Domain, std::nullopt, "/"},
      {"http://h:8080", "http://h:8080/", "h", HostKind::Domain, 8080, "/"},
      {"http://h:65535/", "http://h:65535/", "h", HostKind::Domain, 65535, "/"},
      {"http://h:/", "http://h/", "h", HostKind::Domain, std::nullopt, "/"},
      // Hosts that end in a number are IPv4 addresses, in every notation.
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4, std::nullopt, "/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4, std::nullopt, "/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4, std::nullopt, "/"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4, std::nullopt, "/"},
      {"http://1.2.3.4./", "http://1.2.3.4/", "1.2.3.4", HostKind::Ipv4, std::nullopt, "/"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4, std::nullopt,
       "/"},
      // IPv6 addresses in their shortest form.
      {"http://[::1]:8080", "http://[::1]:8080/", "[::1]", HostKind::Ipv6, 8080, "/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]", HostKind::Ipv6, std::nullopt, "/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]",
       HostKind::Ipv6, std::nullopt, "/"},
      {"http://[1:0:0:2::3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", HostKind::Ipv6, std::nullopt,
       "/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/", "[1::2:0:0:3:4]", HostKind::Ipv6,
       std::nullopt, "/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "[::ffff:102:304]", HostKind::Ipv6,
       std::nullopt, "/"},
      {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]",
       HostKind::Ipv6, std::nullopt, "/"},
      // Dot segments, backslashes and encodings in paths.
      {"http://h/a/./b/../c", "http://h/a/c", "h", HostKind::Domain, std::nullopt, "/a/c"},
      {"http://h/a/..", "http://h/", "h", HostKind::Domain, std::nullopt, "/"},
      {"http://h/a/%2E%2e/b", "http://h/b", "h", HostKind::Domain, std::nullopt, "/b"},
      {"http://h\\a\\b", "http://h/a/b", "h", HostKind::Domain, std::nullopt, "/a/b"},
      {"http://h/a b\"<>`{}^", "http://h/a%20b%22%3C%3E%60%7B%7D%5E", "h", HostKind::Domain,
       std::nullopt, "/a%20b%22%3C%3E%60%7B%7D%5E"},
      {"http://h/\xC3\xA9", "http://h/%C3%A9", "h", HostKind::Domain, std::nullopt, "/%C3%A9"},
      // Special schemes ignore extra slashes; tabs and newlines vanish.
      {"http:///h//x", "http://h//x", "h", HostKind::Domain, std::nullopt, "//x"},
      {" \thttp://h\n/x\r ", "http://h/x", "h", HostKind::Domain, std::nullopt, "/x"},
      // User information is percent-encoded; the last "@" ends it.
      {"http://u:p@h:3128", "http://u:p@h:3128/", "h", HostKind::Domain, 3128, "/"},
      {"http://a@b:c:d@h/", "http://a%40b:c%3Ad@h/", "h", HostKind::Domain, std::nullopt, "/"},
      {"http://@h/", "http://h/", "h", HostKind::Domain, std::nullopt, "/"},
      // Other schemes keep an opaque host and their path as written.
      {"foo://Host:1/p", "foo://Host:1/p", "Host", HostKind::Opaque, 1, "/p"},
      {"foo://", "foo://", "", HostKind::Empty, std::nullopt, ""},
      {"mailto:Someone@Example", "mailto:Someone@Example", "", HostKind::None, std::nullopt,
       "Someone@Example"},
      {"foo:/.//x", "foo:/.//x", "", HostKind::None, std::nullopt, "//x"},
      {"file:///etc/x", "file:///etc/x", "", HostKind::Empty, std::nullopt, "/etc/x"},
      {"file://localhost/x", "file:///x", "", HostKind::Empty, std::nullopt, "/x"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().render();
    EXPECT_EQ(url->serialize(), c.href) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->host_kind, c.kind) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
  }
}

TEST(Url, QueryFragmentAndTarget) {
  auto url = parse_url("https://u@h:8443/p/q?a='b c'#f g");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "");
  EXPECT_EQ(url->query, "a=%27b%20c%27");
  EXPECT_EQ(url->fragment, "f%20g");
  EXPECT_EQ(url->target(), "/p/q?a=%27b%20c%27");
  EXPECT_EQ(url->host_port(), "h:8443");
  EXPECT_EQ(url->port_or_default(), 8443);
  // A "?" after the "#" belongs to the fragment; a query of a non-special
  // scheme keeps its quote.
  auto other = parse_url("foo://h/?a'#b?c");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->query, "a'");
  EXPECT_EQ(other->fragment, "b?c");
  EXPECT_EQ(parse_url("http://h")->port_or_default(), 80);
  EXPECT_EQ(parse_url("wss://h")->port_or_default(), 443);
  EXPECT_EQ(parse_url("foo://h")->port_or_default(), std::nullopt);
}

TEST(Url, Refused) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "relative URL without a base"},
      {"//h/x", "relative URL without a base"},
      // A name, a colon and more is a URL of that scheme.
      {"door.example:443", "ok"},
      {"/just/a/path", "relative URL without a base"},
      {"1http://h", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:8080", "empty host"},
      {"http://u@", "empty host"},
      {"http://u@:1/", "empty host"},
      {"foo://:1", "empty host"},
      {"http://h:99999", "invalid port number"},
      {"http://h:65536", "invalid port number"},
      {"http://h:8o", "invalid port number"},
      {"http://h:-1", "invalid port number"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[:1]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
      {"http://[g::]/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://a.0x/", "invalid IPv4 address"},
      {"http://a.0xg/", "ok"},
      {"http://a.1/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://a\x01"
       "b/",
       "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"http://\xC3\xA9.example/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    if (c.error == "ok") {
      EXPECT_TRUE(parse_url(c.input)) << c.input;
      continue;
    }
    EXPECT_EQ(outcome(parse_url(c.input)), c.error) << c.input;
  }
}

}  // namespace
}  // namespace radu::net
