#include "rt/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "rt/program_files.hpp"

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
                         LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM | kMakeDevices;
  if (abi >= 2) rights |= kAccessRefer;
  if (abi >= 3) rights |= kAccessTruncate;
  return rights;
}

constexpr std::uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE;

int query_abi() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// Adds a rule that grants `rights` beneath (or, for a file, on) what `fd`
// stands for.
bool add_rule(int ruleset, int fd, std::uint64_t rights) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// Spawns `options` from a thread that first takes on `ruleset`: a child
// takes on the confinement of the thread that started it. Without
// CAP_SYS_ADMIN the kernel asks for no_new_privs first, which the child
// inherits too. Nullopt when the thread could not confine itself.
Result<std::optional<Child>> spawn_restricted(const SpawnOptions& options, int ruleset) {
  bool confined = false;
  Result<Child> spawned = fail("the confined spawn did not run");
  std::thread spawner([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return;
    confined = true;
    spawned = spawn_process(options);
  });
  spawner.join();
  if (!confined) return std::optional<Child>();
  if (!spawned) return fail(std::move(spawned.error()));
  return std::optional<Child>(std::move(*spawned));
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
  if (!add_rule(ruleset.get(), beneath.get(), handled & ~kMakeDevices))
    return std::optional<Child>();
  return spawn_restricted(options, ruleset.get());
}

Result<ReadConfinedStart> spawn_read_confined(const SpawnOptions& options,
                                              const std::string& readable,
                                              const std::vector<std::string>& runs) {
  auto unconfined = [](std::string why) { return ReadConfinedStart{std::nullopt, std::move(why)}; };
  const int abi = landlock_abi();
  if (abi < 1) return unconfined("the kernel has no Landlock, or it is turned off");

  UniqueFd beneath(::open(readable.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!beneath) return unconfined(Error::last_os().context("cannot open " + readable).render());

  std::vector<std::string> programs{options.program};
  programs.insert(programs.end(), runs.begin(), runs.end());
  Result<ProgramFiles> needed = program_files(programs, options.env);
  if (!needed) return unconfined(needed.error().render());

  // Reading, listing and executing are handled, and every change: the
  // rules below grant no change at all.
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = kReadRights | write_rights(abi);
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset)
    return unconfined(Error::last_os().context("cannot make a Landlock ruleset").render());
  if (!add_rule(ruleset.get(), beneath.get(),
                LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR))
    return unconfined(Error::last_os().context("cannot allow reading " + readable).render());
  // Executing a file opens it for reading as well.
  const std::pair<const std::vector<std::string>*, std::uint64_t> grants[] = {
      {&needed->executed, LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE},
      {&needed->read, LANDLOCK_ACCESS_FS_READ_FILE},
  };
  for (const auto& [paths, rights] : grants) {
    for (const std::string& path : *paths) {
      UniqueFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
      if (!file) return unconfined(Error::last_os().context("cannot open " + path).render());
      if (!add_rule(ruleset.get(), file.get(), rights))
        return unconfined(Error::last_os().context("cannot allow " + path).render());
    }
  }

  auto spawned = spawn_restricted(options, ruleset.get());
  if (!spawned) return fail(std::move(spawned.error()));
  if (!*spawned) return unconfined("the spawning thread could not confine itself");
  return ReadConfinedStart{std::move(**spawned), {}};
}

}  // namespace radu::rt
