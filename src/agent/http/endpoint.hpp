// The start-up of `agent serve`: the listen address (loopback only), the
// bearer token read from its file, the agent configuration and the session
// manager, the listening socket and the {"listening":<address>} line; then
// the server runs until the process ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/http/front.hpp"
#include "agent/serve_options.hpp"
#include "agent/timing.hpp"
#include "base/error.hpp"
#include "rt/time.hpp"

namespace radu::agent::http {

// An IPv4 address in dotted decimal or an IPv6 address in brackets, ":" and
// a decimal port: "--listen must be an ip:port, got <listen>" otherwise, and
// "--listen must be a loopback address, got <address>" for an address other
// than 127.x.x.x or ::1.
Result<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view listen);

// a.b.c.d:port, or [v6]:port.
std::string format_address(const boost::asio::ip::tcp::endpoint& address);

// The token of `path`: the whole file as UTF-8 without White_Space at both
// ends. A file that is not a regular one (a FIFO, a pipe) is opened without
// waiting for a writer and must deliver its content to its end within
// `wait`. Errors: "--token-file <path> is not readable: <cause>" and
// "--token-file is empty". Runs its file work on the blocking pool.
boost::asio::awaitable<Result<std::string>> read_token_file(std::string path, rt::Duration wait);

// The endpoint's real waits; a test build reads replacements from the
// environment (TANDOR_RADU_TEST_ENDPOINT_TIMING_MS: six comma-separated
// millisecond values in the order of the record's fields).
EndpointTiming process_endpoint_timing();

// The whole of `agent serve`: start-up, then serving, its sessions under
// `agent_timing`. Returns only a start-up error (or when cancelled).
boost::asio::awaitable<Status> serve_agent_endpoint(ServeOptions options,
                                                    std::optional<std::string> state_dir,
                                                    AgentTiming agent_timing,
                                                    EndpointTiming timing = {});

}  // namespace radu::agent::http
