// Dialling a TCP peer named by a URL, for the HTTP client and the tunnel: the
// host looked up (numeric hosts taken as they are), then each address tried
// in the resolver's order on a socket that is close-on-exec from its first
// moment, all before one deadline. The caller words the failure and goes on
// to TLS on the connected socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "net/url.hpp"
#include "rt/deadline.hpp"

namespace radu::net {

struct DialOptions {
  // The port dialled when the URL has neither its own nor its scheme's.
  std::uint16_t default_port = 0;
  // No Nagle delay on the socket.
  bool no_delay = false;
  // TCP keep-alive with this idle time and interval (clamped to 1..32767 s).
  std::optional<std::chrono::seconds> keepalive;
};

struct DialError {
  enum class Step {
    Resolve,     // the name lookup failed or timed out
    OpenSocket,  // a socket could not be made (`error` says why)
    Connect,     // no address took the connection, or the deadline passed
  };
  Step step = Step::Resolve;
  // The deadline passed during this step (the socket is then closed).
  bool timed_out = false;
  // The lookup's or the last connect's error, when not timed out.
  boost::system::error_code ec;
  Error error;
};

// Connects `socket` (closed first when open) to `url`'s host before
// `deadline` (Clock::time_point::max() for none). A cancellation of the
// awaiting coroutine ends the dial with system_error(operation_aborted); the
// caller then closes or drops the socket.
boost::asio::awaitable<std::expected<void, DialError>> dial_tcp(
    boost::asio::ip::tcp::socket& socket, const Url& url, const DialOptions& options,
    rt::Clock::time_point deadline);

}  // namespace radu::net
