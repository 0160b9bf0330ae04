#include "sync/test_hooks.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/text.hpp"

namespace radu::sync {

#ifdef RADU_TEST_HOOKS

bool test_hooks_built() { return true; }

void apply_test_hooks(SyncContext& context) {
  if (const char* home = std::getenv(std::string(kTestSyncHomeVariable).c_str()); home && *home)
    context.home_dir = home;
  const char* value = std::getenv(std::string(kTestStoreDelayVariable).c_str());
  if (!value) return;
  const auto ms = text::parse_decimal(value);
  if (!ms) return;
  auto delay = std::chrono::duration_cast<rt::Duration>(std::chrono::milliseconds(*ms));
  context.store_override = std::make_shared<MemoryStore>(delay);
  context.hold_round = delay;
}

bool test_unconfined_tar() {
  const char* value = std::getenv(std::string(kTestUnconfinedTarVariable).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

#else

bool test_hooks_built() { return false; }

void apply_test_hooks(SyncContext&) {}

bool test_unconfined_tar() { return false; }

#endif

}  // namespace radu::sync
