/*
 * Runs the node WebSocket script as a child process and talks to it over two pipes: each command
 * goes to its stdin as one JSON line, and a reader thread parses each line of its stdout into an
 * event kept in a list under the mutex. The constructor writes a certificate and key into a temp
 * directory, spawns node, then blocks until a "listening" event names the ports. command() stamps
 * a sequence number on each command and waits for the "done" or "error" event carrying it, while
 * wait_for() and the frame helpers scan the shared event list, woken through the condition
 * variable. The destructor closes stdin, kills and reaps the child, joins the reader and removes
 * the directory.
 */
#include "fakes/fake_platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/text.hpp"
#include "fakes/fake_http.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

// Passed to posix_spawnp so that node inherits the test process's environment.
extern char** environ;

namespace radu::fakes {

namespace {

// The script beside this source file.
std::string script_path() {
  return (std::filesystem::path(RADU_FAKES_DIR) / "platform" / "fake_platform.js").string();
}

// Parsing with exceptions off turns text that is not JSON into a discarded value, which is not an
// object, so such frames count as no match instead of throwing.
bool is_op(const nlohmann::json& event, std::string_view op) {
  if (event.value("event", "") != "text") return false;
  auto parsed = nlohmann::json::parse(event.value("text", ""), nullptr, false);
  return parsed.is_object() && parsed.contains("op") && parsed["op"] == op;
}

}  // namespace

FakePlatform::FakePlatform() : FakePlatform(Options{}) {}

FakePlatform::FakePlatform(Options options) {
  // A write to a script that died must fail, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  // Holds the certificate and key the script is started with; the destructor removes it.
  dir_ = test_support::make_temp_dir("radu-fake-platform");
  const std::string cert = dir_ + "/cert.pem";
  const std::string key = dir_ + "/key.pem";
  if (options.untrusted_certificate) {
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -keyout '" +
        key + "' -out '" + cert + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0)
      throw std::runtime_error("fake platform: openssl req failed");
  } else {
    // Mode 0600 and exclusive creation, so a file already at that path makes the write fail rather
    // than be reused.
    test_support::write_file(cert, TestCa::instance().cert_pem(),
                             {.mode = 0600, .exclusive = true});
    test_support::write_file(key, TestCa::instance().key_pem(), {.mode = 0600, .exclusive = true});
  }

  // in feeds node's stdin and out carries its stdout; O_CLOEXEC keeps the parent's ends out of
  // node and of any other child, while the dup2 copies at 0 and 1 are not close-on-exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "fake platform: pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SIGPIPE was set to ignored above and an ignored signal stays ignored across exec, so the child
  // gets its default disposition back here.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const std::string script = script_path();
  const char* argv[] = {"node",  script.c_str(), "--cert", cert.c_str(),
                        "--key", key.c_str(),    nullptr};
  // posix_spawnp looks node up on PATH and returns an error number instead of setting errno, hence
  // rc goes into the system_error.
  const int rc = ::posix_spawnp(&pid_, "node", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // The child's pipe ends are already closed in the parent, so once node exits the reader's read
  // returns 0.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::system_error(rc, std::generic_category(), "fake platform: cannot start node");
  }
  // The reader thread owns out[0] and closes it itself when reading ends.
  stdin_fd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_events(fd); });

  // Gives up after the default 20 seconds, or earlier if the script exits before reporting.
  auto listening =
      wait_for([](const nlohmann::json& e) { return e.value("event", "") == "listening"; });
  if (!listening) throw std::runtime_error("fake platform: the script did not start");
  // get<std::uint16_t>() throws when the event has no usable "port" field.
  port_ = (*listening)["port"].get<std::uint16_t>();
  stall_port_ = (*listening)["stall_port"].get<std::uint16_t>();
}

// Killing the child closes its stdout, which is what lets the reader thread's read end so the join
// below returns; waitpid is retried on EINTR so the child is always reaped.
FakePlatform::~FakePlatform() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// A line can span several reads, so the unfinished tail stays in pending until its newline
// arrives; lines that are not JSON are dropped. A read error other than EINTR, or end of file,
// ends the loop and sets exited_, which makes waiters stop waiting.
void FakePlatform::read_events(int fd) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      auto event = nlohmann::json::parse(pending.substr(0, newline), nullptr, false);
      pending.erase(0, newline + 1);
      if (event.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  exited_ = true;
  changed_.notify_all();
}

std::string FakePlatform::url(std::string_view path) const {
  return "wss://localhost:" + std::to_string(port_) + std::string(path);
}

// The sequence number and the current event count are taken under one lock: the answer can only
// follow the write, so the search starts at `from` and older events with a stale seq are skipped.
// The first command sends seq 1.
bool FakePlatform::command(nlohmann::json command) {
  std::uint64_t seq = 0;
  std::size_t from = 0;
  {
    std::lock_guard lock(mutex_);
    seq = next_seq_++;
    from = events_.size();
  }
  command["seq"] = seq;
  const std::string line = command.dump() + "\n";
  std::size_t done = 0;
  // Loops over partial writes; a failed write (EPIPE once the script died, since SIGPIPE is
  // ignored) returns false without setting last_error_.
  while (done < line.size()) {
    const ssize_t n = ::write(stdin_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  auto answer = wait_for(
      [seq](const nlohmann::json& e) {
        return e.contains("seq") && e["seq"] == seq &&
               (e.value("event", "") == "done" || e.value("event", "") == "error");
      },
      std::chrono::seconds(20), from);
  if (!answer) return false;
  // Only an "error" answer records a message; a timeout leaves last_error_ as it was.
  if ((*answer)["event"] == "error") {
    std::lock_guard lock(mutex_);
    last_error_ = answer->value("message", "");
    return false;
  }
  return true;
}

std::string FakePlatform::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

std::vector<nlohmann::json> FakePlatform::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// `next` remembers how far the list was checked, so each event is tested once per call. Events
// read before the script exited still count, since the exit is checked only after scanning; on
// timeout one last scan covers events that came with the final wake.
std::optional<nlohmann::json> FakePlatform::wait_for(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit,
    std::size_t from) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  for (;;) {
    for (; next < events_.size(); ++next)
      if (match(events_[next])) return events_[next];
    if (exited_) return std::nullopt;
    if (changed_.wait_until(lock, end) == std::cv_status::timeout) {
      for (; next < events_.size(); ++next)
        if (match(events_[next])) return events_[next];
      return std::nullopt;
    }
  }
}

std::optional<nlohmann::json> FakePlatform::wait_for_op(std::string_view op,
                                                        std::chrono::milliseconds limit,
                                                        std::size_t from) const {
  // The matching event holds the frame as text, so it is parsed again to return the frame itself.
  auto event = wait_for([op](const nlohmann::json& e) { return is_op(e, op); }, limit, from);
  if (!event) return std::nullopt;
  return nlohmann::json::parse((*event)["text"].get<std::string>());
}

// Works on a copy from events(), so the mutex is not held while parsing.
std::vector<nlohmann::json> FakePlatform::frames() const {
  std::vector<nlohmann::json> out;
  for (const auto& event : events()) {
    if (event.value("event", "") != "text") continue;
    auto parsed = nlohmann::json::parse(event.value("text", ""), nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

std::vector<nlohmann::json> FakePlatform::frames_with_op(std::string_view op,
                                                         std::optional<std::string> session) const {
  std::vector<nlohmann::json> out;
  for (auto& frame : frames()) {
    if (!frame.is_object() || frame.value("op", "") != op) continue;
    if (session && frame.value("session", "") != *session) continue;
    out.push_back(std::move(frame));
  }
  return out;
}

// last starts at 0, so the first cursor must be 1. Example: batches [1,2] then a lost batch [5]: 5
// is not 3, but it opens a lost batch with a forward step, so no fault; a lost batch starting at 3
// would be faulted as having no gap.
FakePlatform::EventsReceived FakePlatform::events_received(const std::string& session) const {
  EventsReceived got;
  std::uint64_t last = 0;
  for (const auto& frame : frames_with_op("ma.events", session)) {
    const bool lost = frame.contains("events_lost");
    if (lost && frame["events_lost"] != true) got.faults.push_back("events_lost is not true");
    got.lost.push_back(lost);
    const auto& items = frame.value("events", nlohmann::json::array());
    got.batch_sizes.push_back(items.size());
    bool first = true;
    for (const auto& item : items) {
      const auto& text = item.value("cursor", nlohmann::json());
      const std::string digits = text.is_string() ? text.get<std::string>() : "";
      const auto parsed = text::parse_decimal(digits);
      // Rejects a leading zero such as "01", while a lone "0" parses but then fails the step
      // check; a rejected item neither adds a cursor nor moves last.
      if (!parsed || (digits.size() > 1 && digits[0] == '0')) {
        got.faults.push_back("cursor " + text.dump() + " is not decimal text");
        continue;
      }
      const std::uint64_t cursor = *parsed;
      // When the nested event has no "cursor", the default is digits itself, so only a differing
      // cursor is a fault.
      if (item.contains("event") && item["event"].value("cursor", digits) != digits)
        got.faults.push_back("item " + digits + " holds an event with another cursor");
      if (cursor != last + 1) {
        if (!(first && lost && cursor > last + 1))
          got.faults.push_back("cursor " + digits + " after " + std::to_string(last));
      } else if (first && lost) {
        got.faults.push_back("events_lost on batch starting at " + digits + " without a gap");
      }
      got.cursors.push_back(cursor);
      last = cursor;
      first = false;
    }
  }
  return got;
}

}  // namespace radu::fakes
