#include "rt/unix.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace radu::rt {

namespace {

using boost::system::error_code;
using stream = asio::local::stream_protocol;

void throw_if_aborted(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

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
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return Error::os(ec.value());
  return Error(ec.message());
}

Result<UnixAcceptor> listen_unix(const asio::any_io_executor& executor, const std::string& path,
                                 int backlog) {
  const stream::endpoint ep = TRY(endpoint_for(path));
  UniqueFd fd = TRY(new_socket());
  UnixAcceptor acceptor(executor);
  error_code ec;
  acceptor.assign(stream(), fd.get(), ec);
  if (ec) return fail(error_from(ec));
  fd.release();
  if (acceptor.bind(ep, ec); ec) return fail(error_from(ec));
  if (acceptor.listen(backlog, ec); ec) return fail(error_from(ec));
  // accept_unix() calls accept4 itself after a readiness wait; the peer may
  // give up in between, so the call must not block.
  if (acceptor.native_non_blocking(true, ec); ec) return fail(error_from(ec));
  return acceptor;
}

asio::awaitable<Result<UnixSocket>> accept_unix(UnixAcceptor& acceptor) {
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      UnixSocket socket(acceptor.get_executor());
      error_code ec;
      socket.assign(stream(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return fail(error_from(ec));
      }
      co_return socket;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return fail_os(err);
    auto [ec] =
        co_await acceptor.async_wait(UnixAcceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (ec) co_return fail(error_from(ec));
  }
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
  fd->release();
  auto [cec] = co_await socket.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(cec);
  if (cec) co_return fail(error_from(cec));
  co_return socket;
}

LineReader::LineReader(std::size_t max_line)
    : buffer_(new char[max_line + 1]), capacity_(max_line + 1) {}

asio::awaitable<Result<LineReader::Line>> LineReader::read_line(UnixSocket& socket) {
  for (;;) {
    char* base = buffer_.get();
    if (char* nl = static_cast<char*>(std::memchr(base + scan_, '\n', end_ - scan_))) {
      const auto pos = static_cast<std::size_t>(nl - base);
      Line line{Line::End::Newline, std::string(base + start_, pos - start_)};
      start_ = scan_ = pos + 1;
      co_return line;
    }
    scan_ = end_;
    if (start_ > 0) {
      std::memmove(base, base + start_, end_ - start_);
      end_ -= start_;
      scan_ = end_;
      start_ = 0;
    }
    if (end_ == capacity_) {
      start_ = end_ = scan_ = 0;
      co_return Line{Line::End::TooLong, {}};
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(base + end_, capacity_ - end_),
                                                   asio::as_tuple(asio::use_awaitable));
    end_ += n;
    if (ec == asio::error::eof) {
      Line line{Line::End::Eof, std::string(base + start_, end_ - start_)};
      start_ = end_ = scan_ = 0;
      co_return line;
    }
    throw_if_aborted(ec);
    if (ec) co_return fail(error_from(ec));
  }
}

asio::awaitable<Status> write_all(UnixSocket& socket, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec) co_return fail(error_from(ec));
  co_return Status{};
}

}  // namespace radu::rt
