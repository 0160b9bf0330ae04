// The pump of one session on one tunnel connection: it sends the session's
// numbered events after a cursor as "ma.events" batches (marking a batch
// that follows lost events), and the agent's message text while it streams
// in, coalesced into session.message_delta items sent alone in "ma.live"
// frames. start_pump starts a session's pump (or restarts it, aborting the
// older one) and keeps it in the link's `pumps`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/manager.hpp"
#include "agent/tunnel/link.hpp"
#include "rt/channel.hpp"
#include "rt/task_handle.hpp"

namespace radu::agent::tunnel {

// At most this many events go into one "ma.events" frame.
inline constexpr std::size_t kPumpBatchLimit = 100;
// A message delta goes out once its text has this many bytes...
inline constexpr std::size_t kDeltaFlushBytes = 2048;
// ...or this long after its first piece arrived.
inline constexpr std::chrono::milliseconds kDeltaFlushDelay{50};

// Message text being coalesced; `started` is the arrival of its first piece.
struct PendingDelta {
  std::string message_id;
  std::string text;
  std::chrono::steady_clock::time_point started;
};

// Takes the pending delta out as its event (message_delta_event: never
// numbered, never retained) when its text has reached
// kDeltaFlushBytes or `now` is at or after `started` + kDeltaFlushDelay;
// otherwise leaves the slot alone and answers nullopt.
std::optional<nlohmann::json> flush_message_delta(std::optional<PendingDelta>& pending,
                                                  std::chrono::steady_clock::time_point now);

// The body of one pump: streams `session_id` after `cursor` (from the oldest
// retained event when absent) into `outbound` until the session's stream
// ends, an error stops it, the queue's receiver is gone, or the task is
// aborted (which takes effect at its next wait).
boost::asio::awaitable<void> tunnel_pump(std::shared_ptr<SessionManager> manager,
                                         rt::ChannelSender<Outbound> outbound,
                                         std::string session_id,
                                         std::optional<std::uint64_t> cursor);

// Starts the pump of `session_id` after `cursor` on the executor `link` was
// made on, shows it to the pump-start observer of the link's manager, stores
// it in `link.pumps` and then aborts the session's older pump there, if any.
void start_pump(TunnelLink& link, const std::string& session_id,
                std::optional<std::uint64_t> cursor);

}  // namespace radu::agent::tunnel
