/*
 * Reads the test variables from the environment into the daemon's sync context when the build
 * defines RADU_TEST_HOOKS; any other build gets stubs that read nothing and report the hooks as
 * absent.
 */
#include "sync/test_hooks.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "rt/time.hpp"

namespace radu::sync {

#ifdef RADU_TEST_HOOKS

bool test_hooks_built() { return true; }

void apply_test_hooks(SyncContext& context) {
  // An unset or empty variable leaves the home unchanged.
  if (const char* home = std::getenv(std::string(kTestSyncHomeVariable).c_str()); home && *home)
    context.home_dir = home;
  if (auto pause = rt::env_milliseconds(std::string(kTestDoorRetryVariable).c_str())) {
    // Both the first pause and its cap take the same value, so every retry waits exactly that
    // long.
    context.door_retry.first = *pause;
    context.door_retry.cap = *pause;
  }
  auto delay = rt::env_milliseconds(std::string(kTestStoreDelayVariable).c_str());
  if (!delay) return;
  // One delay sets both the in-memory store's wait per request and the round's hold.
  context.store_override = std::make_shared<MemoryStore>(*delay);
  context.hold_round = *delay;
}

bool test_unconfined_tar() {
  const char* value = std::getenv(std::string(kTestUnconfinedTarVariable).c_str());
  // Only the exact text "1" counts; any other value, such as "true", leaves confinement on.
  return value != nullptr && std::string_view(value) == "1";
}

#else

bool test_hooks_built() { return false; }

void apply_test_hooks(SyncContext&) {}

bool test_unconfined_tar() { return false; }

#endif

}  // namespace radu::sync
