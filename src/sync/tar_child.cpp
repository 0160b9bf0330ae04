#include "sync/tar_child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "rt/landlock.hpp"
#include "sync/test_hooks.hpp"

namespace radu::sync {

namespace asio = boost::asio;

std::vector<std::string> tar_arguments(TarDirection direction) {
  if (direction == TarDirection::Extract) return {"--extract", "--file=-", "--numeric-owner"};
  return {"--create",
          "--file=-",
          "--numeric-owner",
          "--ignore-failed-read",
          "--warning=no-file-changed",
          "--warning=no-file-removed",
          "--null",
          "--no-recursion",
          "--verbatim-files-from",
          "--files-from=-"};
}

namespace {

// The first executable regular file `name` in the directories of `search`
// (a PATH value), or nullopt. An empty directory is skipped, or stands for
// the current directory when `empty_is_current`, as it does for sh.
std::optional<std::string> find_on_path(std::string_view search, std::string_view name,
                                        bool empty_is_current) {
  std::string_view rest = search;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty() && empty_is_current) dir = ".";
    if (!dir.empty()) {
      std::string candidate = path::join(dir, name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The first executable "sh" on PATH; spawning does not search PATH itself.
std::string find_sh() {
  const char* env = std::getenv("PATH");
  return find_on_path(env != nullptr ? env : "/usr/bin:/bin", "sh", false).value_or("/bin/sh");
}

// The "tar" that sh starts: the first on PATH, or on sh's own search path
// when PATH is not set.
std::optional<std::string> find_tar() {
  const char* env = std::getenv("PATH");
  return find_on_path(
      env != nullptr ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "tar",
      true);
}

// Splits into lines: "\n" ends a line, a "\r" before it is dropped, text
// after the last "\n" is a last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// What a plain thread leaves behind. Written by the thread before it ends,
// read by whoever joined it.
template <class T>
struct ThreadSlot {
  std::optional<T> value;
};

// A plain thread that is joined on the blocking pool, or detached when
// nobody joined it.
struct PlainThread {
  std::thread thread;
  PlainThread() = default;
  PlainThread(const PlainThread&) = delete;
  ~PlainThread() {
    if (thread.joinable()) thread.detach();
  }
};

template <class T, class Body>
std::shared_ptr<PlainThread> start_thread(std::shared_ptr<ThreadSlot<T>> slot, Body body) {
  auto t = std::make_shared<PlainThread>();
  t->thread = std::thread([slot = std::move(slot), body = std::move(body)]() mutable {
    try {
      slot->value.emplace(std::move(body)());
    } catch (...) {
      // Left empty: the joiner counts it as a thread that did not return.
    }
  });
  return t;
}

struct JoinThread {
  std::shared_ptr<PlainThread> thread;
  void operator()() const {
    if (thread && thread->thread.joinable()) thread->thread.join();
  }
};

}  // namespace

rt::SpawnOptions tar_command(const std::string& directory, const std::vector<std::string>& args) {
  rt::SpawnOptions options;
  options.program = find_sh();
  options.argv = {"sh", "-c", std::string(kTarScript), directory};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

std::string tar_file_list(const std::vector<Entry>& selection) {
  std::string list;
  for (const Entry& e : selection) {
    list += e.raw_path;
    list += '\0';
  }
  return list;
}

std::string read_tar_stderr(UniqueFd fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  if (!utf8::valid(text)) return {};
  return text;
}

Status feed_tar_list(UniqueFd fd, std::string list) {
  // write_all retries interrupted and short writes; a tar that ended early
  // makes it fail with a broken pipe (the process ignores SIGPIPE).
  Status written = files::write_all(fd.get(), list);
  fd.reset();
  return written;
}

std::optional<int> tar_exit_status(std::string_view text) {
  const auto lines = split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->starts_with(kTarMarker)) continue;
    std::string_view number = text::trim_ascii_white_space(it->substr(kTarMarker.size()));
    const auto status = text::parse_signed_decimal(number, {INT_MIN, INT_MAX, /*plus=*/true});
    if (!status) return std::nullopt;
    return static_cast<int>(*status);
  }
  return std::nullopt;
}

std::string tar_stderr_text(std::string_view text) {
  std::string kept;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with(kTarMarker)) continue;
    if (!first) kept += '\n';
    first = false;
    kept += line;
  }
  const auto lines = split_lines(text::trim_ascii_white_space(kept));
  const std::size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out += lines[i];
  }
  return out;
}

Status check_tar_status(TarDirection direction, std::string_view text) {
  const std::optional<int> status = tar_exit_status(text);
  if (!status) return fail("tar ended without an exit status: " + tar_stderr_text(text));
  const bool ok = *status == 0 || (direction == TarDirection::Create && *status == 1);
  if (!ok)
    return fail("tar failed (exit " + std::to_string(*status) + "): " + tar_stderr_text(text));
  return {};
}

// ---- TarChild -------------------------------------------------------------------

struct TarChild::State {
  TarDirection direction = TarDirection::Create;
  bool confined = false;
  pid_t pid = -1;
  UniqueFd pidfd;  // empty when the child was already gone at the start
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  std::shared_ptr<PlainThread> feeder;
  std::shared_ptr<ThreadSlot<Status>> feeder_result;
  std::shared_ptr<PlainThread> stderr_reader;
  std::shared_ptr<ThreadSlot<std::string>> stderr_result;
};

TarChild::TarChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarChild::TarChild(TarChild&&) noexcept = default;
TarChild& TarChild::operator=(TarChild&&) noexcept = default;
TarChild::~TarChild() = default;

pid_t TarChild::pid() const { return state_->pid; }
bool TarChild::confined() const { return state_->confined; }
UniqueFd TarChild::take_stdout() { return std::move(state_->stdout_pipe); }
UniqueFd TarChild::take_stdin() { return std::move(state_->stdin_pipe); }

Result<TarChild> TarChild::start(TarDirection direction, const std::string& directory,
                                 std::string file_list) {
  rt::SpawnOptions options = tar_command(directory, tar_arguments(direction));
  options.stdin_mode = rt::Stdio::pipe();
  options.stderr_mode = rt::Stdio::pipe();
  options.stdout_mode = rt::Stdio::pipe();
  // The null device is opened here: a confined child could not open it for
  // writing itself.
  UniqueFd null_device;
  if (direction == TarDirection::Extract) {
    null_device.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_device) return fail(Error::last_os().context("cannot start tar"));
    options.stdout_mode = rt::Stdio::from_fd(null_device.get());
  }
  // An extraction writes into the home for the daemon: the kernel keeps it
  // there where it can.
  std::optional<rt::Child> confined;
  if (direction == TarDirection::Extract && !test_unconfined_tar()) {
    auto spawned = rt::spawn_confined(options, directory);
    if (!spawned) return fail(std::move(spawned.error()).context("cannot start tar"));
    confined = std::move(*spawned);
  }
  if (direction == TarDirection::Extract && rt::landlock_abi() < 2) {
    static std::once_flag said;
    std::call_once(said, [] {
      log::warn(log::target::runtime,
                "the kernel cannot confine tar's writes to the home; archive members are "
                "still checked against the disk before tar sees them, but a race with the "
                "home's user can lead tar's writes out");
    });
  }
  // A create reads the home for the daemon, often as root, and opens each
  // listed path through its parent directories: the kernel keeps its reads
  // in the home where it can, so a path whose parent the home's user swaps
  // for a link out of it is refused and left out ("Warning: Cannot open:
  // Permission denied", which --ignore-failed-read keeps from failing the
  // round), and it changes nothing on disk. Where it cannot, tar starts as
  // it is, after one warning.
  if (direction == TarDirection::Create && !test_unconfined_tar()) {
    std::optional<std::string> tar = find_tar();
    auto spawned = tar ? rt::spawn_read_confined(options, directory, {*tar})
                       : Result<rt::ReadConfinedStart>(
                             rt::ReadConfinedStart{std::nullopt, "tar is not on PATH"});
    if (!spawned) return fail(std::move(spawned.error()).context("cannot start tar"));
    if (spawned->child) {
      confined = std::move(spawned->child);
    } else {
      static std::once_flag said;
      std::call_once(said, [&] {
        log::warn(log::target::runtime,
                  "the kernel cannot confine tar's reads to the home (" + spawned->unconfined +
                      "); a link the home's user swaps into a path while tar reads can bring "
                      "files from outside the home into a layer");
      });
    }
  }
  auto child = confined ? Result<rt::Child>(std::move(*confined)) : rt::spawn_process(options);
  if (!child) return fail(std::move(child.error()).context("cannot start tar"));

  auto state = std::make_unique<State>();
  state->direction = direction;
  state->confined = confined.has_value();
  state->pid = child->pid;
  // Opened before anything can reap the child: the daemon's reaper runs on
  // this same thread, and a child already collected (SIGCHLD ignored) just
  // has nothing to wait for.
  if (auto pidfd = rt::open_pidfd(child->pid)) state->pidfd = std::move(*pidfd);

  if (!child->stdin_pipe) return fail("tar stdin");
  if (direction == TarDirection::Create && !child->stdout_pipe) return fail("tar stdout");
  if (!child->stderr_pipe) return fail("tar stderr");
  // tar reads and writes the archive in records of 10 KiB, the daemon in
  // runs of 128 KiB (extract) to 1 MiB (create): in the usual 64 KiB pipe
  // each side waited on the other at every run, and both idled in turn. A
  // pipe of 1 MiB lets the faster side run ahead, so that the slower one
  // sets the pace. A kernel that refuses the size (a user over its pipe
  // allowance) leaves the pipe as it was.
  const UniqueFd& archive_pipe =
      direction == TarDirection::Create ? child->stdout_pipe : child->stdin_pipe;
  ::fcntl(archive_pipe.get(), F_SETPIPE_SZ, kTarPipeBytes);
  state->stdout_pipe = std::move(child->stdout_pipe);

  state->stderr_result = std::make_shared<ThreadSlot<std::string>>();
  struct ReadStderr {
    UniqueFd fd;
    std::string operator()() { return read_tar_stderr(std::move(fd)); }
  };
  state->stderr_reader =
      start_thread(state->stderr_result, ReadStderr{std::move(child->stderr_pipe)});

  if (direction == TarDirection::Create) {
    state->feeder_result = std::make_shared<ThreadSlot<Status>>();
    struct Feed {
      UniqueFd fd;
      std::string list;
      Status operator()() { return feed_tar_list(std::move(fd), std::move(list)); }
    };
    state->feeder = start_thread(state->feeder_result,
                                 Feed{std::move(child->stdin_pipe), std::move(file_list)});
  } else {
    state->stdin_pipe = std::move(child->stdin_pipe);
  }
  return TarChild(std::move(state));
}

asio::awaitable<Result<std::string>> TarChild::end() {
  State& st = *state_;
  if (st.feeder) {
    JoinThread join{st.feeder};
    co_await rt::run_blocking(std::move(join));
    st.feeder.reset();
    if (!st.feeder_result->value) co_return fail("the tar feeder panicked");
    if (!*st.feeder_result->value)
      co_return fail(
          std::move(st.feeder_result->value->error()).context("cannot hand tar the file list"));
  }
  st.stdin_pipe.reset();

  if (st.pidfd) {
    // A pidfd turns readable when the process exits; its status is left to
    // the daemon's reaper.
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor exited(ex, st.pidfd.release());
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }

  JoinThread join{st.stderr_reader};
  co_await rt::run_blocking(std::move(join));
  st.stderr_reader.reset();
  co_return st.stderr_result->value.value_or(std::string());
}

asio::awaitable<Status> TarChild::finish() {
  auto text = co_await end();
  if (!text) co_return fail(std::move(text.error()));
  co_return check_tar_status(state_->direction, *text);
}

}  // namespace radu::sync
