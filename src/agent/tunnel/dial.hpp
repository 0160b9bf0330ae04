// The body of `agent connect` once its arguments are known: setup_tunnel
// checks the platform URL and the credential, builds the agent
// configuration and the session manager, and then dials the platform again
// and again, one tunnel_session per connection. The loop decides what every
// end means: a revoked credential (an upgrade refused with 401, 403 or 404,
// or the close code 4001) stops it with a Revoked error; three closes with
// code 4000 in a row (another process took the credential) stop it with an
// ordinary error; every other end is followed by an exponential back-off
// with jitter and a new dial. The connect status file records each state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/session/manager.hpp"
#include "agent/timing.hpp"
#include "agent/tunnel/config.hpp"
#include "agent/tunnel/connection.hpp"
#include "base/error.hpp"
#include "rt/time.hpp"

namespace radu::agent::tunnel {

// What the setup yields for the dial loop.
struct TunnelSetup {
  std::shared_ptr<SessionManager> manager;
  Endpoint endpoint;
  std::optional<std::string> status_file;
};

// The setup steps in order (URL and credential file, the header value of
// the credential, the agent configuration and the fields only `agent
// connect` knows, the bindings rule, the manager with `restore`); the first
// failure is the error. The manager gets `timing` and `collaborators`.
// Blocking file work: run it off the scheduler thread.
Result<TunnelSetup> prepare_tunnel(const TunnelArgs& args, AgentTiming timing = {},
                                   RestoreHook restore = {}, AgentCollaborators collaborators = {});

// prepare_tunnel on the blocking pool, with the session ledger: sessions are
// written to it beside the credential file, and a request naming an id the
// manager does not hold restores it from there.
boost::asio::awaitable<Result<TunnelSetup>> setup_tunnel(TunnelArgs args, AgentTiming timing);

// The dial loop; ends only with an error: Revoked (kind ErrorKind::Revoked)
// or the replaced error. Cancellable at any wait.
boost::asio::awaitable<Status> dial_loop(TunnelSetup setup, TunnelTiming timing = {});

// How the log and the status file write an end: Closed(Some(1001)),
// Closed(None), UpgradeRejected(403), Dead, Io("…") with the text quoted
// (quotes and backslashes escaped, control characters as escapes).
std::string debug_form(const TunnelEnd& end);

// A pause as the log writes it: seconds with their fraction and "s" from one
// second up ("1.5s"), else milliseconds with their fraction and "ms"
// ("750.123ms"); no trailing zeros in the fraction.
std::string pause_text(rt::Duration pause);

// The pause before the next dial: backoff_base * 2^min(failures, 30),
// saturating, at most backoff_cap; scaled by 0.5 + 0.5 r where r is the
// sub-millisecond part of `now` (nanoseconds modulo 1,000,000, as a fraction;
// 0 before the epoch); at least `floor`.
rt::Duration backoff_pause(std::uint32_t failures, std::chrono::system_clock::time_point now,
                           rt::Duration floor, const TunnelTiming& timing);

// The fixed timing; a test build reads replacements from the environment
// (TANDOR_RADU_TEST_TUNNEL_TIMING_MS: six comma-separated millisecond values
// in the order of the record's fields).
TunnelTiming process_tunnel_timing();

}  // namespace radu::agent::tunnel
