// What the parts of `agent connect` share on the platform tunnel: the
// tunnel's timing and the platform endpoint (dial loop and connection), the
// acknowledged cursors kept across redials, the TunnelLink one live
// connection shares with its pumps and request tasks, and what tests watch
// of those tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "agent/lifetime.hpp"
#include "agent/session/manager.hpp"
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

// The rest of an outbound message that is written a piece at a time, as
// the connection takes it, instead of being held whole (a large events
// page).
class MessageRest {
 public:
  virtual ~MessageRest() = default;
  // The bytes not written yet.
  virtual std::uint64_t left() const = 0;
  // Appends the next bytes to `out`, at most `limit` of them (at least one
  // while any are left).
  virtual void write(std::string& out, std::size_t limit) = 0;
};

// One text message for the platform: `text`, followed by what `rest`
// writes when there is one, as one message.
struct Outbound {
  Outbound(std::string whole) : text(std::move(whole)) {}  // NOLINT: a whole message
  Outbound(std::string first, std::unique_ptr<MessageRest> then)
      : text(std::move(first)), rest(std::move(then)) {}

  std::string text;
  std::unique_ptr<MessageRest> rest;
};

struct TunnelLink;

// What tests watch of a connection's tasks: a function called at the start
// of every request task with its frame and link, and one called by every
// start_pump with the session, the cursor and the new task, before the task
// first runs. Both empty outside tests.
struct TunnelObservers {
  std::function<void(const nlohmann::json& frame, const std::shared_ptr<TunnelLink>& link)>
      request_started;
  std::function<void(const std::string& session, std::optional<std::uint64_t> cursor,
                     const rt::TaskHandle& task)>
      pump_started;
};

// What one live connection shares with its pumps and request tasks. Held by
// tunnel_session until it returns and by each request task until it ends;
// when the last share goes, every pump still in `pumps` is aborted.
struct TunnelLink {
  TunnelLink(boost::asio::any_io_executor ex, std::shared_ptr<SessionManager> m,
             rt::ChannelSender<Outbound> out, TunnelObservers watch = {})
      : executor(std::move(ex)),
        manager(std::move(m)),
        outbound(std::move(out)),
        observers(std::move(watch)) {}
  TunnelLink(const TunnelLink&) = delete;
  TunnelLink& operator=(const TunnelLink&) = delete;
  ~TunnelLink();

  // The scheduler's executor, where pumps and request tasks run.
  const boost::asio::any_io_executor executor;
  const std::shared_ptr<SessionManager> manager;
  // The frames to send; tunnel_session alone receives and writes them.
  rt::ChannelSender<Outbound> outbound;
  const TunnelObservers observers;
  // The running pump of each session, under `pumps_mutex`; held for one map
  // operation only.
  std::mutex pumps_mutex;
  std::map<std::string, rt::TaskHandle> pumps;
};

// The capacity of a connection's outbound queue.
inline constexpr std::size_t kOutboundCapacity = 64;

}  // namespace radu::agent::tunnel
