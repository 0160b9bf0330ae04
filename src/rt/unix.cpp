/*
 * Unix stream sockets two ways: listen_unix and accept_waiting use raw system calls and answer
 * UniqueFd, while connect_unix and write_all run through Asio on the awaiting coroutine's
 * executor. Failures on both paths become Error values, keeping errno where the source has one.
 */
#include "rt/unix.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "rt/deadline.hpp"

namespace radu::rt {

namespace {

using boost::system::error_code;
using stream = asio::local::stream_protocol;

// The endpoint constructor reports a path it cannot hold by throwing; the catch turns that into a
// Result error.
Result<stream::endpoint> endpoint_for(const std::string& path) {
  try {
    return stream::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return fail(error_from(e.code()));
  }
}

Result<UniqueFd> new_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno();
  return UniqueFd(fd);
}

}  // namespace

Error error_from(const error_code& ec) {
  // Only these two categories carry errno values; any other code, such as end of stream, keeps
  // just its message.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return Error::os(ec.value());
  return Error(ec.message());
}

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, which memcpy copies too: with a 108-byte
  // sun_path, 107 characters fit and 108 fail.
  if (path.size() >= sizeof addr.sun_path) return fail("socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Result<UniqueFd> listen_unix(const std::string& path, mode_t mode, int backlog) {
  const sockaddr_un addr = TRY(unix_address(path));

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail_errno();
  // bind() creates the socket file with the permissions the umask leaves.
  const mode_t old_mask = ::umask(~mode & 0777);
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is read before umask runs again, so the reported error is bind's.
  const int err = errno;
  ::umask(old_mask);
  if (rc != 0) return fail(Error::os(err).context("cannot bind " + path));
  if (::listen(fd.get(), backlog) != 0) return fail_errno();
  return fd;
}

Result<std::vector<UniqueFd>> accept_waiting(UnixAcceptor& acceptor, std::size_t max) {
  std::vector<UniqueFd> taken;
  // Ends at max connections, when none is waiting, or at an error.
  while (taken.size() < max) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      taken.emplace_back(fd);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    // With connections in hand, the error shows again at the next call.
    if (taken.empty()) return fail_os(err);
    break;
  }
  return taken;
}

asio::awaitable<Result<UnixSocket>> connect_unix(std::string path) {
  auto ep = endpoint_for(path);
  if (!ep) co_return fail(ep.error());
  auto fd = new_socket();
  if (!fd) co_return fail(fd.error());
  UnixSocket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.assign(stream(), fd->get(), ec);
  if (ec) co_return fail(error_from(ec));
  // The socket now owns the descriptor, so UniqueFd lets go of it; on an assign failure UniqueFd
  // still closes it.
  fd->release();
  auto [cec] = co_await socket.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
  // Checked first so a cancellation is thrown, not returned as a Result error.
  throw_if_aborted(cec);
  if (cec) co_return fail(error_from(cec));
  co_return socket;
}

asio::awaitable<Status> write_all(UnixSocket& socket, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec) co_return fail(error_from(ec));
  co_return Status{};
}

}  // namespace radu::rt
