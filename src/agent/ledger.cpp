#include "agent/ledger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session/event_log.hpp"
#include "agent/session/events.hpp"
#include "base/decode.hpp"
#include "base/files.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"

namespace radu::agent {

namespace {

// "<root>/sessions" (or "sessions" for an empty root), and with an id,
// "/<id>.json" after it, appended to `out`.
void append_sessions_dir(std::string& out, const std::string& root) {
  out += root;
  if (!root.empty() && !root.ends_with('/')) out += '/';
  out += "sessions";
}

void append_ledger_path(std::string& out, const std::string& root, const std::string& id) {
  append_sessions_dir(out, root);
  out += '/';
  out += id;
  out += ".json";
}

// What a file holds as read: the entry's seven keys and the reservation
// that the version before kept beside next_seq (0 when absent).
struct StoredEntry {
  std::string id;
  std::string acp_session_id;
  std::string cwd;
  std::string mode;
  std::string system;
  std::uint64_t next_seq = 1;
  std::string created_at;
  std::uint64_t reserved_seq = 0;
};

const json::Record<StoredEntry>& entry_record() {
  static const auto record = json::Record<StoredEntry>("struct Entry")
                                 .field("id", &StoredEntry::id)
                                 .field("acp_session_id", &StoredEntry::acp_session_id)
                                 .field("cwd", &StoredEntry::cwd)
                                 .field("mode", &StoredEntry::mode)
                                 .field("system", &StoredEntry::system)
                                 .field("next_seq", &StoredEntry::next_seq)
                                 .field("created_at", &StoredEntry::created_at)
                                 .field_or_default("reserved_seq", &StoredEntry::reserved_seq);
  return record;
}

// Writes `bytes` as "<dir>/<id>.json": written whole as "<id>.json.tmp"
// (mode 0600, not flushed) and renamed over the name, so the file is never
// seen half made and a write cut short (a crash, a full disk) leaves the
// last entry in place. The temporary is opened with O_TRUNC and O_NOFOLLOW:
// one that a failed write left behind is overwritten, never in the way.
Status write_entry(const std::string& dir, const std::string& id, const std::string& bytes) {
  const std::string target = dir + "/" + id + ".json";
  const std::string temporary = target + ".tmp";
  Status written = files::replace_through(temporary, target, bytes, 0600);
  // The directory is made when it is missing, not looked at before every
  // write.
  if (!written && written.error().is_os(ENOENT)) {
    std::string level;
    if (Status made = files::create_dirs(dir, &level); !made)
      return fail(std::move(made.error()).context("creating " + level));
    written = files::replace_through(temporary, target, bytes, 0600);
  }
  return written;
}

bool write_logged(const std::string& root, const LedgerEntry& entry) {
  auto written = write_entry(ledger_sessions_dir(root), entry.id, encode_ledger_entry(entry));
  if (!written)
    log::warn(log::target::agent_ledger,
              "could not write the session ledger: " + written.error().render(),
              {{"session", entry.id}});
  return static_cast<bool>(written);
}

// The one thread that writes ledger files. File writes may block (a rename
// waits for the file system's journal for milliseconds now and then), so
// the rewrites are taken off the scheduler thread: an append leaves a copy
// of the session's entry here and goes on, and the thread writes the newest
// entry of each session, one file at a time. Entries that arrive for a
// session while a write is under way replace each other, so a session that
// appends without rest costs one rewrite per write's time, not one per
// batch. One thread of its own rather than the blocking pool: it keeps each
// file's writes in order without further bookkeeping, and an append (under
// a session lock, where nothing is awaited) only hands over a copy.
//
// A session's batches become readable only once a file covering them is in
// place: after each write the thread makes readable what the written entry
// covers. So readers wait for the thread, never appenders. An entry of a
// session that some event stream follows goes before the others and ends
// the pause after a write, so its readers wait about one write; the others
// wait for a pause of kWriteGap after each write, which bounds the disk work
// of sessions nobody follows.
//
// Files are known by their path, so sessions of the same id under two
// roots (a test's, a benchmark's) keep files of their own.
//
// Never destroyed: its thread may be inside a write when the process ends.
class LedgerFiles {
 public:
  // The least time from the end of one write to the start of the next,
  // unless a followed session's entry, a flush or a restore waits.
  static constexpr std::chrono::milliseconds kWriteGap{2};

  static LedgerFiles& instance() {
    static LedgerFiles* files = new LedgerFiles();
    return *files;
  }

  // After a batch of `session` (its lock held), whose agent session id is
  // `acp_session_id` (empty while unknown): queues its entry for the file
  // at "<root>/sessions/<id>.json", replacing an entry of the same file that
  // is not being written yet (filled in place: a busy session's copies reuse
  // the memory of the one they replace), and answers true: the batch is
  // readable once that entry is written. A session without a file gets one
  // once its agent session id is known, unless it has ended; until then the
  // answer is false and nothing is written.
  bool after_batch(const std::string& root, Session& session, const std::string& acp_session_id,
                   bool ended) {
    std::unique_lock lock(mutex_);
    // Found without making a string per batch: the path is built in a
    // text kept for it.
    path_scratch_.clear();
    append_ledger_path(path_scratch_, root, session.id);
    const std::string& path = path_scratch_;
    auto it = tracks_.find(path);
    if (it == tracks_.end()) {
      if (acp_session_id.empty() || ended) return false;
      it = tracks_.try_emplace(path).first;
      it->second.root = root;
    }
    Track& track = it->second;
    if (track.owner != &session || track.session.expired()) {
      track.owner = &session;
      track.session = session.weak_from_this();
    }
    fill(track.entry, session, acp_session_id, session.state.events.next_seq());
    const bool followed = session.newest_cursor.receiver_count() > 0;
    if (!start_thread()) {
      // No thread to be had: the entry is written here and now, before the
      // batch can be read.
      write_logged(track.root, track.entry);
      return false;
    }
    enqueue(it->first, track, followed);
    return true;
  }

  // For a session about to be restored from `ledgered`: see
  // claim_restored_ledger.
  bool claim(const std::string& root, const LedgerEntry& ledgered) {
    std::unique_lock lock(mutex_);
    const std::string path = ledger_path(root, ledgered.id);
    auto [it, inserted] = tracks_.try_emplace(path);
    if (!inserted) return true;  // kept by a session of this process
    Track& track = it->second;
    track.root = root;
    track.entry = ledgered;
    if (start_thread()) {
      enqueue(it->first, track, true);
      ++restoring_;
      idle_.wait(lock, [&] {
        auto found = tracks_.find(path);
        return found == tracks_.end() || (!found->second.queued && writing_ != path);
      });
      --restoring_;
    } else {
      track.last_write_ok = write_logged(root, ledgered);
    }
    auto found = tracks_.find(path);
    if (found == tracks_.end()) return false;
    // A file this process could not write is not its own: a later restore
    // tries again.
    if (!found->second.last_write_ok && found->second.owner == nullptr) {
      if (found->second.queued) --queued_;
      tracks_.erase(found);
      return false;
    }
    return true;
  }

  // Waits until every entry queued before the call is written and its
  // batches are readable.
  void flush() {
    std::unique_lock lock(mutex_);
    ++flushing_;
    wake_.notify_one();  // no pause between writes while someone waits
    idle_.wait(lock, [&] { return queued_ == 0 && !writing_; });
    --flushing_;
  }

  // Drops the queued entry of the file at `path`, waits for a write of it
  // in progress, then deletes the file; nothing is written there after that
  // unless a live session of that id appends again. The batches the
  // session still held back become readable once the file is gone.
  Status remove(const std::string& path) {
    std::unique_lock lock(mutex_);
    std::weak_ptr<Session> released;
    if (auto it = tracks_.find(path); it != tracks_.end()) {
      if (it->second.queued) --queued_;
      released = std::move(it->second.session);
      tracks_.erase(it);
    }
    idle_.wait(lock, [&] { return writing_ != path; });
    Status removed;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) removed = fail(Error::last_os());
    lock.unlock();
    if (std::shared_ptr<Session> session = released.lock())
      make_events_readable(*session, std::numeric_limits<std::uint64_t>::max());
    return removed;
  }

 private:
  // What the ledger knows of one file.
  struct Track {
    std::string root;
    LedgerEntry entry;    // the newest entry
    bool queued = false;  // `entry` waits for the thread
    bool urgent = false;  // ... and goes before the others
    bool last_write_ok = false;
    // The session whose batches the entry covers, and its address to tell
    // when another session takes the file over; none for a file restored
    // whose session has not appended yet.
    const Session* owner = nullptr;
    std::weak_ptr<Session> session;
  };

  // The session's fields into `entry`; with no agent session id (a
  // restored session before its agent session is loaded) only next_seq
  // changes.
  static void fill(LedgerEntry& entry, const Session& session, const std::string& acp_session_id,
                   std::uint64_t next_seq) {
    entry.next_seq = next_seq;
    if (acp_session_id.empty()) return;
    entry.id = session.id;
    entry.acp_session_id = acp_session_id;
    entry.cwd = session.cwd;
    entry.mode = session.permission_mode;
    entry.system = session.system;
    entry.created_at = session.created_at;
  }

  // Queues `track`'s entry (again), ahead of the others when `urgent`. The
  // thread is woken only when that changes what it has to do: a busy
  // session's entries replace each other without a wake-up each.
  void enqueue(const std::string& path, Track& track, bool urgent) {
    bool changed = false;
    if (!track.queued) {
      track.queued = true;
      ++queued_;
      order_.push_back(path);
      changed = true;
    }
    if (urgent && !track.urgent) {
      track.urgent = true;
      urgent_.push_back(path);
      changed = true;
    }
    if (changed) wake_.notify_one();
  }

  // Starts the thread on first use; false when no thread is to be had (a
  // later call tries again).
  bool start_thread() {
    if (started_) return true;
    try {
      std::thread(&LedgerFiles::run, this).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
    return started_;
  }

  // The path whose entry is written next (urgent ones first); nullopt when
  // nothing is queued. Paths whose entry was taken or removed meanwhile are
  // skipped.
  std::optional<std::string> next_queued() {
    while (!urgent_.empty()) {
      std::string path = std::move(urgent_.front());
      urgent_.pop_front();
      auto it = tracks_.find(path);
      if (it != tracks_.end() && it->second.urgent && it->second.queued) return path;
    }
    while (!order_.empty()) {
      std::string path = std::move(order_.front());
      order_.pop_front();
      auto it = tracks_.find(path);
      if (it != tracks_.end() && it->second.queued) return path;
    }
    return std::nullopt;
  }

  // Whether an urgent entry waits (paths no longer urgent are dropped from
  // the front).
  bool urgent_waiting() {
    while (!urgent_.empty()) {
      auto it = tracks_.find(urgent_.front());
      if (it != tracks_.end() && it->second.urgent && it->second.queued) return true;
      urgent_.pop_front();
    }
    return false;
  }

  // Writes the next queued entry and makes the batches it covers readable,
  // the lock released meanwhile. False when nothing was queued.
  bool write_next(std::unique_lock<std::mutex>& lock) {
    std::optional<std::string> path = next_queued();
    if (!path) return false;
    Track& track = tracks_.at(*path);
    track.queued = false;
    track.urgent = false;
    --queued_;
    const std::string root = track.root;
    const LedgerEntry entry = track.entry;
    const std::weak_ptr<Session> covered = track.session;
    writing_ = *path;
    lock.unlock();
    const bool written = write_logged(root, entry);
    // A failed write (logged) lets the batches through as well: holding the
    // session's readers until the file system takes a write again would
    // stop the session for them, perhaps for good.
    if (std::shared_ptr<Session> session = covered.lock())
      make_events_readable(*session, entry.next_seq);
    lock.lock();
    if (auto it = tracks_.find(*path); it != tracks_.end()) it->second.last_write_ok = written;
    writing_.reset();
    idle_.notify_all();
    return true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return queued_ > 0; });
      if (!write_next(lock)) continue;
      // A pause before the next write bounds the disk work of sessions that
      // append without rest (each rewrite costs the file system far more
      // than the append did); their batches meanwhile replace each other.
      // An entry that a reader or a restore waits for, or a flush, ends it.
      wake_.wait_for(lock, kWriteGap,
                     [&] { return flushing_ > 0 || restoring_ > 0 || urgent_waiting(); });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;                   // the thread waits for entries
  std::condition_variable idle_;                   // waiters for a write's end
  std::unordered_map<std::string, Track> tracks_;  // by the file's path
  std::deque<std::string> order_;                  // paths with a queued entry, oldest first
  std::deque<std::string> urgent_;                 // paths whose entry a reader waits for
  std::size_t queued_ = 0;                         // tracks with `queued` set
  std::optional<std::string> writing_;             // the path being written
  std::string path_scratch_;                       // after_batch's path, under mutex_
  bool started_ = false;
  int flushing_ = 0;   // callers of flush() waiting
  int restoring_ = 0;  // callers of claim() waiting
};

}  // namespace

std::string ledger_sessions_dir(const std::string& ledger_root) {
  std::string dir;
  append_sessions_dir(dir, ledger_root);
  return dir;
}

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
  std::string path;
  append_ledger_path(path, ledger_root, id);
  return path;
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
  auto stored = entry_record().read_text(bytes);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return LedgerEntry{.id = std::move(stored->id),
                     .acp_session_id = std::move(stored->acp_session_id),
                     .cwd = std::move(stored->cwd),
                     .mode = std::move(stored->mode),
                     .system = std::move(stored->system),
                     .next_seq = std::max(stored->next_seq, stored->reserved_seq),
                     .created_at = std::move(stored->created_at)};
}

std::uint64_t restored_next_seq(const LedgerEntry& entry) {
  return std::max(entry.next_seq, std::uint64_t{1});
}

bool write_ledger(Session& session) {
  // The caller holds the session lock; the agent session id has a mutex of
  // its own, taken inside it.
  if (!session.ledger_root || !valid_ledger_id(session.id)) return false;
  return LedgerFiles::instance().after_batch(
      *session.ledger_root, session, session.agent_session_id(), session.state.events.ended());
}

bool claim_restored_ledger(const std::string& root, const LedgerEntry& ledgered) {
  return LedgerFiles::instance().claim(root, ledgered);
}

void flush_ledger() { LedgerFiles::instance().flush(); }

void close_ledger() { LedgerFiles::instance().flush(); }

void delete_ledger(const SessionManager& manager, const std::string& id) {
  const auto& root = manager.config().ledger_root;
  if (!root || !valid_ledger_id(id)) return;
  auto removed = LedgerFiles::instance().remove(ledger_path(*root, id));
  if (!removed)
    log::warn(log::target::agent_ledger,
              "could not delete the session ledger: " + removed.error().render(),
              {{"session", id}});
}

}  // namespace radu::agent
