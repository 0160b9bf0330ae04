// The ring: when a task has ended, the daemon posts one JSON-RPC 2.0
// notification "agent.background.ring" with the task's id to the platform
// endpoint that `state/ring.json` names for the task's ring session. This
// header holds the reading of that configuration (read afresh for every call,
// so a changed file counts at once), the checks a target must pass before
// anything is sent to it, the HTTP settings shared with the login refresh,
// and the delivery of one task's ring with its lock and its outcome record.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/files.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "task/records.hpp"
#include "task/sweep.hpp"
#include "task/timing.hpp"

namespace radu::daemon {

struct DaemonState;

// One platform endpoint and the token it expects.
struct Target {
  std::string url;
  std::string token;
  bool operator==(const Target&) const = default;
};

// Named targets: each serves the tasks started with that ring session.
using RingSessions = std::map<std::string, Target>;
// The content of ring.json: named targets ({"targets": {name: target}}), or
// one target ({"url", "token"} or ["<url>", "<token>"]) that serves the tasks
// started without a ring session.
using RingConfig = std::variant<RingSessions, Target>;

// The largest ring.json that is read.
inline constexpr std::size_t kMaxRingConfigBytes = 1024 * 1024;

// Reads the configuration at `path`: a regular file (a final symbolic link is
// refused, a FIFO is not waited on) of mode 0600 owned by the effective user
// and at most 1 MiB, holding one of the two shapes. Any problem answers
// nullopt, silently: it only means that there is no configuration.
std::optional<RingConfig> read_ring_config(const std::string& path);
// The shapes alone, from bytes.
std::optional<RingConfig> parse_ring_config(std::string_view bytes);

// The target as given when it passes the checks: an https URL, or an http
// one whose host is "localhost", "127.0.0.1" or "[::1]"; with a host, no user
// name, password or query; a token of 1 to 16384 letters, digits, ".", "_"
// or "-".
std::optional<Target> check_ring_target(const Target& target);

// The checked target for a task: its ring session's named target, or the one
// target for a task without a ring session; nullopt otherwise.
std::optional<Target> ring_target(const std::string& config_path,
                                  const std::optional<std::string>& ring_session);
// The same from a configuration read already.
std::optional<Target> ring_target(const std::optional<RingConfig>& config,
                                  const std::optional<std::string>& ring_session);

// The client settings of ring and login calls: no proxy for a loopback host,
// otherwise the environment's proxy variables. (No redirect is followed and
// nothing is retried by the client in any case.)
net::ClientSettings ring_http_client(const net::Url& url);

// "TandorRadu <token>", or nullopt when it could not travel as a header value
// (a byte below 32 other than TAB, or 127).
std::optional<std::string> ring_authorization(std::string_view token);

// Posts `body` as JSON to `url` with the ring authorization, within
// `limit` for the whole exchange. Both callers judge the answer by its
// status first, so an answer whose head arrived stays an answer when its
// body then fails (net::Response::body_failure says why).
net::HttpResult<net::Response> post_to_target(const net::Url& url, std::string authorization,
                                              std::string body, task::milliseconds limit);

// The body of a ring: {"id":<id>,"jsonrpc":"2.0","method":
// "agent.background.ring","params":{"taskId":"<task id>"}}.
std::string ring_request_body(std::uint64_t id, std::string_view task_id);

// The ids of the tasks that have ended (<id>.exit) and were not rung yet (no
// <id>.ring-done), in the listing's order.
Result<std::vector<std::string>> tasks_to_ring(const std::string& tasks_dir);
// The same among tasks the caller has listed already.
std::vector<std::string> tasks_to_ring(const std::string& tasks_dir,
                                       const std::vector<std::string>& ids);

// The ended tasks that wait for their ring, as the sweeps see them: which of
// them to hand to deliver_ring now. A task is handed over on every sweep
// while its ring session has a target and it has no outcome yet (the
// delivery's own lock and outcome record keep it to one ring). A task
// without a target costs nothing: its ring session is read once, with its
// exit and metadata records, and kept with the inodes of those records; it
// is looked at again when the configuration names a target for that session
// (the configuration is read again only when its stamp changes), or when one
// of its records is written afresh. A task whose records cannot be read as a
// ring delivery reads them waits the same way for a new record.
class RingWaitlist {
 public:
  // `settle_ns`: see files::ChangeWatch (tests trust a stamp at once).
  RingWaitlist(std::string tasks_dir, std::string config_path,
               std::int64_t settle_ns = files::ChangeWatch::kSettleNs)
      : tasks_dir_(std::move(tasks_dir)),
        config_path_(std::move(config_path)),
        config_watch_(files::ChangeWatch::Follow::No, settle_ns) {}
  RingWaitlist(const RingWaitlist&) = delete;
  RingWaitlist& operator=(const RingWaitlist&) = delete;

  // The last choice, when it still stands: neither the configuration (one
  // status lookup) nor the tasks (`walk`, the number of the view's walk they
  // come from) changed since, and every task was read. Otherwise nullopt:
  // choose() must run.
  std::optional<std::vector<std::string>> unchanged(std::uint64_t walk);
  // How many of the ended tasks among `tasks` a choice would read (new ones,
  // and ones whose records were written afresh).
  std::size_t unread(const std::vector<task::TaskEntries>& tasks) const;
  // The ids among `tasks` to deliver now, in their order, reading what has
  // not been read yet. Call on the blocking pool.
  std::vector<std::string> choose(const std::vector<task::TaskEntries>& tasks, std::uint64_t walk);

  // How many tasks wait, and how many times task records and the
  // configuration were read (seams for tests).
  std::size_t waiting() const { return waiting_.size(); }
  std::uint64_t record_reads() const { return record_reads_; }
  std::uint64_t config_reads() const { return config_reads_; }

 private:
  // What was read of a waiting task, and from which records.
  struct Waiting {
    std::uint64_t exit_inode = 0, meta_inode = 0, pgid_inode = 0;
    bool readable = false;  // the records read as a delivery reads them
    std::optional<std::string> ring_session;
  };

  // The records of a task not seen before (or written afresh); nullopt
  // when a passing failure (no descriptors or memory left, say) kept them
  // from being read, so that they are read again next time.
  std::optional<Waiting> read_waiting(const task::TaskEntries& task) const;
  // Whether the configuration read last has a target for `session`.
  bool served(const std::optional<std::string>& session) const;
  // Whether `task` was read already, from the records it has now.
  bool known(const task::TaskEntries& task) const;

  // Reads the configuration again if its stamp changed (or a change was
  // seen by unchanged() and not read yet).
  void refresh_config();

  std::string tasks_dir_;
  std::string config_path_;
  files::ChangeWatch config_watch_;
  // A change of the configuration seen and not read yet.
  bool config_stale_ = true;
  std::optional<RingConfig> config_;
  // The sessions (and whether the tasks without one) that have a target
  // passing the checks, worked out once per read of the configuration.
  std::set<std::string> served_sessions_;
  bool serves_no_session_ = false;
  std::unordered_map<std::string, Waiting> waiting_;
  // The view's walk that the last choice was made from; none while a task
  // is left to read (a passing failure).
  std::optional<std::uint64_t> chosen_from_;
  std::vector<std::string> due_;
  std::uint64_t record_reads_ = 0;
  std::uint64_t config_reads_ = 0;
};

// Rings the platform once for an ended task, on a blocking thread: under an
// exclusive lock of <id>.ring-lock (a second delivery of the task gives up at
// once), unless <id>.ring-done exists, and when the task's ring session has a
// target; up to three attempts (the timing's two pauses between them), then
// "delivered\n" or "failed\n" into <id>.ring-done. Reports only through two
// warnings (target tandor_radu::ring, field "task_id"); everything else that
// goes wrong is silent and left to a later sweep.
void deliver_ring(const std::string& tasks_dir, const std::string& id,
                  const std::string& config_path, const task::Timing& timing);

// Runs one background job of the daemon (a ring delivery, a login refresh)
// on the blocking pool; a pool that has stopped because the daemon is
// ending is not worth a message.
boost::asio::awaitable<void> run_background_job(std::move_only_function<void()> job);

// The sweep's part: starts deliver_ring on the blocking pool, without
// waiting, for every id whose previous delivery job has ended (an id stays
// in the state's `rings_in_flight` while its job waits or runs), at most
// kRingDeliveries at once (the state's `ring_permits`, daemon/state.hpp).
// Answers how many were started. Call on the scheduler thread.
std::size_t start_ring_deliveries(const boost::asio::any_io_executor& executor,
                                  const std::shared_ptr<DaemonState>& state,
                                  const std::vector<std::string>& ids);

}  // namespace radu::daemon
