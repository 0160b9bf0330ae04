/*
 * Reads and writes newline-ended lines on Unix stream sockets, one line per exchange. LineBuffer
 * holds a partial line and grows its read window, while read_line, exchange and AcceptedSocket
 * feed it from asio reads or from non-blocking recv calls. AcceptedSocket keeps a raw descriptor
 * until the first wait wraps it in an asio socket, and it keeps a half-read line in line_ across
 * calls. So read_line_now can take what is ready at once, and read_line can finish the rest under
 * a deadline.
 */
#include "wire/framing.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "rt/deadline.hpp"
#include "rt/time.hpp"
#include "rt/yield.hpp"

namespace radu::wire {

namespace {

using boost::system::error_code;
using stream = asio::local::stream_protocol;

constexpr char kLineEnd = '\n';
// Each read asks for about as much as is already held, from 8 KiB up to 64 KiB, so a long line
// needs few reads.
constexpr std::size_t kFirstReadBytes = 8 * 1024;
constexpr std::size_t kLargestReadBytes = 64 * 1024;

}  // namespace

void end_line(std::string& text) { text += kLineEnd; }

std::span<char> LineBuffer::room() {
  // Never more than max_bytes + 1 in all.
  const std::size_t left = max_bytes_ - used_ + 1;
  // used_ 0 gives 8192; used_ 20000 gives 20000; used_ 100000 gives 65536.
  const std::size_t want = std::clamp(used_, kFirstReadBytes, kLargestReadBytes);
  const std::size_t room = std::min(want, left);
  text_.resize(used_ + room);
  return {text_.data() + used_, room};
}

std::optional<LineRead> LineBuffer::arrived(std::size_t n) {
  const std::size_t had = used_;
  used_ += n;
  text_.resize(used_);
  // Only the new bytes are searched, because the earlier ones held no newline.
  if (const void* nl = std::memchr(text_.data() + had, kLineEnd, n)) {
    // What follows the newline in this read is dropped: one line per exchange.
    text_.resize(static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1);
    // The newline counts toward max_bytes: with max_bytes 10, ten characters and a newline make 11
    // bytes and are too long.
    if (text_.size() > max_bytes_) return LineRead{LineRead::End::TooLong, {}};
    return LineRead{LineRead::End::Newline, std::move(text_)};
  }
  // The extra byte that room() allows is what lets a line with no newline show it is over the
  // limit.
  if (used_ > max_bytes_) return LineRead{LineRead::End::TooLong, {}};
  return std::nullopt;
}

LineRead LineBuffer::eof() {
  text_.resize(used_);
  return LineRead{LineRead::End::Eof, std::move(text_)};
}

asio::awaitable<Result<LineRead>> read_line(rt::UnixSocket& socket, std::size_t max_bytes) {
  LineBuffer line(max_bytes);
  for (;;) {
    const std::span<char> room = line.room();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    // At end of stream the bytes so far are returned as an Eof line, possibly empty, and not as an
    // error.
    if (ec == asio::error::eof) co_return line.eof();
    rt::throw_if_aborted(ec);
    if (ec) co_return fail(rt::error_from(ec));
    if (auto done = line.arrived(n)) co_return std::move(*done);
  }
}

asio::awaitable<std::optional<Result<LineRead>>> exchange(rt::UnixSocket& socket, std::string frame,
                                                          std::chrono::seconds deadline) {
  // The answer is read only after the whole frame is written, bounded by kMaxAnswerLine and the
  // deadline.
  if (frame.empty() || frame.back() != kLineEnd) end_line(frame);
  if (auto sent = co_await rt::write_all(socket, frame); !sent)
    co_return Result<LineRead>(std::unexpected(std::move(sent.error())));
  co_return co_await rt::with_deadline(read_line(socket, kMaxAnswerLine), deadline);
}

AcceptedSocket::AcceptedSocket(asio::any_io_executor executor, UniqueFd fd)
    : executor_(std::move(executor)), fd_(std::move(fd)) {}

asio::awaitable<error_code> AcceptedSocket::wait(asio::socket_base::wait_type what) {
  if (!socket_) {
    if (!fd_) co_return make_error_code(asio::error::bad_descriptor);
    rt::UnixSocket socket(executor_);
    error_code ec;
    // The descriptor is released only once assign succeeds, so exactly one owner closes it: fd_ on
    // failure, the socket after.
    socket.assign(stream(), fd_.get(), ec);
    if (ec) co_return ec;
    fd_.release();
    socket_.emplace(std::move(socket));
  }
  auto [ec] = co_await socket_->async_wait(what, asio::as_tuple(asio::use_awaitable));
  rt::throw_if_aborted(ec);
  co_return ec;
}

std::optional<Result<LineRead>> AcceptedSocket::read_some(std::size_t max_bytes,
                                                          bool& would_block) {
  // max_bytes takes effect only when a new line starts; a line that is in progress keeps its first
  // limit.
  if (!line_) line_.emplace(max_bytes);
  would_block = false;
  auto finished = [this](LineRead line) -> std::optional<Result<LineRead>> {
    line_.reset();
    return Result<LineRead>(std::move(line));
  };
  for (;;) {
    const std::span<char> room = line_->room();
    const ssize_t n = ::recv(native(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (auto done = line_->arrived(static_cast<std::size_t>(n))) return finished(*done);
      // One read per call; the caller loops until a line ends or the socket would block.
      return std::nullopt;
    }
    if (n == 0) return finished(line_->eof());
    if (errno == EINTR) continue;
    const int err = errno;
    // arrived(0) shrinks the buffer back to the bytes received, undoing the room() resize, and
    // errno is saved before it.
    line_->arrived(0);
    if (err == EAGAIN || err == EWOULDBLOCK) {
      would_block = true;
      return std::nullopt;
    }
    line_.reset();
    return Result<LineRead>(fail_os(err));
  }
}

std::optional<Result<LineRead>> AcceptedSocket::read_line_now(std::size_t max_bytes,
                                                              std::size_t inline_bytes) {
  for (;;) {
    bool would_block = false;
    if (auto done = read_some(max_bytes, would_block)) return done;
    // Stops early once inline_bytes are held, leaving line_ for the asynchronous read_line.
    if (would_block || line_->size() >= inline_bytes) return std::nullopt;
  }
}

asio::awaitable<std::optional<Result<LineRead>>> AcceptedSocket::read_line(
    std::size_t max_bytes, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t since_turn = 0;
  for (;;) {
    const std::size_t before = line_ ? line_->size() : 0;
    bool would_block = false;
    if (auto done = read_some(max_bytes, would_block)) co_return done;
    if (!would_block) {
      since_turn += line_->size() - before;
      // After kYieldBytes arrive without blocking, the coroutine yields so that a fast sender
      // cannot hold the executor.
      if (since_turn >= kYieldBytes) {
        since_turn = 0;
        co_await rt::yield_now();
      }
      continue;
    }
    since_turn = 0;
    const auto left = deadline - std::chrono::steady_clock::now();
    std::optional<error_code> waited;
    // The whole line shares one deadline; with no time left, waited stays empty and is treated as
    // a timeout.
    if (left > rt::Duration::zero())
      waited = co_await rt::with_deadline(wait(asio::socket_base::wait_read), left);
    if (!waited) {
      line_.reset();
      co_return std::nullopt;
    }
    if (*waited) {
      line_.reset();
      co_return Result<LineRead>(fail(rt::error_from(*waited)));
    }
  }
}

Result<std::size_t> AcceptedSocket::send_now(std::string_view data) {
  for (;;) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return, not SIGPIPE.
    const ssize_t n = ::send(native(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer is reported as 0 bytes sent, and write_all then waits until the socket is
    // writable.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return fail_errno();
  }
}

asio::awaitable<Status> AcceptedSocket::write_all(std::string_view data) {
  while (!data.empty()) {
    auto sent = send_now(data);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    data.remove_prefix(*sent);
    if (*sent > 0) continue;
    if (error_code ec = co_await wait(asio::socket_base::wait_write))
      co_return fail(rt::error_from(ec));
  }
  co_return Status{};
}

void AcceptedSocket::close() {
  if (socket_) {
    error_code ec;
    socket_->close(ec);
  }
  fd_.reset();
}

Result<UniqueFd> AcceptedSocket::release() {
  // The descriptor is returned from wherever it is owned now: the raw fd or the asio socket.
  if (!socket_) return std::move(fd_);
  error_code ec;
  const int fd = socket_->release(ec);
  if (ec) return fail(rt::error_from(ec));
  return UniqueFd(fd);
}

void answer_fd(UniqueFd fd, std::string_view answer) {
  (void)set_nonblocking(fd.get(), false);
  std::string line(answer);
  end_line(line);
  (void)files::write_all(fd.get(), line);
}

}  // namespace radu::wire
