// One connection of `agent connect` to the platform: tunnel_session dials
// the platform's wss:// URL with the device credential, says hello, waits
// for ready and then serves the session API through the tunnel (requests to
// request tasks, acknowledgements and replays, one pump per session, a ping
// every interval) until the connection ends. It never retries: it answers
// why the connection ended and whether it had reached ready, and the dial
// loop decides what that means.
// Also how a connection ends (TunnelEnd) and the connect status file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/manager.hpp"
#include "agent/tunnel/link.hpp"

namespace radu::agent::tunnel {

// Why a connection ended.
struct Closed {
  std::optional<std::uint16_t> code;  // absent: a close frame without code, or the stream ended
  bool operator==(const Closed&) const = default;
};
struct UpgradeRejected {
  std::uint16_t status = 0;  // the HTTP status that answered the upgrade
  bool operator==(const UpgradeRejected&) const = default;
};
struct Dead {  // nothing arrived for the silence limit while live
  bool operator==(const Dead&) const = default;
};
struct Io {  // every other failure, with its text
  std::string text;
  bool operator==(const Io&) const = default;
};
using TunnelEnd = std::variant<Closed, UpgradeRejected, Dead, Io>;

struct SessionOutcome {
  TunnelEnd end;
  bool reached_ready = false;  // whether the ready frame had arrived before the end
};

// One connection, from the dial to its end (see the file's head). Writes
// the state "connected" into `status_file` once ready arrives. Runs on the
// caller's task; has no failure path besides the answered end. The
// connection's link carries `observers` to its tasks.
boost::asio::awaitable<SessionOutcome> tunnel_session(std::shared_ptr<SessionManager> manager,
                                                      Endpoint endpoint,
                                                      std::shared_ptr<AckedCursors> acked_cursors,
                                                      std::optional<std::string> status_file,
                                                      TunnelTiming timing,
                                                      TunnelObservers observers = {});

// The temporary name a status file is written under: the extension of the
// file name replaced by "tmp" when the name has a "." that is not its first
// character, else ".tmp" appended (status.json -> status.tmp, status ->
// status.tmp, .status -> .status.tmp, state.tmp -> state.tmp).
std::string status_temporary_path(const std::string& path);

// Replaces the connect status file with {"detail":…,"pid":…,"state":…}
// through a temporary file beside it (its extension replaced by "tmp");
// nothing without a file. Never fails: a failure is logged as the warning
// "could not write the status file <path>". Writes synchronously.
void write_connect_status(const std::optional<std::string>& status_file, std::string_view state,
                          std::string_view detail);

// write_connect_status on the blocking pool, awaited, so that the file work
// stays off the scheduler thread and one caller's writes keep their order.
boost::asio::awaitable<void> publish_connect_status(std::optional<std::string> status_file,
                                                    std::string state, std::string detail);

}  // namespace radu::agent::tunnel
