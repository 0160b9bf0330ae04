#include "rt/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace radu::rt {

namespace {

// Rights of later ABIs than the system's header may know.
constexpr std::uint64_t kAccessRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kAccessTruncate = 1ULL << 14;  // ABI 3

constexpr std::uint64_t kMakeDevices = LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;

// Everything that changes the file system, for the ABI at hand.
std::uint64_t write_rights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                         LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                         LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM | kMakeDevices |
                         kAccessRefer;
  if (abi >= 3) rights |= kAccessTruncate;
  return rights;
}

int query_abi() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

}  // namespace

int landlock_abi() {
  static const int abi = query_abi();
  return abi;
}

Result<std::optional<Child>> spawn_confined(const SpawnOptions& options,
                                            const std::string& writable) {
  const int abi = landlock_abi();
  if (abi < 2) return std::optional<Child>();

  UniqueFd beneath(::open(writable.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!beneath) return std::optional<Child>();

  const std::uint64_t handled = write_rights(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return std::optional<Child>();
  landlock_path_beneath_attr rule{};
  rule.allowed_access = handled & ~kMakeDevices;
  rule.parent_fd = beneath.get();
  if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return std::optional<Child>();

  // The thread confines itself and spawns: a child takes on the
  // confinement of the thread that started it. Without CAP_SYS_ADMIN the
  // kernel asks for no_new_privs first, which the child inherits too.
  bool confined = false;
  Result<Child> spawned = fail("the confined spawn did not run");
  std::thread spawner([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return;
    confined = true;
    spawned = spawn_process(options);
  });
  spawner.join();
  if (!confined) return std::optional<Child>();
  if (!spawned) return fail(std::move(spawned.error()));
  return std::optional<Child>(std::move(*spawned));
}

}  // namespace radu::rt
