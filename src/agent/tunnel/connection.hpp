// One connection of `agent connect` to the platform: tunnel_session dials
// the platform's wss:// URL with the device credential, says hello, waits
// for ready and then serves the session API through the tunnel (requests to
// request tasks, acknowledgements and replays, one pump per session, a ping
// every interval) until the connection ends. It never retries: it answers
// why the connection ended and whether it had reached ready, and the dial
// loop decides what that means.
//
// Also the records the connection shares with the dial loop, the pumps and
// the request tasks: the timing, the endpoint, the acknowledged cursors kept
// across redials, and the per-connection TunnelLink.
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

#include "agent/lifetime.hpp"
#include "agent/manager.hpp"
#include "rt/channel.hpp"
#include "rt/task_handle.hpp"
#include "rt/time.hpp"

namespace radu::agent::tunnel {

// The tunnel's fixed timing; tests shorten it. The connection uses the first
// three, the dial loop the rest.
struct TunnelTiming {
  rt::Duration ping_interval = std::chrono::seconds(20);
  rt::Duration silence_limit = std::chrono::seconds(60);
  // Bounds the dial (TCP, TLS, upgrade and hello), and then, afresh from the
  // moment the hello was sent, the wait for ready.
  rt::Duration ready_timeout = std::chrono::seconds(30);
  rt::Duration backoff_base = std::chrono::seconds(1);
  rt::Duration backoff_cap = std::chrono::seconds(60);
  rt::Duration replaced_wait = std::chrono::seconds(30);
};

// The platform's WebSocket URL (a checked wss:// URL) and the device
// credential, whose header form "Bearer <credential>" is a valid header
// value.
struct Endpoint {
  std::string url;
  std::string credential;
};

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

// The cursor the platform acknowledged per session id, kept across redials
// (made once by the dial loop). Each member takes the mutex for one map
// operation. An entry goes when its session is cleared from the manager the
// map was made for.
class AckedCursors {
 public:
  static std::shared_ptr<AckedCursors> create(const std::shared_ptr<SessionManager>& manager);

  std::optional<std::uint64_t> get(const std::string& session) const;
  // The entry becomes the larger of its value (0 when absent) and `cursor`.
  void raise_to(const std::string& session, std::uint64_t cursor);
  // The entry becomes `cursor`, or goes when it is absent.
  void set(const std::string& session, std::optional<std::uint64_t> cursor);
  void erase(const std::string& session);
  std::map<std::string, std::uint64_t> snapshot() const;

  AckedCursors() = default;  // use create(): it ties the entries to the manager

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> cursors_;
  SessionRemovedSubscription removed_;
};

// What one live connection shares with its pumps and request tasks. Held by
// tunnel_session until it returns and by each request task until it ends;
// when the last share goes, every pump still in `pumps` is aborted.
struct TunnelLink {
  TunnelLink(boost::asio::any_io_executor ex, std::shared_ptr<SessionManager> m,
             rt::ChannelSender<std::string> out)
      : executor(std::move(ex)), manager(std::move(m)), outbound(std::move(out)) {}
  TunnelLink(const TunnelLink&) = delete;
  TunnelLink& operator=(const TunnelLink&) = delete;
  ~TunnelLink();

  // The scheduler's executor, where pumps and request tasks run.
  const boost::asio::any_io_executor executor;
  const std::shared_ptr<SessionManager> manager;
  // The texts of frames to send; tunnel_session alone receives and writes
  // them.
  rt::ChannelSender<std::string> outbound;
  // The running pump of each session, under `pumps_mutex`; held for one map
  // operation only.
  std::mutex pumps_mutex;
  std::map<std::string, rt::TaskHandle> pumps;
};

// The capacity of a connection's outbound queue.
inline constexpr std::size_t kOutboundCapacity = 64;

// One connection, from the dial to its end (see the file's head). Writes
// the state "connected" into `status_file` once ready arrives. Runs on the
// caller's task; has no failure path besides the answered end.
boost::asio::awaitable<SessionOutcome> tunnel_session(std::shared_ptr<SessionManager> manager,
                                                      Endpoint endpoint,
                                                      std::shared_ptr<AckedCursors> acked_cursors,
                                                      std::optional<std::string> status_file,
                                                      TunnelTiming timing);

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
