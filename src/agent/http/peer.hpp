// What `agent serve` learns of a client's end of its TCP connection. A
// client that ends its side cleanly may have half-closed it (and still wait
// for its answers) or closed its socket: the two look the same here until
// something is written, which a closed socket answers with a reset. So a
// transport that sees the clean end writes something the client may read
// (an interim answer, a keep-alive frame, GOAWAY) and waits with
// until_reset; only the reset, or another error, means the client is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace radu::agent::http {

// TCP_NODELAY on an accepted connection: answers and event frames are small
// and are sent at once, not held back for the peer's delayed acknowledgement.
void set_no_delay(boost::asio::ip::tcp::socket& socket);

// Whether the connection on `fd` has been reset (or has otherwise failed):
// the kernel has closed it.
bool connection_reset(int fd);

// Returns once the connection has failed: at once when it already has,
// otherwise when the socket reports an error (a reset from the client).
// Never on a clean end of the client's stream. Waits for ever on a
// connection that stays up; cancellable.
boost::asio::awaitable<void> until_reset(boost::asio::ip::tcp::socket& socket);

}  // namespace radu::agent::http
