// Children whose writes the kernel confines to one directory, with Landlock
// (Linux's unprivileged file-system confinement). The child may create,
// replace, remove, rename and link entries only beneath that directory,
// whichever links lead there, and may make no device node at all; reading
// and executing stay as they were. The confinement is taken on by a thread
// of its own that spawns the child and ends, so neither the process nor any
// thread that lives on is confined.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/process.hpp"

namespace radu::rt {

// The kernel's Landlock ABI version; 0 when it has none or it is turned
// off. Asked once.
int landlock_abi();

// Starts `options` confined to writing beneath `writable`. Nullopt, with
// nothing started, when it cannot be confined: no Landlock, one older than
// ABI 2 (without it every link or rename between two directories would be
// refused, inside `writable` too), or no `writable` to open. Opens happen
// after the confinement, so every descriptor the child needs for writing
// outside `writable` (a null device) must be open before. Error: the spawn
// failed (as spawn_process).
Result<std::optional<Child>> spawn_confined(const SpawnOptions& options,
                                            const std::string& writable);

}  // namespace radu::rt
