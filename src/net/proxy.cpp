/*
 * Decides whether a request goes through a proxy, and through which one. resolve_proxy tries
 * sources in order: the client's configured proxy, then the loopback rule, then the no_proxy list,
 * then the scheme's proxy variable, then all_proxy; it parses and checks whichever value it picks.
 * no_proxy_matches splits the list on commas and passes each trimmed entry to entry_matches, which
 * tells apart CIDR ranges, host:port forms, literal addresses and domain suffixes. Addresses are
 * compared as inet_pton bytes, so different spellings of one address agree.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace radu::net {
namespace {

// Only spaces and tabs are stripped; any other whitespace stays part of the entry.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An IP address in binary form: 4 bytes for IPv4, 16 for IPv6.
struct Address {
  // size() treats every family other than AF_INET as 16 bytes.
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

// Reads "1.2.3.4", "::1" or "[::1]"; nullopt for anything else.
std::optional<Address> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton needs a NUL-terminated string, hence the bounded copy into z.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string z(text);
  Address a;
  if (::inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// Domain hosts yield nothing, so address and CIDR entries never match a name, even one that would
// resolve to that address.
std::optional<Address> target_address(const Url& target) {
  if (target.host_kind != HostKind::Ipv4 && target.host_kind != HostKind::Ipv6) return std::nullopt;
  return parse_address(target.host);
}

// Whether the first `bits` bits of two addresses of one family agree.
bool same_prefix(const Address& a, const Address& b, unsigned bits) {
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = text::parse_decimal(text, {.max = 65535});
  // Port 0 is refused, so an entry ending in ":0" matches nothing.
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// One no_proxy entry (already trimmed, not empty, not "*") against a target.
bool entry_matches(std::string_view entry, const Url& target) {
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto network = parse_address(entry.substr(0, slash));
    auto address = target_address(target);
    const auto bits =
        text::parse_decimal(entry.substr(slash + 1), {.max = std::numeric_limits<unsigned>::max()});
    if (!network || !address || !bits) return false;
    if (network->family != address->family || *bits > network->size() * 8) return false;
    return same_prefix(*network, *address, static_cast<unsigned>(*bits));
  }

  std::string_view host = entry;
  std::optional<std::uint16_t> port;
  // For "[::1]:8080" the host is "::1" and the port is 8080; anything after ']' other than ":port"
  // rejects the entry.
  if (entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !(port = parse_port(rest.substr(1)))) return false;
    }
  } else if (std::size_t colon = entry.find(':');
             colon != std::string_view::npos &&
             entry.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon splits host from port; with two or more colons the entry stays whole, so a
    // bare "fe80::1" is an address without a port.
    host = entry.substr(0, colon);
    if (!(port = parse_port(entry.substr(colon + 1)))) return false;
  }
  // An entry with a port rejects a target on any other port before its host is examined.
  if (port && port != target.port_or_default()) return false;

  // Literal entries compare the binary address of the family's size, so "::1", "[::1]" and
  // "0:0::1" all match the same target.
  if (auto address = parse_address(host)) {
    auto other = target_address(target);
    return other && other->family == address->family &&
           std::memcmp(other->bytes.data(), address->bytes.data(), address->size()) == 0;
  }

  // A name matches only names: "0.0.1" is no suffix of the address 10.0.0.1.
  if (target.host_kind != HostKind::Domain) return false;
  // "*.example.com", ".example.com" and "example.com." all reduce to "example.com". That matches
  // "example.com" and "a.example.com" but not "badexample.com", because a suffix must follow a
  // dot.
  std::string domain = text::ascii_lowered(host);
  if (domain.starts_with("*.")) domain.erase(0, 2);
  while (domain.starts_with(".")) domain.erase(0, 1);
  while (domain.ends_with(".")) domain.pop_back();
  // An entry made only of dots matches nothing rather than everything.
  if (domain.empty()) return false;
  std::string name = text::ascii_lowered(target.host);
  while (name.ends_with(".")) name.pop_back();
  return name == domain || name.ends_with("." + domain);
}

// The first of `names` that is set to a non-empty value, and that value.
std::optional<std::pair<const char*, std::string>> first_set(
    const Environment& env, std::initializer_list<const char*> names) {
  // The lower-case name is checked before the upper-case one; an empty value counts as unset, so
  // the next name is tried.
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty()) return std::pair<const char*, std::string>(name, *value);
  }
  return std::nullopt;
}

}  // namespace

// Only the scheme and the presence of a host are checked.
Status check_proxy(const Url& proxy) {
  if (proxy.scheme != "http") return fail("unsupported proxy scheme `" + proxy.scheme + "`");
  if (proxy.host_kind != HostKind::Domain && proxy.host_kind != HostKind::Ipv4 &&
      proxy.host_kind != HostKind::Ipv6)
    return fail("the proxy URL has no host");
  return {};
}

// getenv runs at each lookup, so later changes to the environment are seen.
Environment process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// The host text is compared as stored: IPv4 by its "127." prefix, IPv6 only in the bracketed form
// "[::1]".
bool is_loopback_host(const Url& url) {
  switch (url.host_kind) {
    case HostKind::Domain: return url.host == "localhost" || url.host == "localhost.";
    case HostKind::Ipv4: return url.host.starts_with("127.");
    case HostKind::Ipv6: return url.host == "[::1]";
    default: return false;
  }
}

// Empty entries are skipped, a "*" anywhere exempts every target, and the first matching entry
// ends the scan.
bool no_proxy_matches(std::string_view no_proxy, const Url& target) {
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string_view entry = trimmed(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry_matches(entry, target)) return true;
  }
  return false;
}

Result<std::optional<Url>> resolve_proxy(const ClientSettings& settings, const Url& target,
                                         const Environment& env) {
  // The configured proxy wins before the environment is read, so neither no_proxy nor the loopback
  // rule applies to it.
  if (settings.proxy) return settings.proxy;
  if (settings.direct_to_loopback && is_loopback_host(target)) return std::nullopt;
  // Exemptions are decided before any proxy variable is parsed, so an exempt target never reports
  // a malformed proxy value.
  if (auto no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
      no_proxy && no_proxy_matches(no_proxy->second, target))
    return std::nullopt;

  std::optional<std::pair<const char*, std::string>> chosen;
  // A target scheme other than http or https goes straight to all_proxy.
  if (target.scheme == "http") chosen = first_set(env, {"http_proxy", "HTTP_PROXY"});
  else if (target.scheme == "https") chosen = first_set(env, {"https_proxy", "HTTPS_PROXY"});
  if (!chosen) chosen = first_set(env, {"all_proxy", "ALL_PROXY"});
  if (!chosen) return std::nullopt;

  auto& [name, value] = *chosen;
  std::string text(trimmed(value));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = parse_url(text);
  if (!url)
    return fail(std::move(url.error()).context(std::string("invalid proxy URL in `") + name + "`"));
  if (auto usable = check_proxy(*url); !usable)
    return fail(
        std::move(usable.error()).context(std::string("cannot use the proxy in `") + name + "`"));
  return std::optional<Url>(std::move(*url));
}

// A username without a password still yields a header, encoding "user:".
std::optional<std::string> proxy_authorization(const Url& proxy) {
  if (proxy.username.empty() && proxy.password.empty()) return std::nullopt;
  return "Basic " + encoding::base64(text::percent_decode(proxy.username) + ":" +
                                     text::percent_decode(proxy.password));
}

}  // namespace radu::net
