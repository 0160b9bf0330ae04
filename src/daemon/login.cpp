#include "daemon/login.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "base/decode.hpp"
#include "base/files.hpp"
#include "base/gcc_warnings.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "daemon/ring.hpp"
#include "daemon/state.hpp"
#include "rt/detached.hpp"

namespace radu::daemon {

namespace {

// Credential files are small; anything larger is not one.
constexpr std::size_t kMaxCredentialBytes = 1024 * 1024;

constexpr std::string_view kLoginBody =
    R"({"id":1,"jsonrpc":"2.0","method":"agent.machine.login","params":{}})";

// What the platform answers in "result".
struct Answer {
  std::string path;
  std::string content;
  std::uint64_t expires_at = 0;
};

const json::Record<Answer>& answer_record() {
  static const auto r =
      json::Record<Answer>("struct Answer", {.unknown_keys = json::UnknownKeys::Ignore,
                                             .repeated_keys = json::RepeatedKeys::Refuse,
                                             .positional = true})
          .field("path", &Answer::path)
          .field("content", &Answer::content)
          .field("expires_at", &Answer::expires_at);
  return r;
}

// A path as its components: repeated separators and "." inside the path
// count for nothing, a leading "/" is a component of its own, and a
// trailing "/" is dropped.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(i, end - i);
    // A "." is kept only where it starts a relative path.
    if (!part.empty() && (part != "." || i == 0)) out.push_back(part);
    i = end + 1;
  }
  return out;
}

// The candidate target: the one target, or the first of the named ones by
// URL and then token that passes the checks.
std::optional<Target> login_target(const RingConfig& config) {
  std::vector<Target> candidates;
  if (const auto* sessions = std::get_if<RingSessions>(&config)) {
    for (const auto& [name, target] : *sessions) candidates.push_back(target);
    std::sort(candidates.begin(), candidates.end(), [](const Target& a, const Target& b) {
      return a.url != b.url ? a.url < b.url : a.token < b.token;
    });
  } else {
    candidates.push_back(std::get<Target>(config));
  }
  for (const Target& target : candidates)
    if (auto checked = check_ring_target(target)) return checked;
  return std::nullopt;
}

// Writes `content` to `target` (<home>/.tandor/cli/<name>): the directories
// made, made private and owned by the effective user and group, then a
// temporary beside the target, flushed, owned the same way, renamed, and the
// directory flushed.
RADU_FALSE_RESTRICT_WARNING_OFF
Status write_credential(const std::string& target, std::string_view content) {
  const std::string_view name = path::file_name(target);
  const std::string dir(path::parent(target));
  if (dir.empty() || name.empty() || name == "." || name == ".." || !utf8::valid(name))
    return fail("refused path");
  const std::string top(path::parent(dir));
  const auto write_failed = [] { return fail("write failed"); };

  struct stat st;
  const bool top_existed = ::stat(top.c_str(), &st) == 0;
  if (!files::create_dirs(dir)) return write_failed();
  if (!top_existed && ::chmod(top.c_str(), 0700) != 0) return write_failed();
  if (::chmod(dir.c_str(), 0700) != 0) return write_failed();
  if (::chown(top.c_str(), ::geteuid(), ::getegid()) != 0 ||
      ::chown(dir.c_str(), ::geteuid(), ::getegid()) != 0)
    return write_failed();

  // A fixed name that a failed write may leave behind: truncated, never
  // followed through a link, and removed on every way out but the rename.
  const std::string temporary =
      path::join(dir, "." + std::string(name) + "." + std::to_string(::getpid()) + ".tmp");
  if (!files::replace_through(temporary, target, content,
                              {.mode = 0600,
                               .exact_mode = true,
                               .flush = files::Flush::FileAndDirectory,
                               .effective_owner = true,
                               .remove_on_failure = true}))
    return write_failed();
  return {};
}
RADU_FALSE_RESTRICT_WARNING_ON

// Marks the login refresh as running until its job is gone.
class LoginRunning {
 public:
  explicit LoginRunning(std::shared_ptr<DaemonState> state) : state_(std::move(state)) {
    state_->login_running = true;
  }
  LoginRunning(LoginRunning&& other) noexcept : state_(std::move(other.state_)) {}
  LoginRunning& operator=(LoginRunning&&) = delete;
  ~LoginRunning() {
    if (state_) state_->login_running = false;
  }

 private:
  std::shared_ptr<DaemonState> state_;
};

boost::asio::awaitable<void> login_job(LoginRunning running, std::string home, std::string config,
                                       task::Timing timing) {
  std::function<void()> job = [home = std::move(home), config = std::move(config), timing] {
    refresh_login_task(home, config, timing);
  };
  co_await run_background_job(std::move(job));
}

}  // namespace

std::string credential_path(std::string_view home, std::string_view environment) {
  return path::join(path::join(home, ".tandor/cli"), std::string(environment) + ".json");
}

bool credential_fresh(const std::string& path, std::uint64_t now_ms) {
  auto bytes = files::read_record(path, kMaxCredentialBytes);
  if (!bytes) return false;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return false;
  const json::Value* managed = value->find("managed");
  const json::Value* expires = value->find("expires_at");
  if (!managed || !managed->is_bool() || !managed->as_bool()) return false;
  if (!expires || expires->kind() != json::Kind::Uint) return false;
  const std::uint64_t left = expires->as_uint() > now_ms ? expires->as_uint() - now_ms : 0;
  return left > kLoginFreshMarginMs;
}

Status login_refresh(const std::string& home, const std::string& config_path, std::uint64_t now_ms,
                     const task::RingTiming& timing) {
  for (std::string_view environment : kLoginEnvironments)
    if (credential_fresh(credential_path(home, environment), now_ms)) return {};
  auto config = read_ring_config(config_path);
  if (!config) return {};
  auto target = login_target(*config);
  if (!target) return {};

  auto url = net::parse_url(target->url);
  if (!url) return fail("client unavailable");
  auto authorization = ring_authorization(target->token);
  if (!authorization) return fail("invalid ring credential");

  auto response = post_to_target(*url, std::move(*authorization), std::string(kLoginBody),
                                 timing.request_limit);
  if (!response) return fail("request failed");
  // The status is looked at before the body: a refusal stays a refusal
  // whatever became of its body.
  if (response->status < 200 || response->status > 299) return fail("request refused");
  if (response->body_failure) return fail("request failed");

  auto body = json::parse(response->body);
  if (!body || !body->is_object()) return fail("invalid response");
  if (const json::Value* error = body->find("error"); error && !error->is_null())
    return fail("request refused");
  const json::Value* result = body->find("result");
  if (!result) return fail("invalid response");
  if (result->is_null()) return {};  // the platform has no login for this machine
  auto answer = answer_record().read(*result);
  if (!answer) return fail("invalid response");
  if (answer->expires_at <= now_ms) return fail("stale answer");

  std::optional<std::string> target_path;
  const auto wanted = components(answer->path);
  for (std::string_view environment : kLoginEnvironments) {
    std::string candidate = credential_path(home, environment);
    if (components(candidate) == wanted) target_path = std::move(candidate);
    if (target_path) break;
  }
  if (!target_path) return fail("refused path");

  auto content = json::parse(answer->content);
  if (!content || !content->is_object()) return fail("unmanaged content");
  const json::Value* managed = content->find("managed");
  if (!managed || !managed->is_bool() || !managed->as_bool()) return fail("unmanaged content");

  return write_credential(*target_path, answer->content);
}

void refresh_login_task(const std::string& home, const std::string& config_path,
                        const task::Timing& timing) {
  auto refreshed = login_refresh(home, config_path, timing.clock->unix_time_ms(), timing.ring);
  if (!refreshed)
    log::warn(log::target::login, "login refresh failed: " + refreshed.error().message());
}

bool start_login_refresh(const boost::asio::any_io_executor& executor,
                         const std::shared_ptr<DaemonState>& state) {
  if (state->login_running) return false;
  rt::start_detached(
      executor,
      login_job(LoginRunning(state), state->user_home, state->setup.ring_config, state->timing()),
      "login refresh failed");
  return true;
}

}  // namespace radu::daemon
