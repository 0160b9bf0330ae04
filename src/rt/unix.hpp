// Unix stream sockets for coroutines: listening, accepting and connecting
// with close-on-exec descriptors, reading one line at a time through a
// fixed buffer, and writing a whole message.
//
// Conventions: failures are Result errors; cancellation (e.g. by
// with_deadline) throws boost::system::system_error(operation_aborted), like
// every other await of this kit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "rt/fd.hpp"

namespace radu::rt {

namespace asio = boost::asio;

using UnixSocket = asio::local::stream_protocol::socket;
using UnixAcceptor = asio::local::stream_protocol::acceptor;

// An Asio error as an Error: system errors keep their errno (Error::os).
Error error_from(const boost::system::error_code& ec);

// Sets FD_CLOEXEC on a socket or acceptor that Asio opened itself (Asio does
// not). The helpers below create their descriptors close-on-exec already.
template <class Socket>
Status mark_cloexec(Socket& socket) {
  return set_cloexec(socket.native_handle(), true);
}

// A listening socket bound to `path` (which must not exist).
Result<UnixAcceptor> listen_unix(const asio::any_io_executor& executor, const std::string& path,
                                 int backlog = 128);

// The next connection, its descriptor created close-on-exec (accept4 with
// SOCK_CLOEXEC, so no exec in another thread can inherit it).
asio::awaitable<Result<UnixSocket>> accept_unix(UnixAcceptor& acceptor);

// Connects to the socket at `path`.
asio::awaitable<Result<UnixSocket>> connect_unix(std::string path);

// Reads newline-terminated lines through a buffer of fixed size, allocated
// once. Bytes after a line stay buffered for the next call.
class LineReader {
 public:
  // Lines (without their newline) longer than max_line bytes are refused.
  explicit LineReader(std::size_t max_line);

  struct Line {
    enum class End {
      Newline,  // a complete line; text excludes the newline
      Eof,      // the peer closed; text holds any unterminated rest (often empty)
      TooLong,  // more than max_line bytes without a newline; text is empty
    };
    End end = End::Newline;
    std::string text;
  };

  // After TooLong the stream position is inside the oversized line; the
  // caller is expected to give up on the connection.
  asio::awaitable<Result<Line>> read_line(UnixSocket& socket);

  std::size_t max_line() const { return capacity_ - 1; }
  // Bytes received after the last returned line.
  std::string_view buffered() const { return {buffer_.get() + start_, end_ - start_}; }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t start_ = 0;  // first unreturned byte
  std::size_t end_ = 0;    // one past the last received byte
  std::size_t scan_ = 0;   // bytes before this were searched for a newline
};

// Writes all of `data` (which must stay alive until this completes).
asio::awaitable<Status> write_all(UnixSocket& socket, std::string_view data);

}  // namespace radu::rt
