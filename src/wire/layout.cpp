/*
 * Resolves where the machine home, the daemon socket and the tasks directory are, and who the
 * effective user is, into a Layout. The ordinary mode tries TANDOR_HOME, then /tandor, then
 * $HOME/.tandor, and lets the caller's overrides replace the socket and tasks paths. The strict
 * mode takes TANDOR_HOME or /tandor and requires the home and every directory in kLayoutDirs to
 * exist already and be writable. Both modes look the user up through getpwuid_r and refuse when
 * TANDOR_USER names someone else. The rest creates the layout directories and builds the info
 * answer from a Layout.
 */
#include "wire/layout.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "wire/version.hpp"

namespace radu::wire {
namespace {

const char* env(const char* name) { return std::getenv(name); }

// A directory (links followed) that grants write and search permission.
bool usable_dir(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::access(p.c_str(), W_OK | X_OK) == 0;
}

Result<std::string> checked_user() {
  std::string name = TRY(effective_user_name());
  // An unset TANDOR_USER accepts any user, and a value that is not valid UTF-8 is ignored rather
  // than compared.
  if (const char* want = env("TANDOR_USER"); want && utf8::valid(want) && name != want) {
    return fail("TANDOR_USER does not match effective OS user " + name +
                "; tandor-radu does not switch users");
  }
  return name;
}

}  // namespace

Result<Layout> resolve_layout(const std::optional<std::string>& state_dir,
                              const std::optional<std::string>& socket) {
  std::string home;
  if (const char* h = env("TANDOR_HOME")) {
    // A set but empty TANDOR_HOME is an error. It does not fall through to /tandor.
    if (*h == '\0') return fail("TANDOR_HOME must not be empty");
    home = h;
  } else if (usable_dir("/tandor")) {
    home = "/tandor";
  } else {
    const char* user_home = env("HOME");
    if (!user_home || *user_home == '\0')
      return fail("HOME is required when /tandor is unavailable");
    home = path::join(user_home, ".tandor");
  }
  Layout layout;
  layout.user = TRY(checked_user());
  // An override replaces the whole path and is not joined under home.
  layout.socket = socket ? *socket : path::join(home, kSocketName);
  layout.tasks_dir = state_dir ? *state_dir : path::join(home, "tasks");
  // home is moved last because the two lines above still read it.
  layout.home = std::move(home);
  return layout;
}

Result<Layout> resolve_strict_layout() {
  std::string home = "/tandor";
  if (const char* h = env("TANDOR_HOME")) {
    // Only the first byte is checked. An empty value fails here too, since its first byte is the
    // terminator.
    if (*h != '/') return fail("radu TANDOR_HOME must be an absolute directory");
    home = h;
  }
  if (!usable_dir(home))
    return fail("radu Tandor layout unavailable or not writable; run the Tandor initializer");
  // Nothing is created in strict mode: a missing or unwritable directory is an error that names
  // it.
  for (std::string_view dir : kLayoutDirs) {
    if (!usable_dir(path::join(home, dir)))
      return fail("radu Tandor layout directory " + std::string(dir) +
                  " unavailable or not writable; run the Tandor initializer");
  }
  Layout layout;
  layout.user = TRY(checked_user());
  layout.socket = path::join(home, kSocketName);
  layout.tasks_dir = path::join(home, "tasks");
  layout.home = std::move(home);
  return layout;
}

Result<std::string> effective_user_name() {
  struct passwd pw;
  struct passwd* found = nullptr;
  // A fixed 16 KiB buffer is used. A passwd entry that does not fit makes getpwuid_r fail, and
  // that is reported as the same error as an unknown user.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return fail("cannot resolve effective OS user");
  std::string name = pw.pw_name;
  // The name is later written into JSON answers such as info.
  if (!utf8::valid(name)) return fail("invalid utf-8 sequence in the user name");
  return name;
}

Result<std::string> effective_user_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The buffer doubles on ERANGE, for example 16384, 32768 and so on up to 1048576. An ERANGE at
  // that cap falls through to the failure below.
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  constexpr std::size_t kMax = 1048576;
  for (;;) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && size < kMax) {
      size = std::min(size * 2, kMax);
      continue;
    }
    // A return of 0 with found still null means no entry for the uid, and it gets the same error.
    if (rc != 0 || !found) return fail("no machine home");
    return std::string(pw.pw_dir);
  }
}

Status create_layout_dirs(const std::string& home) {
  // Something other than a directory at a level answers mkdir's own error.
  for (std::string_view dir : kLayoutDirs)
    TRY(files::create_dirs(path::join(home, dir), nullptr, files::NotADirectory::MkdirError));
  return {};
}

const std::vector<std::string>& capability_list() {
  // The list is built once on first call. Its order is the order the info answer lists.
  static const std::vector<std::string> words = {
      "tasks",    "lifetime",           "ring-session",  "command-env",
      "sync",     "sync-round-timeout", "sync-deferred", "sync-unpack",
      "log-ship", "archive-layers",     "reexec"};
  return words;
}

nlohmann::json info_answer(const Layout& layout) {
  // nlohmann::json keeps object keys sorted, so the order written here does not decide the output
  // order.
  return {{"capabilities", capability_list()},
          {"home", layout.home},
          {"name", "tandor-radu"},
          {"protocol", 1},
          {"socket", layout.socket},
          {"tasksDir", layout.tasks_dir},
          {"user", layout.user},
          {"version", kVersion}};
}

}  // namespace radu::wire
