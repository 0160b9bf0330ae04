/*
 * Connects a socket to a URL's host for dial_tcp. The host is looked up first, with numeric flags
 * for literal addresses, and then each resolved address gets a fresh socket with the requested
 * options and one connect attempt. The lookup wait and every connect wait share the single
 * deadline through pending ops. A failure comes back as a DialError naming the step, whether the
 * deadline passed, and the error code.
 */
#include "net/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/unix.hpp"

namespace radu::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Opens `socket` for `protocol`: close-on-exec from its first moment, and the
// options asked for.
Status open_socket(tcp::socket& socket, const tcp& protocol, const DialOptions& options) {
  // Asking for SOCK_CLOEXEC at creation leaves no gap in which a fork and exec on another thread
  // could inherit the descriptor.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail_errno();
  error_code ec;
  socket.assign(protocol, fd, ec);
  // When assign fails, the socket does not own fd, so it is closed here to avoid leaking it.
  if (ec) {
    ::close(fd);
    return fail(rt::error_from(ec));
  }
  int on = 1;
  if (options.no_delay && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return fail_errno();
  if (options.keepalive) {
    // The value is clamped and then used as both the idle time and the probe interval: 0 s becomes
    // 1 and 100000 s becomes 32767.
    const auto seconds = std::clamp<long long>(options.keepalive->count(), 1, 32767);
    int value = static_cast<int>(seconds);
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, sizeof value) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, sizeof value) != 0)
      return fail_errno();
  }
  return {};
}

std::unexpected<DialError> dial_error(DialError::Step step, bool timed_out, error_code ec = {},
                                      Error error = Error()) {
  return std::unexpected(DialError{step, timed_out, ec, std::move(error)});
}

}  // namespace

asio::awaitable<std::expected<void, DialError>> dial_tcp(tcp::socket& socket, const Url& url,
                                                         const DialOptions& options,
                                                         rt::Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;

  // The lookup runs on Asio's resolver thread and cannot be interrupted
  // there, but the wait for it can: a deadline or a cancellation does not
  // sit out a slow DNS answer (the lookup then finishes unobserved).
  std::string host = url.host;
  auto flags = tcp::resolver::numeric_service;
  if (url.host_kind == HostKind::Ipv6) {
    // An IPv6 host is kept with its brackets, so "[::1]" becomes "::1" for the resolver.
    host = host.substr(1, host.size() - 2);
    flags |= tcp::resolver::numeric_host;
  } else if (url.host_kind == HostKind::Ipv4) {
    flags |= tcp::resolver::numeric_host;
  }
  const auto port = url.port_or_default();
  // The results live on the heap because the completion handler can still run after a timed-out
  // dial has returned.
  auto results = std::make_shared<tcp::resolver::results_type>();
  {
    auto op = rt::make_pending_op(executor);
    tcp::resolver resolver(executor);
    resolver.async_resolve(host, std::to_string(port ? *port : options.default_port), flags,
                           [op, results](error_code ec, tcp::resolver::results_type found) {
                             *results = std::move(found);
                             rt::done(op)(ec);
                           });
    if (!co_await rt::finished_by(op, deadline)) {
      resolver.cancel();
      co_return dial_error(DialError::Step::Resolve, true);
    }
    if (op->ec) co_return dial_error(DialError::Step::Resolve, false, op->ec);
  }

  // The addresses in the resolver's order, until one takes the connection.
  error_code last = asio::error::host_not_found;
  for (const auto& entry : *results) {
    error_code ignored;
    // Each address gets a new socket, because the previous one failed or was the caller's, and its
    // protocol may differ.
    socket.close(ignored);
    if (auto opened = open_socket(socket, entry.endpoint().protocol(), options); !opened)
      co_return dial_error(DialError::Step::OpenSocket, false, {}, std::move(opened.error()));
    auto op = rt::make_pending_op(executor);
    socket.async_connect(entry.endpoint(), rt::done(op));
    if (!co_await rt::finished_by(op, deadline)) {
      socket.close(ignored);
      co_return dial_error(DialError::Step::Connect, true);
    }
    last = op->ec;
    // The first success stops the loop and leaves the socket connected.
    if (!last) break;
  }
  if (last) co_return dial_error(DialError::Step::Connect, false, last);
  co_return std::expected<void, DialError>();
}

}  // namespace radu::net
