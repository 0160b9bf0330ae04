#include "agent/ledger.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

#include "agent/event_log.hpp"
#include "agent/events.hpp"
#include "base/decode.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"

namespace radu::agent {

namespace {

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
                                 .field("created_at", &LedgerEntry::created_at)
                                 .field_or_default("reserved_seq", &LedgerEntry::reserved_seq);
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

// a + b, or the largest value where that would wrap.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whether a reservation `reserved` leaves less than half a reservation
// above `next_seq` (none at all when it lies at or below it).
bool reservation_low(std::uint64_t reserved, std::uint64_t next_seq) {
  return reserved < next_seq || reserved - next_seq < kLedgerReservation / 2;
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
//
// Because a file lags its session, the sequence number it records cannot be
// where a restore numbers on: the events after it may have been read. Each
// file therefore carries a reservation, and the thread keeps what is in
// place ahead of the sessions: an entry whose reservation ran low is written
// before the others and without the pause, and an append that got beyond
// every reservation in place waits for the next one (see
// LedgerFiles::after_batch). Reservations only grow: every write of a
// session carries the newest one.
//
// Never destroyed: its thread may be inside a write when the process ends.
class LedgerFiles {
 public:
  // The least time from the end of one write to the start of the next,
  // unless a reservation or a flush waits.
  static constexpr std::chrono::milliseconds kWriteGap{2};

  static LedgerFiles& instance() {
    static LedgerFiles* files = new LedgerFiles();
    return *files;
  }

  // After a batch of `session` whose next sequence number is now
  // `next_seq`: with `acp_session_id` (the session live and its agent
  // session id known) its entry is queued for "<root>/sessions/<id>.json",
  // replacing an entry of the same session that is not being written yet
  // (filled in place: a busy session's copies reuse the memory of the one
  // they replace); without one only the reservation of a session that has a
  // file is looked after. Returns once no file of the session that is in
  // place or being written reserves at or below the batch's events.
  void after_batch(const std::string& root, const Session& session,
                   const std::string& acp_session_id, std::uint64_t next_seq) {
    std::unique_lock lock(mutex_);
    auto it = find_track(root, session.id);
    if (it == tracks_.end()) {
      // No file of this session from this process, none restored: there is
      // nothing to keep ahead until the first entry is written.
      if (acp_session_id.empty()) return;
      it = tracks_.try_emplace(session.id).first;
      it->second.root = root;
    }
    Track& track = it->second;
    track.handed = std::max(track.handed, next_seq);
    bool urgent = false;
    if (!acp_session_id.empty()) fill(track, session, acp_session_id, next_seq);
    if (reservation_low(track.entry.reserved_seq, next_seq)) {
      track.entry.reserved_seq = add_saturating(next_seq, kLedgerReservation);
      urgent = true;
    }
    if (!acp_session_id.empty() || urgent) enqueue(lock, it->first, track, urgent);
    wait_covered(lock, session.id, next_seq);
  }

  // For a session about to be restored from `ledgered`, whose first event
  // will take the sequence number `next_seq` − 1: puts a reservation at or
  // above `next_seq` in place (in the calling thread's time: the restore
  // waits for it on the blocking pool). False when that write failed (the
  // thread logged why).
  bool reserve_for_restore(const std::string& root, const LedgerEntry& ledgered,
                           std::uint64_t next_seq) {
    std::unique_lock lock(mutex_);
    auto it = find_track(root, ledgered.id);
    const bool inserted = it == tracks_.end();
    if (inserted) it = tracks_.try_emplace(ledgered.id).first;
    Track& track = it->second;
    if (inserted) {
      // The file in place is the one just read; this process owns it now.
      track.root = root;
      track.entry = ledgered;
      track.on_disk = restored_next_seq(ledgered);
      track.handed = *track.on_disk;
    }
    if (reservation_low(track.entry.reserved_seq, next_seq)) {
      track.entry.reserved_seq = add_saturating(next_seq, kLedgerReservation);
      enqueue(lock, it->first, track, true);
    }
    return wait_covered(lock, ledgered.id, next_seq);
  }

  // For a process that ends: no event is handed out after this, so each
  // file's reservation comes down to what was handed out, and the next
  // process numbers on right after the last event instead of above a gap
  // (an append that still comes reserves again and waits, as any other).
  // Then flushes.
  void close() {
    {
      std::unique_lock lock(mutex_);
      for (auto& [id, track] : tracks_) {
        const std::uint64_t handed = std::max(track.entry.next_seq, track.handed);
        if (!track.on_disk || track.entry.reserved_seq <= handed) continue;
        track.entry.reserved_seq = handed;
        enqueue(lock, id, track, false);
      }
    }
    flush();
  }

  // Waits until every entry queued before the call is written.
  void flush() {
    std::unique_lock lock(mutex_);
    ++flushing_;
    wake_.notify_one();  // no pause between writes while someone waits
    idle_.wait(lock, [&] { return queued_ == 0 && !writing_; });
    --flushing_;
  }

  // Drops the queued entry of `id` under `root`, waits for a write of it in
  // progress, then deletes `path`; nothing of `id` is written after that
  // unless a live session of that id appends again.
  Status remove(const std::string& root, const std::string& id, const std::string& path) {
    std::unique_lock lock(mutex_);
    if (auto it = find_track(root, id); it != tracks_.end()) {
      if (it->second.queued) --queued_;
      tracks_.erase(it);
    }
    idle_.wait(lock, [&] { return writing_ != id; });
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
    return {};
  }

 private:
  // What the ledger knows of one session's file.
  struct Track {
    std::string root;
    LedgerEntry entry;    // the newest entry; its reservation the newest one
    bool queued = false;  // `entry` waits for the thread
    bool urgent = false;  // ... and goes before the others
    // The restore point (restored_next_seq) of the file in place, as this
    // process last put it or found it; none while it has put none.
    std::optional<std::uint64_t> on_disk;
    std::uint64_t failed_reserved = 0;  // the reservation of the newest failed write
    // The highest next sequence number this process handed out or found.
    std::uint64_t handed = 0;
  };

  // The track of `id` under `root`; end() when there is none. A track of the
  // same id under another root (a test's, or a benchmark's, earlier ledger)
  // is forgotten: its file is not this one.
  std::unordered_map<std::string, Track>::iterator find_track(const std::string& root,
                                                              const std::string& id) {
    auto it = tracks_.find(id);
    if (it == tracks_.end() || it->second.root == root) return it;
    if (it->second.queued) --queued_;
    tracks_.erase(it);
    return tracks_.end();
  }

  static void fill(Track& track, const Session& session, const std::string& acp_session_id,
                   std::uint64_t next_seq) {
    LedgerEntry& entry = track.entry;
    entry.id = session.id;
    entry.acp_session_id = acp_session_id;
    entry.cwd = session.cwd;
    entry.mode = session.permission_mode;
    entry.system = session.system;
    entry.next_seq = next_seq;
    entry.created_at = session.created_at;
  }

  // Whether every file of `track` that is in place or being written
  // reserves at or above `next_seq`, or the write that was to do so failed.
  bool covered(const std::string& id, const Track& track, std::uint64_t next_seq) const {
    if (track.failed_reserved >= next_seq) return true;
    const bool in_place = !track.on_disk || *track.on_disk >= next_seq;
    const bool in_flight = writing_ != id || writing_reserved_ >= next_seq;
    return in_place && in_flight;
  }

  // Waits until covered() holds (or `id` was removed meanwhile); false when
  // it holds only through a failed write.
  bool wait_covered(std::unique_lock<std::mutex>& lock, const std::string& id,
                    std::uint64_t next_seq) {
    auto done = [&] {
      auto it = tracks_.find(id);
      return it == tracks_.end() || covered(id, it->second, next_seq);
    };
    if (!done()) {
      // The entry that covers the batch goes first.
      Track& track = tracks_.at(id);
      if (track.queued && !track.urgent) {
        track.urgent = true;
        urgent_.push_back(id);
        wake_.notify_one();
      }
    }
    while (!done()) {
      // Without a thread the caller writes; otherwise, or while another
      // caller writes, it waits for the end of a write.
      if (!started_ && write_next(lock)) continue;
      if (!started_ && !writing_) break;  // nothing left that could cover it
      idle_.wait(lock);
    }
    auto it = tracks_.find(id);
    return it == tracks_.end() || !it->second.on_disk || *it->second.on_disk >= next_seq;
  }

  // Queues `track`'s entry (again), ahead of the others when `urgent`. The
  // thread is woken only when that changes what it has to do: a busy
  // session's entries replace each other without a wake-up each.
  void enqueue(std::unique_lock<std::mutex>& lock, const std::string& id, Track& track,
               bool urgent) {
    bool changed = false;
    if (!track.queued) {
      track.queued = true;
      ++queued_;
      order_.push_back(id);
      changed = true;
    }
    if (urgent && !track.urgent) {
      track.urgent = true;
      urgent_.push_back(id);
      changed = true;
    }
    if (!start_thread()) {
      // No thread to be had: the entries are written here and now.
      while (write_next(lock)) {
      }
      return;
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

  // The id whose entry is written next (urgent ones first); nullopt when
  // nothing is queued. Ids whose entry was taken or removed meanwhile are
  // skipped.
  std::optional<std::string> next_queued() {
    while (!urgent_.empty()) {
      std::string id = std::move(urgent_.front());
      urgent_.pop_front();
      auto it = tracks_.find(id);
      if (it != tracks_.end() && it->second.urgent && it->second.queued) return id;
    }
    while (!order_.empty()) {
      std::string id = std::move(order_.front());
      order_.pop_front();
      auto it = tracks_.find(id);
      if (it != tracks_.end() && it->second.queued) return id;
    }
    return std::nullopt;
  }

  // Whether an urgent entry waits (ids no longer urgent are dropped from the
  // front).
  bool urgent_waiting() {
    while (!urgent_.empty()) {
      auto it = tracks_.find(urgent_.front());
      if (it != tracks_.end() && it->second.urgent && it->second.queued) return true;
      urgent_.pop_front();
    }
    return false;
  }

  // Writes the next queued entry, the lock released meanwhile. False when
  // nothing was queued.
  bool write_next(std::unique_lock<std::mutex>& lock) {
    std::optional<std::string> id = next_queued();
    if (!id) return false;
    Track& track = tracks_.at(*id);
    track.queued = false;
    track.urgent = false;
    --queued_;
    const std::string root = track.root;
    const LedgerEntry entry = track.entry;
    writing_ = *id;
    writing_reserved_ = entry.reserved_seq;
    lock.unlock();
    const bool written = write_logged(root, entry);
    lock.lock();
    if (auto it = tracks_.find(*id); it != tracks_.end() && it->second.root == root) {
      Track& after = it->second;
      // The file in place is the one just written: one thread writes, each
      // time the newest entry.
      if (written) after.on_disk = restored_next_seq(entry);
      else after.failed_reserved = std::max(after.failed_reserved, entry.reserved_seq);
    }
    writing_.reset();
    idle_.notify_all();
    return true;
  }

  static bool write_logged(const std::string& root, const LedgerEntry& entry) {
    auto written = write_entry(ledger_sessions_dir(root), entry.id, encode_ledger_entry(entry));
    if (!written)
      log::warn(log::target::agent_ledger,
                "could not write the session ledger: " + written.error().render(),
                {{"session", entry.id}});
    return static_cast<bool>(written);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return queued_ > 0; });
      if (!write_next(lock)) continue;
      // A pause before the next write bounds the disk work of a session
      // that appends without rest (each rewrite costs the file system far
      // more than the append did); its batches meanwhile replace each other.
      // A reservation running low or a flush ends the pause.
      wake_.wait_for(lock, kWriteGap, [&] { return flushing_ > 0 || urgent_waiting(); });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;                   // the thread waits for entries
  std::condition_variable idle_;                   // waiters for a write's end
  std::unordered_map<std::string, Track> tracks_;  // by session id
  std::deque<std::string> order_;                  // ids with a queued entry, oldest first
  std::deque<std::string> urgent_;                 // ids whose reservation runs low
  std::size_t queued_ = 0;                         // tracks with `queued` set
  std::optional<std::string> writing_;             // the id being written
  std::uint64_t writing_reserved_ = 0;             // the reservation being written
  bool started_ = false;
  int flushing_ = 0;  // callers of flush() waiting
};

}  // namespace

std::string ledger_sessions_dir(const std::string& ledger_root) {
  if (ledger_root.empty()) return "sessions";
  if (ledger_root.ends_with('/')) return ledger_root + "sessions";
  return ledger_root + "/sessions";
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
  return ledger_sessions_dir(ledger_root) + "/" + id + ".json";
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
  object["reserved_seq"] = entry.reserved_seq;
  return json::dump(object);
}

Result<LedgerEntry> decode_ledger_entry(std::string_view bytes) {
  return entry_record().read_text(bytes);
}

std::uint64_t restored_next_seq(const LedgerEntry& entry) {
  return std::max({entry.next_seq, entry.reserved_seq, std::uint64_t{1}});
}

void write_ledger(Session& session) {
  // The caller holds the session lock; the agent session id has a mutex of
  // its own, taken inside it.
  if (!session.ledger_root || !valid_ledger_id(session.id)) return;
  // The batch that ends a session, and what follows it, leave the entry as
  // it was; only its reservation is looked after.
  std::string acp_session_id;
  if (!session.state.events.ended()) acp_session_id = session.agent_session_id();
  LedgerFiles::instance().after_batch(*session.ledger_root, session, acp_session_id,
                                      session.state.events.next_seq());
}

bool reserve_first_restored_event(const std::string& root, const LedgerEntry& ledgered,
                                  std::uint64_t next_seq) {
  return LedgerFiles::instance().reserve_for_restore(root, ledgered, add_saturating(next_seq, 1));
}

void flush_ledger() { LedgerFiles::instance().flush(); }

void close_ledger() { LedgerFiles::instance().close(); }

void delete_ledger(const SessionManager& manager, const std::string& id) {
  const auto& root = manager.config().ledger_root;
  if (!root || !valid_ledger_id(id)) return;
  auto removed = LedgerFiles::instance().remove(*root, id, ledger_path(*root, id));
  if (!removed)
    log::warn(log::target::agent_ledger,
              "could not delete the session ledger: " + removed.error().render(),
              {{"session", id}});
}

}  // namespace radu::agent
