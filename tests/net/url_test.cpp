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

TEST(Url, AuthorityAlwaysWritesThePort) {
  const struct {
    std::string input;
    std::string authority;
  } cases[] = {
      {"https://example.com/p", "example.com:443"},  // the scheme's default
      {"http://example.com:80/", "example.com:80"},  // given but dropped as the default
      {"wss://127.0.0.1:8443/t", "127.0.0.1:8443"},
      {"https://[0:0::1]/", "[::1]:443"},
      {"foo://h/", "h:0"},  // neither a port nor a default
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(authority(*url), c.authority) << c.input;
  }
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
  };
  for (const auto& c : cases) {
    if (c.error == "ok") {
      EXPECT_TRUE(parse_url(c.input)) << c.input;
      continue;
    }
    EXPECT_EQ(outcome(parse_url(c.input)), c.error) << c.input;
  }
}

// Hosts of special schemes are percent-decoded, mapped to ASCII (UTS #46,
// non-transitional) and only then checked for forbidden code points and read
// as IPv4 addresses. Labels in plain ASCII are lower-cased and never held to
// DNS lengths.
TEST(Url, InternationalHosts) {
  const std::string long_label(70, 'a');
  const std::string long_domain =
      long_label + "." + long_label + "." + long_label + "." + long_label;  // 283 bytes
  struct Case {
    std::string input;
    std::string host;  // or the error
    HostKind kind = HostKind::Domain;
  } cases[] = {
      // Full-width letters, digits and full stops map to ASCII.
      {"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:8080/", "localhost"},
      {"http://\uFF11\uFF12\uFF17\uFF0E\uFF10\uFF0E\uFF10\uFF0E\uFF11/", "127.0.0.1",
       HostKind::Ipv4},
      {"http://\uFF10\uFF58\uFF17\uFF46\u3002\uFF11/", "127.0.0.1", HostKind::Ipv4},
      {"http://a\u3002b\uFF61c/", "a.b.c"},
      // International names become Punycode, upper case and NFD alike.
      {"http://b\u00FCcher.example/", "xn--bcher-kva.example"},
      {"https://B\u00DCCHER.Example/", "xn--bcher-kva.example"},
      {"http://bu\u0308cher.example/", "xn--bcher-kva.example"},
      {"http://b%C3%BCcher.example/", "xn--bcher-kva.example"},
      {"http://\u00E9.example/", "xn--9ca.example"},
      // Non-transitional: "ß" stays itself instead of becoming "ss".
      {"http://fa\u00DF.de/", "xn--fa-hia.de"},
      {"http://XN--BCHER-KVA.example/", "xn--bcher-kva.example"},
      {"ws://\u0440\u0444.example/", "xn--p1ai.example"},
      // A soft hyphen is ignored; the standard's lengths are not DNS's.
      {"http://ex\u00ADample.com/", "example.com"},
      {"http://" + long_label + ".b\u00FCcher.example/", long_label + ".xn--bcher-kva.example"},
      {"http://" + long_domain + ".\u00FC/", long_domain + ".xn--tda"},
      {"http://" + long_domain + "/", long_domain},
      // Refused by the mapping or its checks.
      {"http://xn--a/", "invalid international domain name"},
      {"http://xn--a.example/", "invalid international domain name"},
      {"http://a.xn--a/", "invalid international domain name"},
      {"http://a\uFFFDb.example/", "invalid international domain name"},
      {"http://a\u200Db.example/", "invalid international domain name"},
      {"http://\u0661a.example/", "invalid international domain name"},
      {"http://%C3%28.example/", "invalid international domain name"},
      {"http://\xFF.example/", "invalid international domain name"},
      {"http://%C2%AD/", "invalid international domain name"},
      // Checked after the mapping: what a character maps to is what counts.
      {"http://a\uFF05b/", "invalid domain character"},
      {"http://a\u00A0b/", "invalid domain character"},
      {"http://\u00FC%00/", "invalid domain character"},
      {"http://\uFF11\uFF12\uFF17\uFF0E\uFF10\uFF0E\uFF10\uFF0E\uFF12\uFF15\uFF16/",
       "invalid IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    auto url = parse_url(c.input);
    if (!url) {
      EXPECT_EQ(url.error().render(), c.host);
      continue;
    }
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->host_kind, c.kind);
  }
  // The port and the rest of the URL are untouched; file URLs compare the
  // mapped host with "localhost"; other schemes keep their host as written.
  auto full_width =
      parse_url("http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:8080/rpc");
  ASSERT_TRUE(full_width);
  EXPECT_EQ(full_width->serialize(), "http://localhost:8080/rpc");
  EXPECT_EQ(full_width->host_port(), "localhost:8080");
  EXPECT_EQ(
      parse_url("file://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/x")->serialize(),
      "file:///x");
  auto opaque = parse_url("foo://B\u00FCcher/");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, "B%C3%BCcher");
  EXPECT_EQ(opaque->host_kind, HostKind::Opaque);
}

}  // namespace
}  // namespace radu::net
