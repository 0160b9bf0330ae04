// Plumbing shared by the fakes' sources (not for tests): loopback sockets that
// are close-on-exec from their first moment, so that a child process a test
// starts never holds a fake's connection open, and the bits of HTTP/1.1 text
// the fakes write by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "fakes/fake_http.hpp"

namespace radu::fakes::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A listening socket on 127.0.0.1 with an ephemeral port. Throws on failure.
tcp::acceptor listen_loopback(asio::io_context& ioc);

// Takes the next connection of `acceptor` (accept4 with SOCK_CLOEXEC) into
// `out`, waiting for one when none is queued.
asio::awaitable<error_code> accept_cloexec(tcp::acceptor& acceptor, tcp::socket& out);

// Resolves `host` and connects `socket` (opened here, close-on-exec) to the
// first of its addresses that answers.
asio::awaitable<error_code> connect_cloexec(tcp::socket& socket, std::string host,
                                            std::string port);

// Closes `socket` with SO_LINGER {1, 0}, so that the peer receives a reset.
void reset_connection(tcp::socket& socket);

// "OK" for 200, "Not Found" for 404, …; "Unknown" for a code without a name.
std::string reason_phrase(unsigned status);

// A response head: the status line, `headers` as given, then "\r\n".
std::string response_head(unsigned status, std::string_view reason, const Headers& headers);

// Whether `value` is one of the comma-separated tokens of a header value,
// compared without regard to case ("close" in "keep-alive, Close").
bool has_token(std::string_view value, std::string_view token);

}  // namespace radu::fakes::detail
