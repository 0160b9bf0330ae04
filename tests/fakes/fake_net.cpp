/*
 * Socket helpers for the fakes: listening, accepting and connecting on descriptors made
 * close-on-exec, resetting a connection, and building or inspecting HTTP/1.1 text. Descriptors are
 * opened with raw system calls and then handed to Asio, so their flags are set at creation rather
 * than afterwards.
 */
#include "fakes/fake_net.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "base/text.hpp"

namespace radu::fakes::detail {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

error_code last_error(int err) { return error_code(err, boost::system::system_category()); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

tcp::acceptor listen_loopback(asio::io_context& ioc) {
  // SOCK_CLOEXEC at creation keeps the descriptor out of any process the code under test spawns;
  // binding port 0 lets the system choose a free port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  tcp::acceptor acceptor(ioc);
  acceptor.assign(tcp::v4(), fd);
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

asio::awaitable<error_code> accept_cloexec(tcp::acceptor& acceptor, tcp::socket& out) {
  for (;;) {
    // accept4 is tried first, and the acceptor is awaited only when nothing is pending; EINTR and
    // ECONNABORTED retry at once, other errors are returned.
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      error_code ec;
      out.assign(tcp::v4(), fd, ec);
      // If assign fails, the socket does not own the descriptor, so it is closed here.
      if (ec) ::close(fd);
      co_return ec;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return last_error(err);
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec) co_return ec;
  }
}

asio::awaitable<error_code> connect_cloexec(tcp::socket& socket, std::string host,
                                            std::string port) {
  // A bracketed IPv6 literal is resolved without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(socket.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) co_return rec;
  error_code last = asio::error::host_not_found;
  // Each resolved endpoint is tried in order on a fresh close-on-exec socket. The result is the
  // first success or else the last failure. With no endpoints it is host_not_found.
  for (const auto& entry : results) {
    const tcp::endpoint endpoint = entry.endpoint();
    error_code ignored;
    socket.close(ignored);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = last_error(errno);
      continue;
    }
    error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(endpoint, kTuple);
    if (!cec) co_return error_code{};
    last = cec;
  }
  error_code ignored;
  socket.close(ignored);
  co_return last;
}

void reset_connection(tcp::socket& socket) {
  error_code ignored;
  // Linger on with a zero timeout makes close send a reset instead of an orderly end.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

std::string reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  // A status Beast does not know gets "Unknown"; e.g. 404 gives "Not Found".
  if (http::int_to_status(status) == http::status::unknown) return "Unknown";
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

std::string response_head(unsigned status, std::string_view reason, const Headers& headers) {
  char line[64];
  // %03u pads to three digits, so 99 is written as "099".
  std::snprintf(line, sizeof line, "HTTP/1.1 %03u ", status);
  std::string head = line;
  head.append(reason).append("\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value) += "\r\n";
  head += "\r\n";
  return head;
}

bool has_token(std::string_view value, std::string_view token) {
  // Splits on commas, trims spaces and tabs, and compares ignoring ASCII case; e.g. "keep-alive,
  // Upgrade" contains "upgrade", and an empty value contains nothing.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (text::equal_ignoring_ascii_case(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace radu::fakes::detail
