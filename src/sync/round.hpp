// One sync round inside the daemon: the plan of the request is read as the
// record of its direction and checked, the chunk store is chosen (an
// override, the default door client, or a client built for the plan's proxy
// and kept for later rounds), and the round of the direction runs. Every
// failure becomes an error answer; the driver itself never fails.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/records.hpp"
#include "net/http_client.hpp"
#include "rt/time.hpp"
#include "sync/store.hpp"

namespace radu::sync {

// The door of the latest round that reached the round of its direction.
struct LastDoor {
  std::string door;
  std::optional<std::string> proxy;
  std::chrono::steady_clock::time_point at;  // when that round ended
};

// Wraps an HTTP client as the round's store of the door.
using DoorStoreMaker =
    std::function<std::shared_ptr<ChunkStore>(std::shared_ptr<net::HttpClient> client)>;

// What rounds read of the daemon's shared state. Made once at start-up.
struct SyncContext {
  // Where rounds lay files, pack and walk: the daemon user's home directory.
  std::string home_dir;
  // Where the archive index lives; created when first written.
  std::string sync_state_dir;
  // The default door client (proxies from the environment), for plans
  // without a proxy. Absent: rounds that need the door are refused.
  std::shared_ptr<net::HttpClient> door_client;
  // Builds the client of a plan's proxy.
  net::ClientBuilder build_client;
  // Wraps the chosen client as the round's store.
  DoorStoreMaker door_store;
  // Clients built for plan proxies, by the proxy's exact text; only grows.
  std::mutex proxy_clients_mutex;
  std::map<std::string, std::shared_ptr<net::HttpClient>> proxy_clients;
  // When present, every round uses this store and no HTTP client.
  std::shared_ptr<ChunkStore> store_override;
  std::mutex last_door_mutex;
  std::optional<LastDoor> last_door;
  // A pause before the round of the direction starts. Zero except in the
  // test build, whose hook sets it so that a test can hold a round open.
  rt::Duration hold_round{};

  std::optional<LastDoor> read_last_door();
};

// What a round answers: its result object or an error answer, and whether
// the round failed.
struct RoundAnswer {
  nlohmann::json value;
  bool failed = false;
};

// The idle time and keep-alive of clients built for plan proxies.
inline constexpr std::chrono::seconds kProxyClientIdle{1800};
inline constexpr std::chrono::seconds kProxyClientKeepalive{30};

// Runs one round of `direction` with the request's plan. Asynchronous; a
// round dropped at its waiting point (the deadline) leaves `last_door` as
// it was.
boost::asio::awaitable<RoundAnswer> run_sync_round(std::shared_ptr<SyncContext> context,
                                                   cli::Direction direction, nlohmann::json plan);

}  // namespace radu::sync
