// Children the kernel confines with Landlock (Linux's unprivileged
// file-system confinement), in two ways:
//  - writes confined to one directory: the child may create, replace,
//    remove, rename and link entries only beneath that directory, whichever
//    links lead there, and may make no device node at all; reading and
//    executing stay as they were;
//  - reads confined to one directory: the child may open files and list
//    directories only beneath that directory, whichever links lead there,
//    besides starting its programs (their executables, interpreters,
//    libraries and the interpreters' files, rt/program_files.hpp), and may
//    change nothing anywhere.
// The confinement is taken on by a thread of its own that spawns the child
// and ends, so neither the process nor any thread that lives on is confined.
// Landlock governs opening, executing and changing entries; it does not
// govern looking up a path's status or a link's target, nor what is done
// through descriptors the child inherits.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// A start of spawn_read_confined: the child, or why there is none.
struct ReadConfinedStart {
  std::optional<Child> child;  // empty: nothing started, it could not be confined
  std::string unconfined;      // then: why, e.g. "the kernel has no Landlock"
};

// Starts `options` confined to reading files and listing directories
// beneath `readable`, and to executing and reading exactly what starting
// options.program and the programs in `runs` needs (program_files()). The
// child may write no file, and create, remove, rename or link no entry,
// anywhere: it writes only through the descriptors it is given, which must
// be open before (a pipe, not a null device opened by the spawn). Landlock
// ABI 1 suffices. No child, with the reason, when it cannot be confined: no
// Landlock, no `readable` to open, or a program whose files cannot be found
// or opened. Error: the spawn failed (as spawn_process). Blocks: the first
// start for a set of programs runs their interpreters to list them.
Result<ReadConfinedStart> spawn_read_confined(const SpawnOptions& options,
                                              const std::string& readable,
                                              const std::vector<std::string>& runs);

}  // namespace radu::rt
