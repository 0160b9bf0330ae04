// The test build's hook into the daemon's sync rounds. Only a build made
// with RADU_TEST_HOOKS reads it; in every other build apply_test_hooks()
// does nothing and the variable means nothing.
//
// TANDOR_RADU_TEST_STORE_DELAY_MS=<milliseconds> in the daemon's environment
// makes every round use an in-memory chunk store, in place of the door,
// whose every request first waits that long, and makes each round wait that
// long before the round of its direction starts. A test holds one round open
// that way and talks to the daemon meanwhile.
#pragma once

#include <string_view>

#include "sync/round.hpp"

namespace radu::sync {

inline constexpr std::string_view kTestStoreDelayVariable = "TANDOR_RADU_TEST_STORE_DELAY_MS";

// Whether this build reads the hook at all.
bool test_hooks_built();
// Applies the hook to a context being set up at the daemon's start.
void apply_test_hooks(SyncContext& context);

}  // namespace radu::sync
