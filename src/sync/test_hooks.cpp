#include "sync/test_hooks.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace radu::sync {

#ifdef RADU_TEST_HOOKS

bool test_hooks_built() { return true; }

namespace {

// The variable's value as milliseconds, when it holds a decimal number.
std::optional<rt::Duration> milliseconds_of(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (!value) return std::nullopt;
  const auto ms = text::parse_decimal(value);
  if (!ms) return std::nullopt;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::milliseconds(*ms));
}

}  // namespace

void apply_test_hooks(SyncContext& context) {
  if (const char* home = std::getenv(std::string(kTestSyncHomeVariable).c_str()); home && *home)
    context.home_dir = home;
  if (auto pause = milliseconds_of(kTestDoorRetryVariable)) {
    context.door_retry.first = *pause;
    context.door_retry.cap = *pause;
  }
  auto delay = milliseconds_of(kTestStoreDelayVariable);
  if (!delay) return;
  context.store_override = std::make_shared<MemoryStore>(*delay);
  context.hold_round = *delay;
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
