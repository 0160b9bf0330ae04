// What sync rounds read of the daemon's shared state: the home they work
// on, where the archive index lives, the door clients and the store they
// choose between, and the door of the latest round. Made once at the
// daemon's start (and changed there by the test build's hook).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "rt/time.hpp"
#include "rt/trim.hpp"
#include "sync/door_store.hpp"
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

// How long after a round, with no round since, its memory is given back.
inline constexpr rt::Duration kTrimAfterRoundsDelay = std::chrono::seconds(1);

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
  // The pauses between the attempts of a door request. The defaults except
  // in the test build, whose hook can shorten them.
  DoorRetryTiming door_retry{};
  // Gives back to the system what a round freed (chunks, the plan, the
  // answer once written) once no round has run for kTrimAfterRoundsDelay.
  rt::TrimAfterBurst trim_after_rounds{1, kTrimAfterRoundsDelay};

  std::optional<LastDoor> read_last_door();
};

}  // namespace radu::sync
