/*
 * Works out every file a set of programs touches while loading: for each ELF program it reads the
 * interpreter named in its program headers, runs that interpreter with `--list` to get the shared
 * libraries, and scans each interpreter's image for "/etc/ld…" names, sorting them into files read
 * and files absent. program_files() caches the result under the program list plus the
 * environment's LD_ variables. An entry is reused only while the stamps of all its recorded paths
 * still match. The cache mutex is held through a whole search, so concurrent callers run one after
 * another.
 */
#include "rt/program_files.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "rt/process.hpp"

// Read by loader_variables when the caller passes no environment, so the cache key follows what
// the child would inherit.
extern char** environ;

#ifndef P_PIDFD
// Defined only when the system headers lack it, so waitid() can be given a pidfd.
#define P_PIDFD 3
#endif

namespace radu::rt {

namespace {

// How long the interpreter may take to list a program, and how much it may
// say.
constexpr std::chrono::milliseconds kListWait{10000};
// 1 MiB, the figure named in run_listing's error text.
constexpr std::size_t kMaxListBytes = 1 << 20;
// The most of an interpreter searched for its files.
constexpr std::size_t kMaxInterpreterBytes = std::size_t{64} << 20;

// Host byte order, from the first byte of a 16-bit 1 in memory.
bool native_little_endian() {
  const std::uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// A zero-byte read means the file ended before `size` bytes. Only ELF parsing calls this, so that
// case is reported as a malformed header. EINTR is retried.
Status read_exactly_at(int fd, void* into, std::size_t size, std::uint64_t offset,
                       const std::string& path) {
  auto* out = static_cast<char*>(into);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) return fail(path + " has a malformed ELF header");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Shared by the 32- and 64-bit layouts. Every offset is checked against the file size before it is
// read, and each subtraction comes after the check that keeps it from wrapping. Example: e_phoff
// 64 with 13 entries of 56 bytes needs 728 bytes at or below file_size - 64.
template <class Ehdr, class Phdr>
Result<std::optional<std::string>> interpreter_of(int fd, const std::string& path,
                                                  std::uint64_t file_size) {
  Ehdr header{};
  TRY(read_exactly_at(fd, &header, sizeof header, 0, path));
  // No program headers means no interpreter, which is an empty answer and not an error.
  if (header.e_phnum == 0) return std::optional<std::string>();
  if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == PN_XNUM ||
      header.e_phoff > file_size ||
      static_cast<std::uint64_t>(header.e_phnum) * sizeof(Phdr) > file_size - header.e_phoff)
    return fail(path + " has a malformed ELF header");
  std::vector<Phdr> table(header.e_phnum);
  TRY(read_exactly_at(fd, table.data(), table.size() * sizeof(Phdr), header.e_phoff, path));
  for (const Phdr& ph : table) {
    if (ph.p_type != PT_INTERP) continue;
    // At least two bytes (one character plus its NUL) and no more than PATH_MAX.
    if (ph.p_filesz < 2 || ph.p_filesz > PATH_MAX || ph.p_offset > file_size ||
        ph.p_filesz > file_size - ph.p_offset)
      return fail(path + " has a malformed ELF header");
    std::string interp(ph.p_filesz, '\0');
    TRY(read_exactly_at(fd, interp.data(), interp.size(), ph.p_offset, path));
    // Cuts at the first NUL. A path that is empty after the cut is rejected.
    interp.resize(std::strlen(interp.c_str()));
    if (interp.empty()) return fail(path + " has a malformed ELF header");
    return std::optional<std::string>(std::move(interp));
  }
  return std::optional<std::string>();
}

// A line of the listing without its " (0x…)" load address.
std::string_view without_address(std::string_view text) {
  // Only a line ending in ')' is cut, at its last " (", so a path holding " (" elsewhere keeps it.
  const std::size_t open = text.rfind(" (");
  if (open != std::string_view::npos && text.ends_with(')')) text = text.substr(0, open);
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// Waits (up to `wait`) for the process behind `pidfd` to exit and tells
// whether it failed. Its status is looked at without collecting it
// (WNOWAIT), so the process's reaper still gets it; one the reaper already
// took counts as a success.
Status listing_exit(int pidfd, std::chrono::milliseconds wait) {
  // A pidfd polls readable once its process has exited.
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    // Whole seconds only: a remaining wait of 900 ms reads "0 s".
    if (n == 0) return fail("no end within " + std::to_string(wait.count() / 1000) + " s");
    break;
  }
  siginfo_t info{};
  // A failing waitid(), like a zero si_pid below, counts as success: the status may already have
  // been collected elsewhere.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
               WEXITED | WNOWAIT | WNOHANG) != 0)
    return {};
  if (info.si_pid == 0) return {};
  if (info.si_code == CLD_EXITED && info.si_status == 0) return {};
  if (info.si_code == CLD_EXITED) return fail("exited with code " + std::to_string(info.si_status));
  // Any end other than a normal exit is reported as a signal, with si_status as its number.
  return fail("killed by signal " + std::to_string(info.si_status));
}

// Runs `interp --list program` and answers what it printed.
Result<std::string> run_listing(const std::string& interp, const std::string& program,
                                const std::optional<std::vector<std::string>>& env) {
  SpawnOptions options;
  options.program = interp;
  options.argv = {interp, "--list", program};
  options.env = env;
  options.stdin_mode = Stdio::null();
  options.stdout_mode = Stdio::pipe();
  options.stderr_mode = Stdio::null();
  Child child = TRY(spawn_process(options));
  // Nothing here collects the child: in the daemon its reaper does.
  UniqueFd pidfd;
  // Without a pidfd the listing is still read, but the child can be neither killed nor checked for
  // its exit.
  if (auto opened = open_pidfd(child.pid)) pidfd = std::move(*opened);
  // Nonblocking so the read stays within kListWait.
  TRY(set_nonblocking(child.stdout_pipe.get()));
  const auto started = std::chrono::steady_clock::now();
  Result<std::string> text = files::read_ready_within(
      child.stdout_pipe.get(), kListWait, kMaxListBytes, "the listing holds more than 1 MiB");
  if (!text) {
    // Kills the child on a failed or oversized read so it does not linger.
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    return fail(std::move(text.error()));
  }
  if (pidfd) {
    // The exit wait gets whatever remains of kListWait, at least 1 ms: poll() with a zero timeout
    // returns at once and a negative one waits forever. Spent 9995 ms leaves 5 ms; spent 10200 ms
    // gives 1 ms.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    Status ended =
        listing_exit(pidfd.get(), std::max(kListWait - spent, std::chrono::milliseconds(1)));
    if (!ended) {
      ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      return fail(std::move(ended.error()));
    }
  }
  return text;
}

// The uncached search.
Result<ProgramFiles> find_program_files(const std::vector<std::string>& programs,
                                        const std::optional<std::vector<std::string>>& env) {
  ProgramFiles found;
  std::vector<std::string> interpreters;
  for (const std::string& program : programs) {
    // Each program is recorded as executed even when it has no interpreter.
    add_once(found.executed, program);
    std::optional<std::string> interp = TRY(elf_interpreter(program));
    if (!interp) continue;
    // A relative interpreter would resolve against the child's cwd, so it is refused.
    if (!interp->starts_with('/'))
      return fail(program + " names an interpreter that is not an absolute path: " + *interp);
    add_once(found.executed, *interp);
    add_once(interpreters, *interp);
    auto text = run_listing(*interp, program, env);
    if (!text) return fail(std::move(text.error()).context(*interp + " --list " + program));
    std::vector<std::string> listed =
        TRY(with_context(parse_loader_list(*text), *interp + " --list " + program));
    if (listed.empty()) return fail(*interp + " --list " + program + ": nothing listed");
    // The interpreter is already in `executed`, so it is kept out of `read`.
    for (std::string& path : listed)
      if (path != *interp) add_once(found.read, std::move(path));
  }
  // Each distinct interpreter image is read and scanned only once, whatever number of programs
  // share it.
  for (const std::string& interp : interpreters) {
    UniqueFd fd(::open(interp.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::last_os().context("cannot read " + interp));
    std::string image = TRY(
        with_context(files::read_bounded(fd.get(), kMaxInterpreterBytes), "cannot read " + interp));
    for (std::string& path : loader_etc_files(image)) {
      struct stat st {};
      // An existing path that is not a regular file is dropped. Any failing stat, whatever its
      // errno, puts the path in `absent`.
      if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) add_once(found.read, std::move(path));
      } else {
        add_once(found.absent, std::move(path));
      }
    }
  }
  return found;
}

// The LD_ variables of an environment: what steers the interpreter.
std::vector<std::string> loader_variables(const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> out;
  auto take = [&](std::string_view entry) {
    if (entry.starts_with("LD_")) out.emplace_back(entry);
  };
  if (env) {
    for (const std::string& entry : *env) take(entry);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) take(*e);
  }
  // Sorted so the cache key does not depend on the order of the environment entries.
  std::sort(out.begin(), out.end());
  return out;
}

struct Kept {
  ProgramFiles files;
  // stamps_of lists them in this same order, so the two vectors compare element by element.
  std::vector<files::FileStamp> stamps;  // of executed, read and absent, in that order
};

std::vector<files::FileStamp> stamps_of(const ProgramFiles& files) {
  std::vector<files::FileStamp> stamps;
  for (const auto* list : {&files.executed, &files.read, &files.absent})
    for (const std::string& path : *list) stamps.push_back(files::stamp_of(path, true));
  return stamps;
}

std::mutex kept_mutex;
// Keyed by the programs in the caller's order and the sorted LD_ entries, so the same programs in
// another order form a separate entry.
std::map<std::pair<std::vector<std::string>, std::vector<std::string>>, Kept> kept;

}  // namespace

Result<std::optional<std::string>> elf_interpreter(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from hanging; the S_ISREG check then rejects it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  unsigned char ident[EI_NIDENT] = {};
  if (size < EI_NIDENT) return fail(path + " is not an ELF file");
  TRY(read_exactly_at(fd.get(), ident, sizeof ident, 0, path));
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return fail(path + " is not an ELF file");
  const unsigned char native = native_little_endian() ? ELFDATA2LSB : ELFDATA2MSB;
  // Headers are read as raw host structs, so a file of the other byte order cannot be parsed.
  if (ident[EI_DATA] != native) return fail(path + " is an ELF file of another byte order");
  if (ident[EI_CLASS] == ELFCLASS64)
    return interpreter_of<Elf64_Ehdr, Elf64_Phdr>(fd.get(), path, size);
  if (ident[EI_CLASS] == ELFCLASS32)
    return interpreter_of<Elf32_Ehdr, Elf32_Phdr>(fd.get(), path, size);
  // A class that is neither 32- nor 64-bit.
  return fail(path + " has a malformed ELF header");
}

Result<std::vector<std::string>> parse_loader_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    // A last line without a newline consumes the rest of the text.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::size_t arrow = line.find(" => ");
    if (arrow != std::string_view::npos) {
      const std::string_view target = without_address(trim(line.substr(arrow + 4)));
      if (!target.starts_with('/')) return fail(std::string(line));
      add_once(paths, std::string(target));
    } else if (line.starts_with('/')) {
      add_once(paths, std::string(without_address(line)));
    }
  }
  return paths;
}

std::vector<std::string> loader_etc_files(std::string_view image) {
  constexpr std::string_view kPrefix = "/etc/ld";
  std::vector<std::string> found;
  for (std::size_t at = image.find(kPrefix); at != std::string_view::npos;
       at = image.find(kPrefix, at + 1)) {
    // A match counts only at the image start or right after a NUL, so "/etc/ld" inside a longer
    // string is skipped.
    if (at > 0 && image[at - 1] != '\0') continue;
    const std::size_t end = image.find('\0', at);
    // An unterminated name at the end of the image stops the scan.
    if (end == std::string_view::npos) break;
    const std::string_view name = image.substr(at, end - at);
    const bool printable =
        std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
    // Names of control characters, spaces or non-ASCII bytes, or of 256 or more bytes, are
    // ignored.
    if (printable && name.size() < 256) add_once(found, std::string(name));
  }
  return found;
}

Result<ProgramFiles> program_files(const std::vector<std::string>& programs,
                                   const std::optional<std::vector<std::string>>& env) {
  auto key = std::make_pair(programs, loader_variables(env));
  std::lock_guard lock(kept_mutex);
  if (auto it = kept.find(key); it != kept.end()) {
    // Reused only while every recorded path stamps the same as when the entry was made; otherwise
    // the entry is dropped and the search runs again.
    if (stamps_of(it->second.files) == it->second.stamps) return it->second.files;
    kept.erase(it);
  }
  // A failed search leaves the cache without an entry for this key.
  ProgramFiles files = TRY(find_program_files(programs, env));
  Kept entry{files, stamps_of(files)};
  kept.emplace(std::move(key), std::move(entry));
  return files;
}

}  // namespace radu::rt
