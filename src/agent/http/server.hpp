// The HTTP/1.1 server of `agent serve`: the listening socket, the accept
// loop and one task per connection. Each request's head is read alone and
// decided on (front.hpp: bearer, route, length) before anything of its body
// is read; a body on one of the JSON paths is then read up to its limit,
// after a "100 Continue" when the client asked for one. Answers are written from the
// transport-independent Response, a streamed body as chunks (or, its length
// known in advance, as that many bytes) while a read on the socket watches
// for the client leaving: a reset or a failed read or
// write, not the clean end of its stream (a half-close), after which the
// client still gets its answer. A connection whose head is not complete
// within the header time-out (counted from the accept or from the end of the
// previous answer, and for a connection that has not shown the token never
// later than the first head's), or whose accepted body is not complete within
// the body time-out, is closed without an answer; one whose answer the
// client takes none of for the send time-out is closed too. Every accepted
// connection has TCP_NODELAY.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/http/front.hpp"
#include "base/error.hpp"

namespace radu::agent::http {

// A listening TCP socket on `address`: close-on-exec and non-blocking from
// its first moment, SO_REUSEADDR on, the system's largest backlog. A failure
// is the operating system's error alone.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                     const boost::asio::ip::tcp::endpoint& address);

// Accepts connections for ever and serves each on a task of its own, making
// room for the token holder among them (admission.hpp, under the process's
// RLIMIT_NOFILE). A refused, aborted or reset connection is skipped; an
// accept that finds no descriptor left closes the oldest connection without
// the token and resumes shortly after; any other accept failure (or that
// one, with no such connection to close) is logged ("accept error:
// <error>") and accepting resumes after the timing's accept pause. Ends only
// when cancelled.
boost::asio::awaitable<void> serve_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                               std::shared_ptr<const EndpointState> state);

}  // namespace radu::agent::http
