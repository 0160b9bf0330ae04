// One connection of the daemon's socket: read one request line (at most
// wire::kMaxRequestLine, within the read deadline), route it, run it under
// its deadline, write one answer line and close. A re-exec request is handed
// back to the loop instead.
//
// A line of up to wire::kInlineFrameBytes is checked and decoded on the
// scheduler thread; a longer one by a blocking-pool job (one of
// task::request_jobs()), so a large frame never holds up the short requests
// behind it, and while a long line arrives its reading takes turns with them.
// A refused request and a status of a few tasks are answered where their
// line is read, their text written straight from what was found: when the
// line is already there as the connection is accepted, the accept loop's
// turn serves it whole, without a task of its own. A long status or list
// answer is written as it is produced, in writes of about kAnswerFlushBytes,
// all within the request's deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "wire/protocol.hpp"
#include "daemon/state.hpp"
#include "rt/guards.hpp"
#include "wire/framing.hpp"
#include "task/ops.hpp"

namespace radu::daemon {

inline constexpr std::size_t kMaxErrorChars = 400;
// A streamed answer is written whenever this much text is waiting.
inline constexpr std::size_t kAnswerFlushBytes = 256 * 1024;

// The deadline of a sync round: 600 s when absent, 1 s for 0, else the value
// capped at 3600 s.
std::chrono::seconds sync_deadline(std::optional<std::uint64_t> round_timeout_secs);

// {"error": text} with the error and its causes, cut after 400 characters
// with U+2026 appended.
nlohmann::json error_answer(const Error& error);

// Runs one request as the connection read it (never a re-exec); a long
// status or list answer comes back as a stream. A sync request takes the
// one-round flag before its plan is built.
boost::asio::awaitable<Result<task::Answer>> run_request(wire::Routed request,
                                                         std::shared_ptr<DaemonState> state);

// What a connection task holds of the daemon: its state, and its count as
// a request in flight. The guard is declared last so that it is released
// before the state it counts in can go away.
struct ConnectionTicket {
  std::shared_ptr<DaemonState> state;
  rt::InFlightGuard in_flight;
};

// The body of one connection task.
boost::asio::awaitable<void> serve_connection(wire::AcceptedSocket socket, ConnectionTicket ticket);

// Serves a connection just accepted: as far as it goes without waiting here
// (a short request whose line is there is answered and closed at once), the
// rest in a connection task started on `executor`.
void serve_accepted(const boost::asio::any_io_executor& executor, UniqueFd fd,
                    ConnectionTicket ticket);

}  // namespace radu::daemon
