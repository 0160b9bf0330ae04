#include "sync/test_hooks.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

namespace radu::sync {

#ifdef RADU_TEST_HOOKS

bool test_hooks_built() { return true; }

void apply_test_hooks(SyncContext& context) {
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

#else

bool test_hooks_built() { return false; }

void apply_test_hooks(SyncContext&) {}

#endif

}  // namespace radu::sync
