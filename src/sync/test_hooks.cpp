#include "sync/test_hooks.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

namespace radu::sync {

#ifdef RADU_TEST_HOOKS

bool test_hooks_built() { return true; }

void apply_test_hooks(SyncContext& context) {
  if (const char* home = std::getenv(std::string(kTestSyncHomeVariable).c_str()); home && *home)
    context.home_dir = home;
  const char* value = std::getenv(std::string(kTestStoreDelayVariable).c_str());
  if (!value) return;
  std::string_view text = value;
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size()) return;
  auto delay = std::chrono::duration_cast<rt::Duration>(std::chrono::milliseconds(ms));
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
