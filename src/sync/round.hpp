// One sync round inside the daemon: the plan of the request is read from its
// text in the request line as the record of its direction and checked (a
// long plan on the blocking pool), the chunk store is chosen (an
// override, the default door client, or a client built for the plan's proxy
// and kept for later rounds), and the round of the direction runs. Every
// failure becomes an error answer; the driver itself never fails. Once no
// round has run for a moment, what the rounds freed is given back to the
// system (SyncContext::trim_after_rounds).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "wire/protocol.hpp"
#include "sync/answer.hpp"
#include "sync/context.hpp"

namespace radu::sync {

// The idle time and keep-alive of clients built for plan proxies.
inline constexpr std::chrono::seconds kProxyClientIdle{1800};
inline constexpr std::chrono::seconds kProxyClientKeepalive{30};

// Runs one round of the request's direction with its plan. The request line
// is let go once the plan is read. Asynchronous; a round dropped at its
// waiting point (the deadline) leaves `last_door` as it was.
boost::asio::awaitable<RoundAnswer> run_sync_round(std::shared_ptr<SyncContext> context,
                                                   wire::PendingSync request);

}  // namespace radu::sync
