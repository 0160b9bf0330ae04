// Plain-text HTTP/2 (prior knowledge) on the `agent serve` port: a thin
// layer over libnghttp2's server session, which does the framing, HPACK,
// flow control and SETTINGS. This layer only moves bytes between the socket
// and the session (one reader, one writer) and hands each stream to the
// same front as HTTP/1.1 (front.hpp): the head decision on the request
// headers, then the JSON answer with the stream's DATA as body (at most the
// decision's limit), or the event stream handler with its frames sent as
// DATA as they come. Each stream is answered on its own; a stalled flow-control
// window holds back only its stream, and a stream's reset or the end of the
// connection drops whatever its answer follows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/http/admission.hpp"
#include "agent/http/front.hpp"
#include "rt/time.hpp"

namespace radu::agent::http {

// The 24 bytes an HTTP/2 client sends first.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one connection whose first bytes (`received`, the preface or a
// part of it followed by whatever came with it) were already read. The
// first request's headers must arrive by `first_request_by`; afterwards a
// connection without an open stream for the header time-out is closed. A
// connection none of whose requests has shown the token is closed at
// `first_request_by` however busy, and until then holds no read buffer
// while it sends nothing; one whose answers the client takes none of for
// the send time-out is closed too. A connection closed at a limit is sent
// GOAWAY first. A JSON request whose body is not complete within the body
// time-out is reset without an answer. A client that ends
// its side of the connection is sent GOAWAY, and the streams it opened
// before are still answered; a reset or a failed write ends the
// connection and every stream with it. `ticket` is marked once a request
// shows the token. Ends when the connection ends.
boost::asio::awaitable<void> serve_h2_connection(
    boost::asio::ip::tcp::socket socket, std::string received,
    std::shared_ptr<const EndpointState> state,
    std::chrono::steady_clock::time_point first_request_by, Admission::Ticket& ticket);

}  // namespace radu::agent::http
