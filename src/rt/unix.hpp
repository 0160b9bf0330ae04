// Unix stream sockets for coroutines: listening, accepting and connecting
// with close-on-exec descriptors, reading one line per exchange, and writing
// a whole message.
//
// Conventions: failures are Result errors; cancellation (e.g. by
// with_deadline) throws boost::system::system_error(operation_aborted), like
// every other await of this kit.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace radu::rt {

namespace asio = boost::asio;

using UnixSocket = asio::local::stream_protocol::socket;
using UnixAcceptor = asio::local::stream_protocol::acceptor;

// An Asio error as an Error: system errors keep their errno (Error::os).
Error error_from(const boost::system::error_code& ec);

// A listening socket bound to `path` (which must not exist), close-on-exec
// and non-blocking, its file created with `mode` (the umask is set around
// the bind and restored). Errors: "socket path is too long: <path>" when the
// path does not fit a socket address; a bind failure as the os error with
// the context "cannot bind <path>" (rendered "cannot bind /x/s: Permission
// denied (os error 13)"); socket() and listen() failures as the os error
// alone. The umask is process-wide: call this before other threads create
// files.
Result<UniqueFd> listen_unix(const std::string& path, mode_t mode, int backlog = SOMAXCONN);

// Takes the connections waiting on `acceptor` now (its descriptor must be
// non-blocking), at most `max`, each close-on-exec and non-blocking from its
// first moment (accept4 with SOCK_CLOEXEC | SOCK_NONBLOCK), so that a child
// started meanwhile never holds a client's connection. None waiting is an
// empty list; EINTR is retried. An accept error when nothing was taken yet
// is the error (Error::os with its errno: the caller decides whether it is
// transient, e.g. EMFILE, ECONNABORTED); after some connections were taken,
// the error is left for the next call.
Result<std::vector<UniqueFd>> accept_waiting(UnixAcceptor& acceptor, std::size_t max);

// Connects to the socket at `path`.
asio::awaitable<Result<UnixSocket>> connect_unix(std::string path);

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

// Reads one line of at most `max_bytes` (newline included) through reads of
// at most 8 KiB, never taking more than max_bytes + 1 bytes from the socket;
// bytes after the newline in the same read are dropped (one line per
// exchange). The text grows as data arrives, read straight into its tail: a
// limit of several MiB costs nothing for a short line. A read error is the
// error (error_from).
asio::awaitable<Result<LineRead>> read_line(UnixSocket& socket, std::size_t max_bytes);

// Writes all of `data` (which must stay alive until this completes).
asio::awaitable<Status> write_all(UnixSocket& socket, std::string_view data);

// The serving end of an accepted connection. Reads and writes go to the
// descriptor directly (MSG_DONTWAIT) while they need not wait; the first wait makes the
// Asio socket that waits through the reactor. A request whose line is there
// when it is read and whose answer fits the socket's buffer so never
// registers with epoll, and never pays the switch to non-blocking mode that
// Asio makes at a descriptor's first operation (it cannot know that accept4
// set it already). Cancellation of a wait throws
// system_error(operation_aborted), as everywhere in this kit.
class AcceptedSocket {
 public:
  AcceptedSocket(asio::any_io_executor executor, UniqueFd fd);
  // The moved-from object holds nothing and does nothing.
  AcceptedSocket(AcceptedSocket&&) noexcept = default;
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;

  // As read_line on a UnixSocket, within `limit`: nullopt when the limit
  // passes while the line is still awaited. Only waiting is timed, so a
  // line that is already there costs no timer.
  asio::awaitable<std::optional<Result<LineRead>>> read_line(
      std::size_t max_bytes, std::chrono::steady_clock::duration limit);
  // As write_all on a UnixSocket.
  asio::awaitable<Status> write_all(std::string_view data);
  // Ends the sending side (the peer reads its end of file) and closes.
  void shutdown_and_close();
  // The descriptor, taken out of the reactor and no longer this object's.
  Result<UniqueFd> release();

 private:
  // Waits until the descriptor is ready for `what`, through the Asio
  // socket, which the first wait makes; cancellation throws.
  asio::awaitable<boost::system::error_code> wait(asio::socket_base::wait_type what);

  // The descriptor, whichever holds it; -1 once given up or closed.
  int native() { return socket_ ? socket_->native_handle() : fd_.get(); }

  asio::any_io_executor executor_;
  UniqueFd fd_;                       // until joined
  std::optional<UnixSocket> socket_;  // once joined
};

}  // namespace radu::rt
