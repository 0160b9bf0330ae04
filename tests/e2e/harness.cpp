/*
 * Runs the built binary as a child process with an edited environment and redirected standard
 * streams, then collects its exit status and output through files in a temporary directory. spawn
 * builds argv and envp from strings and resets the child's signal handling, and wait_status turns
 * a wait status into one number. run, spawn_to_files and the Daemon constructor all start children
 * through spawn and close the parent's descriptor copies afterwards. Daemon polls its socket until
 * a connection succeeds, and the socket helpers below talk to it directly.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace radu::e2e {
namespace {

// A test that writes to a connection the daemon closed gets EPIPE, not death.
const bool sigpipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Copies the parent's environ into a map, so the result comes out sorted by name and entries
// without '=' are dropped. The changes are applied afterwards: {"TANDOR_HOME": "/h", "X": nullopt}
// sets TANDOR_HOME to /h and removes X whether or not it was present.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into v's strings, so v must outlive the result and must not be resized. The
// trailing nullptr ends the array as exec-style calls require.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::string& program, std::vector<std::string> args, const EnvChanges& env,
            int in_fd, int out_fd, int err_fd) {
  // The program path becomes argv[0].
  args.insert(args.begin(), program);
  std::vector<std::string> envv = environment_with(env);
  auto argv = c_strings(args);
  auto envp = c_strings(envv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets the default action for every signal and an empty mask. That way the SIGPIPE
  // ignore above, and any signal the calling thread blocks, do not carry over into the binary
  // under test.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  return pid;
}

int wait_status(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // Gives the exit code, or 128 plus the signal number: a child killed by SIGKILL (9) gives 137.
  // It gives -1 if waitpid fails for any reason other than EINTR.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

nlohmann::json RunResult::json() const {
  std::string line = out;
  // One trailing newline is stripped, so the output must hold exactly one JSON document.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return nlohmann::json::parse(line);
}

RunResult run(const std::vector<std::string>& args, const EnvChanges& env,
              const std::string& program, const std::string& stdin_text) {
  TempDir io;
  write_file(io / "in", stdin_text);
  int in = ::open((io / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The child works on dup2'd copies, and the O_CLOEXEC originals close on exec, so the parent can
  // close its own. The files are read only after the child has exited.
  pid_t pid = spawn(program, args, env, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
  RunResult r;
  r.status = wait_status(pid);
  r.out = read_file(io / "out");
  r.err = read_file(io / "err");
  return r;
}

pid_t spawn_to_files(const std::string& program, const std::vector<std::string>& args,
                     const EnvChanges& env, const std::string& out_path,
                     const std::string& err_path) {
  // The parent's copies are closed however the spawn ends.
  struct Descriptors {
    int in, out, err;
    ~Descriptors() {
      ::close(in);
      ::close(out);
      ::close(err);
    }
  } fds{::open("/dev/null", O_RDONLY | O_CLOEXEC),
        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
        ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  // The destructor of fds closes the parent's copies once spawn returns or throws.
  return spawn(program, args, env, fds.in, fds.out, fds.err);
}

Daemon::Daemon(const std::string& home, const std::string& program, const EnvChanges& env,
               const std::vector<std::string>& args)
    : home_(home) {
  err_path_ = home + ".daemon-stderr";
  EnvChanges full = env;
  full["TANDOR_HOME"] = home;
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Standard output and error go to one file: an error answer on the way out
  // shows up beside the log lines.
  int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  // Standard output and error share one descriptor and so one file offset. O_APPEND puts every
  // write at the end of the file.
  int out = err;
  pid_ = spawn(program, args, full, in, out, err);
  ::close(in);
  ::close(err);
  // Waits up to eventually's default of 10 s for the socket to accept a connection. Each probe
  // connection is closed at once.
  bool up = eventually([&] {
    int fd = connect_unix(socket());
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  });
  if (!up) throw std::runtime_error("daemon did not come up: " + log());
}

Daemon::~Daemon() {
  // A daemon that stop() already reaped is not signalled again.
  if (!status_) stop();
  ::unlink(err_path_.c_str());
}

RunResult Daemon::client(const std::vector<std::string>& args, const EnvChanges& env) const {
  EnvChanges full = env;
  full["TANDOR_HOME"] = home_;
  return run(args, full);
}

RunResult Daemon::start_task(const std::string& id, const std::string& command,
                             const std::string& cwd, const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"task", "start", "--id", id, "--command", command, "--cwd", cwd};
  args.insert(args.end(), extra.begin(), extra.end());
  return client(args);
}

int Daemon::stop() {
  // The status is cached, so repeated calls return the first result without sending SIGINT again.
  if (status_) return *status_;
  ::kill(pid_, SIGINT);
  status_ = wait_status(pid_);
  return *status_;
}

std::string Daemon::log() const { return read_file(err_path_); }

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and at most sun_path - 1 bytes are copied, so the path stays
  // terminated; longer paths are cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_end(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  // The deadline is fixed once at the start. A poll that times out or fails loops back to recheck
  // the time left, and a timeout, end of input or read error all return what has arrived so far.
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string request(const std::string& socket, const std::string& line) {
  int fd = connect_unix(socket);
  // A failed connect gives "", the same as an empty answer.
  if (fd < 0) return "";
  test_support::send_all(fd, line);
  // The request is all there is: the daemon sees its end.
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

EnvChanges small_quarantine(EnvChanges env) {
#if defined(__SANITIZE_ADDRESS__)
  const char* given = std::getenv("ASAN_OPTIONS");
  // Any ASAN_OPTIONS already set in the test's environment are kept ahead of the added options.
  std::string options = given ? std::string(given) + ":" : "";
  options += "quarantine_size_mb=8:allocator_release_to_os_interval_ms=100";
  env["ASAN_OPTIONS"] = options;
#endif
  return env;
}

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace radu::e2e
