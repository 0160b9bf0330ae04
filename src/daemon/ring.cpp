#include "daemon/ring.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/decode.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/state.hpp"
#include "rt/blocking.hpp"
#include "rt/detached.hpp"
#include "task/names.hpp"
#include "task/records.hpp"

namespace radu::daemon {

namespace {

constexpr std::size_t kMaxTokenBytes = 16384;

const json::Record<Target>& target_record() {
  // A repeated "url" or "token" is refused; other keys are ignored; the
  // array ["<url>", "<token>"] is read as well.
  static const auto r =
      json::Record<Target>("struct Target", {.unknown_keys = json::UnknownKeys::Ignore,
                                             .repeated_keys = json::RepeatedKeys::Refuse,
                                             .positional = true})
          .field("url", &Target::url)
          .field("token", &Target::token);
  return r;
}

// {"targets": {name: target, …}}: other keys ignored, a repeated "targets"
// refused, a repeated name keeps its last target.
std::optional<RingSessions> read_sessions(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* targets = nullptr;
  for (const json::Member& member : value.as_object()) {
    if (member.key != "targets") continue;
    if (targets) return std::nullopt;
    targets = &member.value;
  }
  if (!targets || !targets->is_object()) return std::nullopt;
  RingSessions sessions;
  for (const json::Member& member : targets->as_object()) {
    auto target = target_record().read(member.value);
    if (!target) return std::nullopt;
    sessions[member.key] = std::move(*target);
  }
  return sessions;
}

// A failure that says nothing about the file (no descriptors or memory
// left, an interrupted or failing device): worth another look next time.
bool passing_failure(const Error& error) {
  if (error.kind() != ErrorKind::Os) return false;
  switch (error.os_code()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EINTR:
    case EAGAIN:
    case EIO: return true;
    default: return false;
  }
}

bool token_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Keeps a task in the set of ring deliveries in flight until the job that
// delivers it is gone, on every way out.
class RingInFlight {
 public:
  RingInFlight(std::shared_ptr<DaemonState> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {
    state_->rings_in_flight.insert(id_);
  }
  RingInFlight(RingInFlight&& other) noexcept
      : state_(std::move(other.state_)), id_(std::move(other.id_)) {}
  RingInFlight& operator=(RingInFlight&&) = delete;
  ~RingInFlight() {
    if (state_) state_->rings_in_flight.erase(id_);
  }
  const std::string& id() const { return id_; }

 private:
  std::shared_ptr<DaemonState> state_;
  std::string id_;
};

// One task's ring delivery, from its wait for a permit until it has run.
boost::asio::awaitable<void> ring_job(RingInFlight entry, std::shared_ptr<DaemonState> state) {
  rt::Semaphore::Permit permit;
  try {
    permit = co_await state->ring_permits.acquire();
  } catch (const boost::system::system_error& e) {
    // The daemon is ending.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    co_return;
  }
  // The permit goes with the job and is given back when the pool destroys
  // it, after its thread is free again: the next delivery then finds that
  // thread instead of starting one.
  auto job = [permit = std::move(permit), tasks_dir = state->setup.tasks_dir, id = entry.id(),
              config = state->setup.ring_config,
              timing = state->timing()] { deliver_ring(tasks_dir, id, config, timing); };
  std::move_only_function<void()> fn = std::move(job);
  co_await run_background_job(std::move(fn));
}

}  // namespace

std::optional<RingConfig> parse_ring_config(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  if (auto sessions = read_sessions(*value)) return RingConfig(std::move(*sessions));
  if (auto target = target_record().read(*value)) return RingConfig(std::move(*target));
  return std::nullopt;
}

std::optional<RingConfig> read_ring_config(const std::string& path) {
  // O_NOFOLLOW refuses a final link; O_NONBLOCK keeps a FIFO from holding the
  // open (it is then refused as not regular).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(st.st_size) > kMaxRingConfigBytes)
    return std::nullopt;
  auto bytes = files::read_bounded(fd.get(), kMaxRingConfigBytes);
  if (!bytes || bytes->size() > kMaxRingConfigBytes) return std::nullopt;
  return parse_ring_config(*bytes);
}

std::optional<Target> check_ring_target(const Target& target) {
  auto url = net::parse_url(target.url);
  if (!url) return std::nullopt;
  if (url->scheme == "http") {
    if (url->host != "localhost" && url->host != "127.0.0.1" && url->host != "[::1]")
      return std::nullopt;
  } else if (url->scheme != "https") {
    return std::nullopt;
  }
  if (!url->has_host() || url->host_kind == net::HostKind::Empty || !url->username.empty() ||
      !url->password.empty() || url->query)
    return std::nullopt;
  if (target.token.empty() || target.token.size() > kMaxTokenBytes) return std::nullopt;
  for (unsigned char c : target.token)
    if (!token_byte(c)) return std::nullopt;
  return target;
}

std::optional<Target> ring_target(const std::string& config_path,
                                  const std::optional<std::string>& ring_session) {
  return ring_target(read_ring_config(config_path), ring_session);
}

std::optional<Target> ring_target(const std::optional<RingConfig>& config,
                                  const std::optional<std::string>& ring_session) {
  if (!config) return std::nullopt;
  const Target* chosen = nullptr;
  if (const auto* sessions = std::get_if<RingSessions>(&*config)) {
    if (!ring_session) return std::nullopt;
    auto it = sessions->find(*ring_session);
    if (it == sessions->end()) return std::nullopt;
    chosen = &it->second;
  } else {
    if (ring_session) return std::nullopt;
    chosen = &std::get<Target>(*config);
  }
  return check_ring_target(*chosen);
}

net::ClientSettings ring_http_client(const net::Url&) {
  net::ClientSettings settings;
  settings.direct_to_loopback = true;
  return settings;
}

std::optional<std::string> ring_authorization(std::string_view token) {
  std::string value = "TandorRadu ";
  value += token;
  if (!text::is_header_value(value)) return std::nullopt;
  return value;
}

net::HttpResult<net::Response> post_to_target(const net::Url& url, std::string authorization,
                                              std::string body, task::milliseconds limit) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", std::move(authorization)},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  net::RequestLimits limits;
  limits.total = limit;
  limits.keep_head_without_body = true;
  return net::send_blocking(ring_http_client(url), std::move(request), limits);
}

std::string ring_request_body(std::uint64_t id, std::string_view task_id) {
  nlohmann::json body = {{"id", id},
                         {"jsonrpc", "2.0"},
                         {"method", "agent.background.ring"},
                         {"params", {{"taskId", std::string(task_id)}}}};
  return json::dump(body);
}

Result<std::vector<std::string>> tasks_to_ring(const std::string& tasks_dir) {
  return tasks_to_ring(tasks_dir, TRY(task::list_task_ids(tasks_dir)));
}

std::vector<std::string> tasks_to_ring(const std::string& tasks_dir,
                                       const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (files::exists(task::task_file_path(tasks_dir, id, task::File::Exit)) &&
        !files::exists(task::task_file_path(tasks_dir, id, task::File::RingDone)))
      out.push_back(id);
  }
  return out;
}

std::optional<RingWaitlist::Waiting> RingWaitlist::read_waiting(
    const task::TaskEntries& task) const {
  Waiting waiting{task.exit_inode, task.meta_inode, task.pgid_inode, false, std::nullopt};
  // As deliver_ring reads them: an end record that is there and valid, and
  // metadata that agree with the pgid record.
  auto exit_bytes = files::read_record(task::task_file_path(tasks_dir_, task.id, task::File::Exit));
  if (!exit_bytes)
    return passing_failure(exit_bytes.error()) ? std::nullopt : std::optional(waiting);
  auto fact = task::read_exit_fact(*exit_bytes);
  if (!fact || !task::check_exit_fact(*fact)) return waiting;
  auto meta = task::read_task_metadata(tasks_dir_, task.id);
  if (!meta) return passing_failure(meta.error()) ? std::nullopt : std::optional(waiting);
  waiting.readable = true;
  waiting.ring_session = std::move(meta->ring_session);
  return waiting;
}

bool RingWaitlist::served(const std::optional<std::string>& session) const {
  return session ? served_sessions_.contains(*session) : serves_no_session_;
}

void RingWaitlist::refresh_config() {
  if (config_watch_.changed(config_path_)) config_stale_ = true;
  if (!config_stale_) return;
  config_stale_ = false;
  ++config_reads_;
  config_ = read_ring_config(config_path_);
  served_sessions_.clear();
  serves_no_session_ = ring_target(config_, std::nullopt).has_value();
  if (const auto* sessions = config_ ? std::get_if<RingSessions>(&*config_) : nullptr)
    for (const auto& [name, target] : *sessions)
      if (ring_target(config_, name)) served_sessions_.insert(name);
}

std::optional<std::vector<std::string>> RingWaitlist::unchanged(std::uint64_t walk) {
  if (config_watch_.changed(config_path_)) config_stale_ = true;
  if (config_stale_ || chosen_from_ != walk) return std::nullopt;
  return due_;
}

bool RingWaitlist::known(const task::TaskEntries& task) const {
  auto it = waiting_.find(task.id);
  // A record behind a link may have changed without a new inode.
  return it != waiting_.end() && !task.links && it->second.exit_inode == task.exit_inode &&
         it->second.meta_inode == task.meta_inode && it->second.pgid_inode == task.pgid_inode;
}

std::size_t RingWaitlist::unread(const std::vector<task::TaskEntries>& tasks) const {
  std::size_t n = 0;
  for (const task::TaskEntries& task : tasks)
    if (task.exit && !task.ring_done && !known(task)) ++n;
  return n;
}

std::vector<std::string> RingWaitlist::choose(const std::vector<task::TaskEntries>& tasks,
                                              std::uint64_t walk) {
  refresh_config();
  due_.clear();
  bool left_unread = false;
  std::unordered_map<std::string, Waiting> still;
  for (const task::TaskEntries& task : tasks) {
    if (!task.exit || task.ring_done) continue;
    std::optional<Waiting> waiting;
    if (known(task)) {
      waiting = std::move(waiting_.find(task.id)->second);
    } else {
      ++record_reads_;
      waiting = read_waiting(task);
      if (!waiting) {
        left_unread = true;
        continue;
      }
    }
    if (waiting->readable && served(waiting->ring_session)) due_.push_back(task.id);
    still.emplace(task.id, std::move(*waiting));
  }
  waiting_ = std::move(still);
  // A task left unread is read at the next choice, whatever changed by then.
  if (left_unread) chosen_from_.reset();
  else chosen_from_ = walk;
  return due_;
}

void deliver_ring(const std::string& tasks_dir, const std::string& id,
                  const std::string& config_path, const task::Timing& timing) {
  const log::Fields fields = {{"task_id", id}};
  const auto bookkeeping_failed = [&] {
    log::warn(log::target::ring, "ring bookkeeping failed; polling will reconcile", fields);
  };

  // Only a task that has really ended, as its records say, is rung.
  auto exit_bytes = files::read_record(task::task_file_path(tasks_dir, id, task::File::Exit));
  if (!exit_bytes) return;
  auto fact = task::read_exit_fact(*exit_bytes);
  if (!fact || !task::check_exit_fact(*fact)) return;
  auto meta = task::read_task_metadata(tasks_dir, id);
  if (!meta) return;

  // The lock file is opened without following a link and without waiting
  // on a FIFO that a task may have planted; it is never truncated or removed.
  const std::string lock_path = task::task_file_path(tasks_dir, id, task::File::RingLock);
  UniqueFd lock(
      ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) return bookkeeping_failed();
  // Held elsewhere (an earlier sweep, or the previous image of a re-exec):
  // that delivery goes on, this one gives up.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
  const std::string done_path = task::task_file_path(tasks_dir, id, task::File::RingDone);
  // Looked at under the lock, so two deliveries of one task never both send.
  if (files::exists(done_path)) return;

  auto target = ring_target(config_path, meta->ring_session);
  if (!target) return;  // no target (yet): a later sweep tries again

  std::string_view outcome = "failed\n";
  auto url = net::parse_url(target->url);
  auto authorization = ring_authorization(target->token);
  if (!url) {
    // Nothing to build a request for (the target check parsed it, so this
    // does not happen): counted as a delivery that could not be made.
    log::warn(log::target::ring, "ring delivery exhausted; polling will reconcile", fields);
  } else if (!authorization) {
    return bookkeeping_failed();
  } else {
    // One id for every attempt, so the platform can tell them apart from
    // another ring.
    const std::string body = ring_request_body(timing.clock->unix_time_ms(), id);
    const std::array<task::milliseconds, 2> pauses = {timing.ring.first_retry_pause,
                                                      timing.ring.second_retry_pause};
    bool delivered = false;
    for (std::size_t attempt = 0; attempt < 3 && !delivered; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(pauses[attempt - 1]);
      // The status alone decides: the body of an accepted ring is not read,
      // so one that fails after the head does not make the attempt fail.
      auto response = post_to_target(*url, *authorization, body, timing.ring.request_limit);
      delivered = response && response->status >= 200 && response->status <= 299;
    }
    if (delivered) outcome = "delivered\n";
    else log::warn(log::target::ring, "ring delivery exhausted; polling will reconcile", fields);
  }
  if (!files::write_atomic(done_path, outcome)) bookkeeping_failed();
  // Closing the lock file (lock's destructor) releases the lock.
}

boost::asio::awaitable<void> run_background_job(std::move_only_function<void()> job) {
  try {
    co_await rt::run_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
  }
}

std::size_t start_ring_deliveries(const boost::asio::any_io_executor& executor,
                                  const std::shared_ptr<DaemonState>& state,
                                  const std::vector<std::string>& ids) {
  std::size_t started = 0;
  for (const std::string& id : ids) {
    if (state->rings_in_flight.contains(id)) continue;
    rt::start_detached(executor, ring_job(RingInFlight(state, id), state), "ring delivery failed");
    ++started;
  }
  return started;
}

}  // namespace radu::daemon
