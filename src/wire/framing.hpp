// The daemon socket's framing: a connection carries one request line from
// the client and one answer line back, then the daemon closes it. Both ends
// read a line the same way (LineBuffer), through the daemon's serving end of
// a connection (AcceptedSocket), the client's exchange, and the re-exec
// hand-off, which answers a connection from a blocking descriptor.
//
// Conventions: failures are Result errors; cancellation (e.g. by
// with_deadline) throws boost::system::system_error(operation_aborted), like
// every other await of the runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "rt/unix.hpp"

namespace radu::wire {

namespace asio = boost::asio;

// The longest request line the daemon reads, newline included.
inline constexpr std::size_t kMaxRequestLine = 8388608;
// The longest answer line a client reads (a log answer carries up to 16 MiB
// as Base64; a long status list more).
inline constexpr std::size_t kMaxAnswerLine = std::size_t{1} << 30;

// Ends `text` as a line of the socket: appends the newline that ends every
// request and answer line.
void end_line(std::string& text);

struct LineRead {
  enum class End {
    Newline,  // text is the line with its newline
    Eof,      // the peer closed first; text holds what came (often empty)
    TooLong,  // more than max_bytes arrived without a newline, or the line with
              // its newline is longer; text is empty
  };
  End end = End::Newline;
  std::string text;
};

// The bytes of one line as they arrive, of at most `max_bytes` (newline
// included). Never more than max_bytes + 1 bytes are taken in all: one byte
// past the limit tells a line that is too long from one that fits exactly.
// Bytes after the newline in the same read are dropped (one line per
// exchange). Reads grow with the line, from 8 KiB up to 64 KiB, so a long
// line costs few calls and a short one no large buffer.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Where the next read goes.
  std::span<char> room();
  // `n` bytes were read into room(): the finished line when they end it
  // (or make it too long).
  std::optional<LineRead> arrived(std::size_t n);
  // The peer closed: what came.
  LineRead eof();
  std::size_t size() const { return text_.size(); }

 private:
  std::size_t max_bytes_;
  std::size_t used_ = 0;  // of text_, which is longer while a read is out
  std::string text_;
};

// Reads one line of at most `max_bytes` from a client's socket. A read error
// is the error (rt::error_from).
asio::awaitable<Result<LineRead>> read_line(rt::UnixSocket& socket, std::size_t max_bytes);

// The client's exchange on a connected socket: sends `frame` and its
// newline (unless it ends with one), then reads one answer line of at most kMaxAnswerLine within
// `deadline`; nullopt when the deadline passes first.
asio::awaitable<std::optional<Result<LineRead>>> exchange(rt::UnixSocket& socket, std::string frame,
                                                          std::chrono::seconds deadline);

// The daemon's end of an accepted connection. Reads and writes go to the
// descriptor directly (MSG_DONTWAIT) while they need not wait; the first wait
// makes the Asio socket that waits through the reactor. A request whose line
// is there when it is read and whose answer fits the socket's buffer so
// never registers with epoll, and never pays the switch to non-blocking mode
// that Asio makes at a descriptor's first operation (it cannot know that
// accept4 set it already). The line being read is kept here, so reading it
// can start without waiting (read_line_now) and go on in a coroutine.
// Cancellation of a wait throws system_error(operation_aborted).
class AcceptedSocket {
 public:
  AcceptedSocket(asio::any_io_executor executor, UniqueFd fd);
  // The moved-from object holds nothing and does nothing.
  AcceptedSocket(AcceptedSocket&&) noexcept = default;
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;

  // Reads a line of at most `max_bytes` as far as it is there, without
  // waiting: the line when it is complete (or too long, or the peer closed,
  // or a read failed), nullopt once nothing more is there or `inline_bytes`
  // of it were read. read_line() goes on from there, with the same limit.
  std::optional<Result<LineRead>> read_line_now(std::size_t max_bytes, std::size_t inline_bytes);
  // Reads a line of at most `max_bytes` (as LineBuffer) within `limit`:
  // nullopt when the limit passes while the line is still awaited. Only
  // waiting is timed, so a line that is already there costs no timer. A
  // long line that keeps arriving lets the other tasks run every
  // kYieldBytes, so that it never holds the scheduler thread for long.
  asio::awaitable<std::optional<Result<LineRead>>> read_line(
      std::size_t max_bytes, std::chrono::steady_clock::duration limit);
  // Sends what it can of `data` without waiting; the bytes sent, or the
  // error.
  Result<std::size_t> send_now(std::string_view data);
  // Writes all of `data` (which must stay alive until this completes).
  asio::awaitable<Status> write_all(std::string_view data);
  // Closes the connection: the peer reads its end of file after the answer.
  void close();
  // The descriptor, taken out of the reactor and no longer this object's.
  Result<UniqueFd> release();

  static constexpr std::size_t kYieldBytes = 64 * 1024;

 private:
  // Waits until the descriptor is ready for `what`, through the Asio
  // socket, which the first wait makes; cancellation throws.
  asio::awaitable<boost::system::error_code> wait(asio::socket_base::wait_type what);
  // One read into the line without waiting: a finished line, or nullopt
  // with `would_block` set when nothing was there.
  std::optional<Result<LineRead>> read_some(std::size_t max_bytes, bool& would_block);

  // The descriptor, whichever holds it; -1 once given up or closed.
  int native() { return socket_ ? socket_->native_handle() : fd_.get(); }

  asio::any_io_executor executor_;
  UniqueFd fd_;                           // until joined
  std::optional<rt::UnixSocket> socket_;  // once joined
  std::optional<LineBuffer> line_;        // while a line is being read
};

// Writes `answer` and a newline to `fd` in blocking mode and closes it. A
// client that went away loses its answer; nothing else is done about it.
void answer_fd(UniqueFd fd, std::string_view answer);

}  // namespace radu::wire
