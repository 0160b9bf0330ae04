#include "agent/http/peer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace radu::agent::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void set_no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

bool connection_reset(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

asio::awaitable<void> until_reset(tcp::socket& socket) {
  // The state is looked at before the wait is registered, and nothing runs
  // in between: a reset that came earlier (its readiness already taken by
  // the reactor) is seen here, one that comes later wakes the wait.
  if (connection_reset(socket.native_handle())) co_return;
  co_await socket.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
}

}  // namespace radu::agent::http
