// Unix stream sockets for coroutines: their addresses, listening, accepting
// and connecting with close-on-exec descriptors, and writing a whole
// message. (What the daemon's socket carries is wire/framing.hpp.)
//
// Conventions: failures are Result errors; cancellation (e.g. by
// with_deadline) throws boost::system::system_error(operation_aborted), like
// every other await of this kit.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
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

// The address of the socket at `path`; "socket path is too long: <path>"
// when it does not fit.
Result<sockaddr_un> unix_address(const std::string& path);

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

// Writes all of `data` (which must stay alive until this completes).
asio::awaitable<Status> write_all(UnixSocket& socket, std::string_view data);

}  // namespace radu::rt
