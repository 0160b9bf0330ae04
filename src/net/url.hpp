// Reading absolute URLs the way the URL standard (WHATWG) does: scheme, user
// information, host, port, path, query and fragment, each in its serialised
// form. Hosts of the special schemes (http, https, ws, wss, ftp, file) are
// percent-decoded, converted to ASCII (UTS #46 through libidn2: full-width
// letters and upper case are mapped, "bücher.example" becomes
// "xn--bcher-kva.example") and then checked; a host that ends in a number is
// read as an IPv4 address ("0x7f.1" and a full-width "１２７．０．０．１"
// become "127.0.0.1"), a bracketed one as an IPv6 address written in its
// shortest form ("[0:0::1]" becomes "[::1]"), and a port equal to the
// scheme's default is dropped. Other schemes keep an opaque host.
//
// Limits: there is no base URL (a relative reference fails with "relative URL
// without a base"). Labels that are not plain ASCII are judged by libidn2,
// which holds them to IDNA2008 where the standard does not: it refuses
// symbols and emoji ("☃"), a leading or trailing hyphen or "--" at the third
// and fourth place, and a label whose Punycode form is longer than 63 bytes
// (all with "invalid international domain name"); and it applies the bidi
// rule to each label alone, so an ASCII label beside a right-to-left one is
// not held to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace radu::net {

enum class HostKind {
  None,    // no authority at all ("mailto:x", "foo:/p")
  Empty,   // an authority without a host ("file:///p")
  Domain,  // a lower-case ASCII name
  Ipv4,    // dotted decimal
  Ipv6,    // bracketed, shortest form
  Opaque,  // the host of a non-special scheme, percent-encoded
};

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  HostKind host_kind = HostKind::None;
  std::string host;                     // serialised: "example.com", "127.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;    // absent when not given or the scheme's default
  std::string path;                     // serialised, percent-encoded ("/" at least when special)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  bool has_host() const { return host_kind != HostKind::None; }
  // The port, else the scheme's default port; nullopt when there is neither.
  std::optional<std::uint16_t> port_or_default() const;
  // The host and, when the URL names one, ":" and its port.
  std::string host_port() const;
  // The path and, when present, "?" and the query: an HTTP request target.
  std::string target() const;
  // The whole URL in its standard serialisation.
  std::string serialize() const;
};

// "host:port" with the port always written (the scheme's default when the
// URL names none, 0 when there is neither): how messages name a peer.
std::string authority(const Url& url);

// The URL standard's special schemes and their default ports (file has none).
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Reads an absolute URL. Failures name the first fault: "relative URL without
// a base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international
// domain name".
Result<Url> parse_url(std::string_view input);

}  // namespace radu::net
