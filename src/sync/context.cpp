/*
 * Reads the latest round's door under its mutex and answers a copy.
 */
#include "sync/context.hpp"

namespace radu::sync {

std::optional<LastDoor> SyncContext::read_last_door() {
  std::lock_guard lock(last_door_mutex);
  return last_door;
}

}  // namespace radu::sync
