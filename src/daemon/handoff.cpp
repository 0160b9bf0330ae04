/*
 * Carries a running daemon over to a new executable in the same process, from both sides. The old
 * image runs the target with `version --json` and checks its answer, polls until no requests are
 * in flight, and answers the other waiting re-exec clients with the target's version. It then
 * writes a `key=value;…` record of its pid and four descriptors into the environment, clears
 * close-on-exec on those descriptors, and calls execve. The new image reads that record in
 * adopt_handoff, removes the variable, checks every descriptor, takes ownership of them and
 * answers the client that asked. If the exec fails, the old image restores close-on-exec and
 * answers that client with the error instead.
 */
#include "daemon/handoff.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "wire/framing.hpp"
#include "wire/version.hpp"
#include "daemon/connection.hpp"
#include "rt/collect.hpp"
#include "rt/process.hpp"
#include "rt/time.hpp"

extern char** environ;

namespace radu::daemon {

namespace asio = boost::asio;
using Json = nlohmann::json;

// The keys always come in the fixed order pid, listen, state, socket, client, from, for example
// "pid=42;listen=5;state=6;socket=7;client=9;from=V". parse_handoff accepts only that order.
std::string format_handoff(const HandoffValue& v) {
  return "pid=" + std::to_string(v.pid) + ";listen=" + std::to_string(v.fds.listen) +
         ";state=" + std::to_string(v.fds.state) + ";socket=" + std::to_string(v.fds.socket) +
         ";client=" + std::to_string(v.client) + ";from=" + v.from;
}

// Fields are matched by position, not looked up by key. Empty text gives a single empty field,
// which fails as "expected field pid at position 1".
Result<HandoffValue> parse_handoff(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"pid",    "listen", "state",
                                               "socket", "client", "from"};
  std::vector<std::string_view> fields;
  // Splits at every ';', so a `from` value that contains ';', or a trailing ';', produces an extra
  // field and is rejected after the loop.
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(';', start);
    fields.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  HandoffValue v;
  // The first five keys are the integer fields, in the same order as kKeys. The last key, from, is
  // kept as text.
  int* numbers[] = {&v.pid, &v.fds.listen, &v.fds.state, &v.fds.socket, &v.client};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const std::string key(kKeys[i]);
    if (i >= fields.size()) return fail("missing field " + key);
    std::string_view field = fields[i];
    auto eq = field.find('=');
    if (eq == std::string_view::npos || field.substr(0, eq) != key)
      return fail("expected field " + key + " at position " + std::to_string(i + 1));
    std::string_view value = field.substr(eq + 1);
    if (i < std::size(numbers)) {
      int n = -1;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // Rejects an empty value, trailing characters ("12x" stops from_chars at 'x'), values that
      // overflow an int and negative numbers.
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || n < 0)
        return fail("field " + key + " is not a number");
      *numbers[i] = n;
    } else {
      if (value.empty()) return fail("field from is empty");
      v.from = std::string(value);
    }
  }
  if (fields.size() > std::size(kKeys)) return fail("unexpected text after field from");
  return v;
}

namespace {

void answer_fd(UniqueFd fd, const Json& answer) {
  wire::answer_fd(std::move(fd), json::dump(answer));
}

// The target passes only if it exits successfully and prints a JSON object whose name is the
// program name, whose handoff is the unsigned integer 1 and whose version is a string. The whole
// object is returned for later answers.
Result<Json> version_of(const rt::ChildStatus& status, const std::string& output) {
  if (!status.success()) return fail("target binary failed its version check");
  auto value = json::parse(output);
  if (!value) return fail(std::move(value.error()).context("target did not answer version"));
  const json::Value* name = value->find("name");
  if (!value->is_object() || !name || !name->is_string() || name->as_string() != wire::kProgramName)
    return fail("target is not tandor-radu");
  const json::Value* handoff = value->find("handoff");
  if (!handoff || handoff->kind() != json::Kind::Uint || handoff->as_uint() != 1)
    return fail("target binary cannot take a handoff");
  const json::Value* version = value->find("version");
  if (!version || !version->is_string()) return fail("target has no version");
  return json::to_nlohmann(*value);
}

// Records each descriptor as it is cleared and stops at the first failure, so the caller can
// restore close-on-exec on exactly the ones it changed.
Status clear_cloexec_all(const std::vector<int>& fds, std::vector<int>& cleared) {
  for (int fd : fds) {
    TRY(set_cloexec(fd, false));
    cleared.push_back(fd);
  }
  return {};
}

// Drops any existing entry for the variable before adding the new one, so the new image sees
// exactly one value.
std::vector<std::string> environment_with(const std::string& handoff) {
  std::vector<std::string> env;
  const std::string prefix = std::string(kHandoffVariable) + "=";
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) env.emplace_back(*e);
  env.push_back(prefix + handoff);
  return env;
}

// Polls every handoff_poll until the in-flight count reaches zero. It fails with the remaining
// count once quiet_wait_limit has passed. The connection that asked for the re-exec released its
// own count before being handed back.
asio::awaitable<Status> wait_for_quiet(const DaemonState& state) {
  const auto until = std::chrono::steady_clock::now() + state.timing().quiet_wait_limit;
  for (;;) {
    std::uint64_t busy = state.in_flight.current();
    if (busy == 0) co_return Status{};
    if (std::chrono::steady_clock::now() >= until)
      co_return fail("busy: " + std::to_string(busy) + " requests still in flight");
    co_await rt::sleep(state.timing().handoff_poll);
  }
}

}  // namespace

asio::awaitable<Result<Json>> check_new_image(std::string executable, rt::Reaper& reaper,
                                              const task::Timing& timing) {
  rt::SpawnOptions spawn;
  spawn.program = executable;
  spawn.argv = {executable, "version", "--json"};
  spawn.stdin_mode = rt::Stdio::null();
  spawn.stderr_mode = rt::Stdio::null();
  // The output is drained while waiting, so a child that writes more than a
  // pipe holds is not mistaken for one that hangs.
  auto collected = co_await rt::run_collect(std::move(spawn), reaper,
                                            {timing.version_check_limit, timing.handoff_poll});
  if (!collected)
    co_return fail(
        std::move(collected.error()).context("target binary " + executable + " does not run"));
  if (collected->timed_out) co_return fail("target binary did not answer version in time");
  co_return version_of(collected->status, collected->output);
}

namespace {

// The order matters. The target is checked before waiting, and waiting clients are answered before
// the exec, which would otherwise close their connections. execve returns only on failure.
asio::awaitable<Status> hand_off(int client_fd, const HandoffContext& ctx) {
  auto target = co_await check_new_image(ctx.executable, *ctx.state->reaper, ctx.state->timing());
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto quiet = co_await wait_for_quiet(*ctx.state); !quiet) co_return quiet;
  log::info(log::target::runtime, "re-exec", {{"target_version", (*target)["version"]}});

  // execve keeps the pid, so the new image can compare this value with its own getpid. `from`
  // carries this image's version.
  HandoffValue value{static_cast<int>(::getpid()), ctx.fds, client_fd, wire::kVersion};
  // Re-exec requests that wait behind this one are carried out by it: each
  // gets the answer the new image gives its own client (which the exec would
  // otherwise close unanswered).
  if (ctx.take_waiting) {
    Json answer = std::move(*target);
    answer["pid"] = value.pid;
    answer["from"] = value.from;
    for (UniqueFd& waiting : ctx.take_waiting()) answer_fd(std::move(waiting), answer);
  }
  std::vector<std::string> argv = ctx.argv;
  // An empty argument list still gives the new image an argv[0].
  if (argv.empty()) argv.push_back(ctx.executable);
  std::vector<std::string> env = environment_with(format_handoff(value));
  auto argv_c = rt::c_strings(argv);
  auto env_c = rt::c_strings(env);

  std::vector<int> cleared;
  Status outcome =
      clear_cloexec_all({ctx.fds.listen, ctx.fds.state, ctx.fds.socket, client_fd}, cleared);
  if (outcome) {
    ::execve(ctx.executable.c_str(), argv_c.data(), env_c.data());
    outcome = fail(Error::last_os().context("exec failed"));
  }
  // Restores close-on-exec after a failure, so the descriptors are not inherited by children this
  // image starts later.
  for (int fd : cleared) (void)set_cloexec(fd);
  co_return outcome;
}

}  // namespace

// hand_off returns only on failure, so outcome always holds an error here.
asio::awaitable<void> perform_handoff(UniqueFd client, const HandoffContext& context) {
  Status outcome = co_await hand_off(client.get(), context);
  // Only a failure comes back here.
  log::warn(log::target::runtime, "re-exec refused; this image keeps serving",
            {{"error", outcome.error().render()}});
  answer_fd(std::move(client), error_answer(outcome.error()));
}

Result<std::optional<Adopted>> adopt_handoff() {
  const char* raw = std::getenv(kHandoffVariable);
  if (!raw) return std::optional<Adopted>();
  std::string text = raw;
  // Nothing this image starts may see the variable.
  ::unsetenv(kHandoffVariable);
  auto parsed = parse_handoff(text);
  if (!parsed)
    return fail(std::move(parsed.error()).context("invalid " + std::string(kHandoffVariable)));
  const HandoffValue& v = *parsed;
  auto refuse = [&](std::string why) -> Result<std::optional<Adopted>> {
    return fail(Error(std::move(why)).context("invalid " + std::string(kHandoffVariable)));
  };
  // A record inherited from another process, whose pid differs, is refused.
  if (v.pid != ::getpid()) return refuse("pid " + std::to_string(v.pid) + " is not this process");
  const int fds[] = {v.fds.listen, v.fds.state, v.fds.socket, v.client};
  for (std::size_t i = 0; i < std::size(fds); ++i) {
    // Descriptors 0–2 are refused, and so is any descriptor that fcntl reports as closed.
    if (fds[i] < 3 || ::fcntl(fds[i], F_GETFD) < 0)
      return refuse("descriptor " + std::to_string(fds[i]) + " is not open");
    for (std::size_t j = 0; j < i; ++j)
      if (fds[i] == fds[j])
        return refuse("descriptor " + std::to_string(fds[i]) + " is named twice");
  }
  int listening = 0;
  socklen_t len = sizeof listening;
  // SO_ACCEPTCONN confirms that the listen descriptor is a socket in the listening state.
  if (::getsockopt(v.fds.listen, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
    return refuse("descriptor " + std::to_string(v.fds.listen) + " is not a listening socket");
  // Checked: from here on this image owns them.
  Adopted adopted{UniqueFd(v.fds.listen), UniqueFd(v.fds.state), UniqueFd(v.fds.socket)};
  UniqueFd client(v.client);
  // The old image cleared close-on-exec to pass these across the exec; it is set again here.
  for (int fd : fds) (void)set_cloexec(fd);

  Json answer = wire::version_answer();
  answer["pid"] = v.pid;
  answer["from"] = v.from;
  answer_fd(std::move(client), answer);
  return std::optional<Adopted>(std::move(adopted));
}

}  // namespace radu::daemon
