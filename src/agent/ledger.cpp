#include "agent/ledger.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/bind.hpp"
#include "agent/events.hpp"
#include "agent/lifetime.hpp"
#include "agent/policy.hpp"
#include "base/decode.hpp"
#include "base/files.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "rt/fd.hpp"

namespace radu::agent {

namespace {

std::string sessions_dir(const std::string& ledger_root) {
  if (ledger_root.empty()) return "sessions";
  if (ledger_root.ends_with('/')) return ledger_root + "sessions";
  return ledger_root + "/sessions";
}

// Creates `dir` and every missing parent with mode 0777 (less the umask).
Status create_dirs(const std::string& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(Error::last_os().context("creating " + prefix));
  }
  return {};
}

const json::Record<LedgerEntry>& entry_record() {
  static const auto record = json::Record<LedgerEntry>("struct Entry")
                                 .field("id", &LedgerEntry::id)
                                 .field("acp_session_id", &LedgerEntry::acp_session_id)
                                 .field("cwd", &LedgerEntry::cwd)
                                 .field("mode", &LedgerEntry::mode)
                                 .field("system", &LedgerEntry::system)
                                 .field("next_seq", &LedgerEntry::next_seq)
                                 .field("created_at", &LedgerEntry::created_at);
  return record;
}

Status write_entry(const std::string& dir, const std::string& id, const std::string& bytes) {
  const std::string target = dir + "/" + id + ".json";
  const std::string temporary = target + ".tmp";
  Status written = files::replace_through(temporary, target, bytes, 0600);
  // The directory is made when it is missing, not looked at before every
  // write.
  if (!written && written.error().is_os(ENOENT)) {
    TRY(create_dirs(dir));
    written = files::replace_through(temporary, target, bytes, 0600);
  }
  return written;
}

// The one thread that writes ledger files. Renaming a new file over an
// existing one makes the file system allocate the new file's blocks at once
// (ext4 measured here: about 0.5 ms per rewrite against 30 us for the rest),
// so the rewrites are taken off the scheduler thread: an append leaves a
// copy of the session's entry here and goes on, and the thread writes the
// newest entry of each session, one file at a time, pausing briefly after
// each write. Entries that arrive for a session meanwhile replace each
// other, so sessions that append without rest cost the process a few
// hundred rewrites a second in all, not one per batch, and a file lags its
// session by a few milliseconds for each session busy at the same time.
// One thread of its own rather than the blocking pool: it keeps each
// session's writes in order without further bookkeeping, and an append
// (under a session lock, where nothing is awaited) only hands over a copy.
// Never destroyed: its thread may be inside a write when the process ends.
class LedgerFiles {
 public:
  // The least time from the end of one write to the start of the next.
  static constexpr std::chrono::milliseconds kWriteGap{2};

  static LedgerFiles& instance() {
    static LedgerFiles* files = new LedgerFiles();
    return *files;
  }

  // Queues the entry of `session` (its fields, `acp_session_id` and
  // `next_seq`) for "<root>/sessions/<id>.json", replacing an entry of the
  // same session that is not being written yet. The entry is filled in
  // place: a busy session's copies reuse the memory of the one they replace.
  void submit(const std::string& root, const Session& session, const std::string& acp_session_id,
              std::uint64_t next_seq) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      try {
        std::thread(&LedgerFiles::run, this).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread to be had: this entry is written here and now.
        Pending now;
        fill(now, root, session, acp_session_id, next_seq);
        write_logged(now);
        return;
      }
    }
    auto [it, inserted] = pending_.try_emplace(session.id);
    fill(it->second, root, session, acp_session_id, next_seq);
    if (inserted) {
      order_.push_back(it->first);
      wake_.notify_one();
    }
  }

  // Waits until every entry queued before the call is written.
  void flush() {
    std::unique_lock lock(mutex_);
    ++flushing_;
    wake_.notify_one();  // no pause between writes while someone waits
    idle_.wait(lock, [&] { return pending_.empty() && !writing_; });
    --flushing_;
  }

  // Drops the queued entry of `id`, waits for a write of it in progress,
  // then deletes `path`; nothing of `id` can be written after that.
  Status remove(const std::string& id, const std::string& path) {
    std::unique_lock lock(mutex_);
    pending_.erase(id);
    idle_.wait(lock, [&] { return writing_ != id; });
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
    return {};
  }

 private:
  struct Pending {
    std::string root;
    LedgerEntry entry;
  };

  static void fill(Pending& pending, const std::string& root, const Session& session,
                   const std::string& acp_session_id, std::uint64_t next_seq) {
    pending.root = root;
    LedgerEntry& entry = pending.entry;
    entry.id = session.id;
    entry.acp_session_id = acp_session_id;
    entry.cwd = session.cwd;
    entry.mode = session.permission_mode;
    entry.system = session.system;
    entry.next_seq = next_seq;
    entry.created_at = session.created_at;
  }

  static void write_logged(const Pending& job) {
    const LedgerEntry& entry = job.entry;
    auto written = write_entry(sessions_dir(job.root), entry.id, encode_ledger_entry(entry));
    if (!written)
      log::warn(log::target::agent_ledger,
                "could not write the session ledger: " + written.error().render(),
                {{"session", entry.id}});
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !order_.empty(); });
      std::string id = std::move(order_.front());
      order_.pop_front();
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;  // removed meanwhile
      Pending job = std::move(it->second);
      pending_.erase(it);
      writing_ = id;
      lock.unlock();
      write_logged(job);
      lock.lock();
      writing_.reset();
      idle_.notify_all();
      // A pause before the next write bounds the disk work of a session
      // that appends without rest (each rewrite costs the file system far
      // more than the append did); its batches meanwhile replace each other.
      wake_.wait_for(lock, kWriteGap, [&] { return flushing_ > 0; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;                      // the thread waits for entries
  std::condition_variable idle_;                      // flush and remove wait for the thread
  std::unordered_map<std::string, Pending> pending_;  // by session id
  std::deque<std::string> order_;                     // ids of pending_, oldest first
  std::optional<std::string> writing_;                // the id being written
  bool started_ = false;
  int flushing_ = 0;  // callers of flush() waiting
};

}  // namespace

bool valid_ledger_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ledger_path(const std::string& ledger_root, const std::string& id) {
  return sessions_dir(ledger_root) + "/" + id + ".json";
}

std::string encode_ledger_entry(const LedgerEntry& entry) {
  nlohmann::ordered_json object;
  object["id"] = entry.id;
  object["acp_session_id"] = entry.acp_session_id;
  object["cwd"] = utf8::lossy(entry.cwd);
  object["mode"] = entry.mode;
  object["system"] = entry.system;
  object["next_seq"] = entry.next_seq;
  object["created_at"] = entry.created_at;
  return json::dump(object);
}

Result<LedgerEntry> decode_ledger_entry(std::string_view bytes) {
  return entry_record().read_text(bytes);
}

void write_ledger(Session& session) {
  // The caller holds the session lock; the agent session id has a mutex of
  // its own, taken inside it.
  const std::string acp_session_id = session.agent_session_id();
  if (acp_session_id.empty() || !session.ledger_root) return;
  if (!valid_ledger_id(session.id)) return;
  LedgerFiles::instance().submit(*session.ledger_root, session, acp_session_id,
                                 session.state.next_seq);
}

void flush_ledger() { LedgerFiles::instance().flush(); }

void delete_ledger(const SessionManager& manager, const std::string& id) {
  const auto& root = manager.config().ledger_root;
  if (!root || !valid_ledger_id(id)) return;
  auto removed = LedgerFiles::instance().remove(id, ledger_path(*root, id));
  if (!removed)
    log::warn(log::target::agent_ledger,
              "could not delete the session ledger: " + removed.error().render(),
              {{"session", id}});
}

namespace {

// Test builds hold the read of a ledger file while the sessions directory
// holds a file of the name in TANDOR_RADU_TEST_LEDGER_HOLD_FILE, after
// creating "<name>.held" beside it, so that tests of the binary can see what
// the process does while a read is under way.
void hold_read_for_tests([[maybe_unused]] const std::string& dir) {
#ifdef RADU_TEST_HOOKS
  const char* name = std::getenv("TANDOR_RADU_TEST_LEDGER_HOLD_FILE");
  if (name == nullptr || *name == '\0') return;
  const std::string hold = dir + "/" + name;
  if (::access(hold.c_str(), F_OK) != 0) return;
  const int marker = ::open((hold + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker >= 0) ::close(marker);
  while (::access(hold.c_str(), F_OK) == 0) ::usleep(10'000);
#endif
}

// What reading a ledger file gave: its entry, or nothing with the warning to
// log (none for a missing file).
struct LedgerRead {
  std::optional<LedgerEntry> entry;
  std::string warning;
};

// Reads and decodes the ledger file at `path` in the sessions directory
// `dir`; on the blocking pool. Opened without blocking and refused unless
// regular (a FIFO planted at the name must not hold a thread), and refused
// without reading it beyond kMaxLedgerBytes, which no entry comes near.
LedgerRead read_ledger(const std::string& dir, const std::string& path) {
  hold_read_for_tests(dir);
  auto bytes = files::read_record(path, kMaxLedgerBytes);
  if (!bytes) {
    if (bytes.error().is_os(ENOENT)) return {};
    return {std::nullopt,
            "could not read the session ledger " + path + ": " + bytes.error().render()};
  }
  auto entry = decode_ledger_entry(*bytes);
  if (!entry)
    return {std::nullopt,
            "the session ledger " + path + " is corrupt; ignored: " + entry.error().render()};
  return {std::move(*entry), {}};
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<Session>> restore_sessions(
    boost::asio::any_io_executor executor, SessionManager& manager_ref, std::string id) {
  // Held across the waits below.
  std::shared_ptr<SessionManager> shared = manager_ref.shared_from_this();
  SessionManager& manager = *shared;
  const AgentConfig& config = manager.config();
  // The id is checked before anything touches the file system: no path is
  // ever built from an id with a slash or a dot in it.
  if (!config.ledger_root || !valid_ledger_id(id)) co_return nullptr;
  const std::string root = *config.ledger_root;
  const std::string path = ledger_path(root, id);

  // Read and decoded on the blocking pool: the scheduler thread serves other
  // requests meanwhile, whatever lies at the path.
  auto read_job = [dir = sessions_dir(root), path] { return read_ledger(dir, path); };
  LedgerRead read = co_await rt::run_blocking(std::move(read_job));
  if (!read.entry) {
    if (!read.warning.empty()) log::warn(log::target::agent_ledger, read.warning);
    co_return nullptr;
  }
  LedgerEntry entry = std::move(*read.entry);
  if (entry.id != id) {
    log::warn(log::target::agent_ledger,
              "the session ledger " + path + " names another session; ignored");
    co_return nullptr;
  }

  auto cwd = check_cwd(config.dirs, entry.cwd);
  if (!cwd) {
    log::warn(log::target::agent, "the ledgered session is not restored: " + cwd.error().render(),
              {{"session", id}});
    co_return nullptr;
  }
  // A mode this process refuses (bypass without --allow-bypass) comes back
  // as the default one.
  auto mode = check_permission_mode(entry.mode, config.allow_bypass);
  std::string permission_mode = mode ? std::move(*mode) : std::string("default");

  auto token = check_caps(shared);
  if (!token) {
    log::warn(log::target::agent, "the ledgered session is not restored: " + token.error().message,
              {{"session", id}});
    co_return nullptr;
  }

  auto adapter = spawn_adapter(executor, config, *cwd);
  if (!adapter) {
    log::warn(log::target::agent,
              "could not start the adapter to restore a session: " + adapter.error().render(),
              {{"session", id}});
    co_return nullptr;
  }

  auto session = std::make_shared<Session>(SessionInit{.id = id,
                                                       .cwd = *cwd,
                                                       .system = entry.system,
                                                       .created_at = entry.created_at,
                                                       .ledger_root = config.ledger_root,
                                                       .permission_mode = permission_mode,
                                                       .retained_events = config.retained_events});
  session->acp = std::make_shared<AcpConnection>(std::move(adapter->writer));
  const std::uint64_t next_seq = entry.next_seq == 0 ? 1 : entry.next_seq;
  {
    std::lock_guard guard(session->lock);
    session->state.next_seq = next_seq;
  }
  session->newest_cursor.set(next_seq - 1);

  // Another lookup may have restored the session while this one read the
  // file; nothing from here on waits, so none runs between this check and
  // the insert.
  if (std::shared_ptr<Session> existing = manager.find_session(id)) {
    start_adapter_tasks(session, std::move(adapter->child), std::move(adapter->output));
    end_session(*session, std::nullopt);
    co_return existing;
  }
  start_adapter_tasks(session, std::move(adapter->child), std::move(adapter->output));
  {
    std::lock_guard guard(session->lock);
    append_events(*session, session->state, {preparing_event("launching")});
  }
  manager.insert_session(session);

  spawn_idle_watcher(executor, shared, session);
  launch_settings(executor, config, session, session->cwd, entry.acp_session_id,
                  /*explicit_resume=*/false, session->system);
  co_return session;
}

void install_ledger() { set_ledger_writer(&write_ledger); }

RestoreHook ledger_restore_hook(boost::asio::any_io_executor executor) {
  return [executor = std::move(executor)](SessionManager& manager, std::string id) {
    return restore_sessions(executor, manager, std::move(id));
  };
}

}  // namespace radu::agent
