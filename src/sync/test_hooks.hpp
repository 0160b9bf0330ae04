// The test build's hook into the daemon's sync rounds. Only a build made
// with RADU_TEST_HOOKS reads it; in every other build apply_test_hooks()
// does nothing and the variable means nothing.
//
// TANDOR_RADU_TEST_STORE_DELAY_MS=<milliseconds> in the daemon's environment
// makes every round use an in-memory chunk store, in place of the door,
// whose every request first waits that long, and makes each round wait that
// long before the round of its direction starts. A test holds one round open
// that way and talks to the daemon meanwhile.
//
// TANDOR_RADU_TEST_SYNC_HOME=<directory> makes the rounds work on that
// directory in place of the daemon user's home.
//
// TANDOR_RADU_TEST_DOOR_RETRY_MS=<milliseconds> makes every pause between
// the attempts of a door request that long, so that a test meets a door
// that never answers without waiting the real pauses out.
//
// TANDOR_RADU_TEST_UNCONFINED_TAR=1 starts every tar, extraction and
// create, without the kernel's confinement, as on a kernel without it: an
// extraction is then kept in the home by the check of its stream alone, and
// a create reads whatever its paths lead to. Read at every start of tar
// (also by the unit tests' rounds).
#pragma once

#include <string_view>

#include "sync/context.hpp"

namespace radu::sync {

inline constexpr std::string_view kTestStoreDelayVariable = "TANDOR_RADU_TEST_STORE_DELAY_MS";
inline constexpr std::string_view kTestSyncHomeVariable = "TANDOR_RADU_TEST_SYNC_HOME";
inline constexpr std::string_view kTestDoorRetryVariable = "TANDOR_RADU_TEST_DOOR_RETRY_MS";
inline constexpr std::string_view kTestUnconfinedTarVariable = "TANDOR_RADU_TEST_UNCONFINED_TAR";

// Whether this build reads the hook at all.
bool test_hooks_built();
// Applies the hook to a context being set up at the daemon's start.
void apply_test_hooks(SyncContext& context);
// Whether tar (extract and create) starts without the kernel's confinement.
bool test_unconfined_tar();

}  // namespace radu::sync
