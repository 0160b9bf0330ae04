#include "rt/unix.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "rt/deadline.hpp"
#include "rt/time.hpp"

namespace radu::rt {

namespace {

using boost::system::error_code;
using stream = asio::local::stream_protocol;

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

Result<UniqueFd> listen_unix(const std::string& path, mode_t mode, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail_errno();
  // bind() creates the socket file with the permissions the umask leaves.
  const mode_t old_mask = ::umask(~mode & 0777);
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::umask(old_mask);
  if (rc != 0) return fail(Error::os(err).context("cannot bind " + path));
  if (::listen(fd.get(), backlog) != 0) return fail_errno();
  return fd;
}

Result<std::vector<UniqueFd>> accept_waiting(UnixAcceptor& acceptor, std::size_t max) {
  std::vector<UniqueFd> taken;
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
  fd->release();
  auto [cec] = co_await socket.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(cec);
  if (cec) co_return fail(error_from(cec));
  co_return socket;
}

namespace {

// The line reading of read_line over any reader: `read_some(buffer)` answers
// (error, bytes read) as async_read_some does, eof when the peer closed.
template <class ReadSome>
asio::awaitable<Result<LineRead>> read_line_with(ReadSome read_some, std::size_t max_bytes) {
  constexpr std::size_t kReadBytes = 8192;
  LineRead line;
  std::string& text = line.text;
  for (;;) {
    // Never more than max_bytes + 1 in all: one byte past the limit tells a
    // line that is too long from one that fits exactly.
    const std::size_t left = max_bytes - text.size();
    const std::size_t room = left >= kReadBytes ? kReadBytes : left + 1;
    const std::size_t had = text.size();
    text.resize(had + room);
    auto [ec, n] = co_await read_some(asio::buffer(text.data() + had, room));
    text.resize(had + n);
    if (ec == asio::error::eof) {
      line.end = LineRead::End::Eof;
      co_return line;
    }
    throw_if_aborted(ec);
    if (ec) co_return fail(error_from(ec));
    if (const void* nl = std::memchr(text.data() + had, '\n', n)) {
      // What follows the newline in this read is dropped: one line per exchange.
      text.resize(static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1);
      if (text.size() > max_bytes) co_return LineRead{LineRead::End::TooLong, {}};
      line.end = LineRead::End::Newline;
      co_return line;
    }
    if (text.size() > max_bytes) co_return LineRead{LineRead::End::TooLong, {}};
  }
}

using ReadOutcome = std::tuple<error_code, std::size_t>;

error_code last_os_error() { return error_code(errno, boost::system::system_category()); }

}  // namespace

asio::awaitable<Result<LineRead>> read_line(UnixSocket& socket, std::size_t max_bytes) {
  auto read_some = [&socket](asio::mutable_buffer buffer) {
    return socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  };
  co_return co_await read_line_with(read_some, max_bytes);
}

asio::awaitable<Status> write_all(UnixSocket& socket, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec) co_return fail(error_from(ec));
  co_return Status{};
}

AcceptedSocket::AcceptedSocket(asio::any_io_executor executor, UniqueFd fd)
    : executor_(std::move(executor)), fd_(std::move(fd)) {}

asio::awaitable<error_code> AcceptedSocket::wait(asio::socket_base::wait_type what) {
  if (!socket_) {
    if (!fd_) co_return make_error_code(asio::error::bad_descriptor);
    UnixSocket socket(executor_);
    error_code ec;
    socket.assign(stream(), fd_.get(), ec);
    if (ec) co_return ec;
    fd_.release();
    socket_.emplace(std::move(socket));
  }
  auto [ec] = co_await socket_->async_wait(what, asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  co_return ec;
}

asio::awaitable<std::optional<Result<LineRead>>> AcceptedSocket::read_line(
    std::size_t max_bytes, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  auto read_some = [&](asio::mutable_buffer buffer) -> asio::awaitable<ReadOutcome> {
    for (;;) {
      const ssize_t n = ::recv(native(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) co_return ReadOutcome{error_code(), static_cast<std::size_t>(n)};
      if (n == 0) co_return ReadOutcome{asio::error::eof, 0};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ReadOutcome{last_os_error(), 0};
      const auto left = deadline - std::chrono::steady_clock::now();
      std::optional<error_code> waited;
      if (left > Duration::zero())
        waited = co_await with_deadline(wait(asio::socket_base::wait_read), left);
      if (!waited) {
        timed_out = true;
        co_return ReadOutcome{asio::error::timed_out, 0};
      }
      if (*waited) co_return ReadOutcome{*waited, 0};
    }
  };
  auto line = co_await read_line_with(read_some, max_bytes);
  if (timed_out) co_return std::nullopt;
  co_return std::optional<Result<LineRead>>(std::move(line));
}

asio::awaitable<Status> AcceptedSocket::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(native(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail_errno();
    if (error_code ec = co_await wait(asio::socket_base::wait_write))
      co_return fail(error_from(ec));
  }
  co_return Status{};
}

void AcceptedSocket::shutdown_and_close() {
  if (native() < 0) return;
  ::shutdown(native(), SHUT_WR);
  if (socket_) {
    error_code ec;
    socket_->close(ec);
  }
  fd_.reset();
}

Result<UniqueFd> AcceptedSocket::release() {
  if (!socket_) return std::move(fd_);
  error_code ec;
  const int fd = socket_->release(ec);
  if (ec) return fail(error_from(ec));
  return UniqueFd(fd);
}

}  // namespace radu::rt
