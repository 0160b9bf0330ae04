// Which proxy a request goes through: the client's own proxy when it has one,
// otherwise the conventional environment variables (http_proxy, https_proxy,
// all_proxy and their upper-case forms, with no_proxy exceptions), read at
// each request through an Environment so that tests need not touch the
// process's own. Pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/client_settings.hpp"
#include "net/url.hpp"

namespace radu::net {

// The value of an environment variable, or nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process's environment, read with getenv at each lookup.
Environment process_environment();

// Whether `host` is a loopback host: "localhost" in any case, 127.x.y.z or
// [::1].
bool is_loopback_host(const Url& url);

// Whether a no_proxy value exempts `target` from proxying. The value is a
// comma-separated list; each entry, spaces trimmed, is "*" (every host), a
// domain that matches itself and its subdomains (a leading "." changes
// nothing), an IP address (IPv6 with or without brackets) matching that
// address, or an IPv4/IPv6 range in CIDR form ("10.0.0.0/8"). A domain or an
// address may end in ":port", and then only that port matches. Names compare
// without regard to case.
bool no_proxy_matches(std::string_view no_proxy, const Url& target);

// The proxy for a request to `target`, or nullopt for a direct connection.
// With settings.proxy that proxy, always. Otherwise from `env`: nothing when
// settings.direct_to_loopback and the host is a loopback host, or when
// no_proxy (else NO_PROXY) exempts the target; then for an http target
// http_proxy, else HTTP_PROXY, for https https_proxy, else HTTPS_PROXY, and
// failing those all_proxy, else ALL_PROXY. Empty values count as unset; a
// value without "://" is read as "http://<value>". A value that is not a
// usable proxy is an error naming its variable ("cannot use the proxy in
// `https_proxy`: unsupported proxy scheme `socks5`").
Result<std::optional<Url>> resolve_proxy(const ClientSettings& settings, const Url& target,
                                         const Environment& env);

// The value of a Proxy-Authorization header for the user information of
// `proxy` ("Basic " and the Base64 of the percent-decoded "user:password"),
// or nullopt when the URL has none.
std::optional<std::string> proxy_authorization(const Url& proxy);

}  // namespace radu::net
