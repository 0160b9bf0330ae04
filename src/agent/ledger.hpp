// The session ledger: one small JSON file per session under
// "<ledger_root>/sessions/<id>.json", rewritten by a thread of its own after
// the batches of events while the session is live, from which a later
// process brings the session back on the first lookup of its id (see
// agent/restore.hpp). Writing and deleting never fail their caller (a
// failure is one WARN line).
//
// Cursors: the file records, besides the session's next sequence number, a
// reservation above it, and a batch's events become readable only once every
// file of the session that is in place or being written reserves above
// them. A restore numbers on from the reservation, so a restored session
// never hands out a cursor that the process before it may have handed out:
// after a crash the numbering leaves a gap, never a repeat.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/manager.hpp"
#include "base/error.hpp"

namespace radu::agent {

// What one ledger file holds, in the order the file writes it.
struct LedgerEntry {
  std::string id;
  std::string acp_session_id;
  std::string cwd;  // not UTF-8: written with U+FFFD in place of bad bytes
  std::string mode;
  std::string system;
  std::uint64_t next_seq = 1;
  std::string created_at;
  // Every sequence number the session handed out lies below it; 0 in a file
  // written before the ledger recorded reservations.
  std::uint64_t reserved_seq = 0;

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// How far above the session's next sequence number a reservation reaches
// when it is made; a new one is made once less than half of it is left, so
// the writing thread has half a reservation's worth of events to put the
// next one in place before an append would have to wait for it.
inline constexpr std::uint64_t kLedgerReservation = 65536;

// The most a ledger file may hold; a larger one is refused like a corrupt
// one, without being read.
inline constexpr std::size_t kMaxLedgerBytes = 16 * 1024 * 1024;

// 1 to 64 characters, each an ASCII letter, a digit, "_" or "-". Ids that are
// not valid are never written, read or deleted.
bool valid_ledger_id(std::string_view id);

// "<ledger_root>/sessions" (an empty root is the working directory).
std::string ledger_sessions_dir(const std::string& ledger_root);

// "<ledger_root>/sessions/<id>.json" (an empty root is the working directory).
std::string ledger_path(const std::string& ledger_root, const std::string& id);

// The file's bytes: one compact object, keys in the order of LedgerEntry, no
// trailing newline.
std::string encode_ledger_entry(const LedgerEntry& entry);

// Reads a file's bytes: an object holding the 7 keys up to created_at in
// any order, reserved_seq optional and unknown keys ignored, or an array of
// those values in order; next_seq and reserved_seq unsigned 64-bit
// integers. The error is the decoder's text.
Result<LedgerEntry> decode_ledger_entry(std::string_view bytes);

// The sequence number a session restored from `entry` numbers on from:
// above every one the ledgered session handed out (never 0).
std::uint64_t restored_next_seq(const LedgerEntry& entry);

// After every batch appended to `session` (its lock held): the ledger
// writer the session manager of `agent serve` and `agent connect` gives its
// sessions (AgentCollaborators). With a ledger root and a valid session id:
//   - while the session is live and its agent session id is known, a copy
//     of its entry goes to the ledger's writing thread, which writes
//     "<id>.json.tmp" whole (mode 0600, no flush) and renames it over
//     "<id>.json". The thread writes the newest entry of each session and
//     skips the ones it replaced, with a pause of 2 ms after each write, so
//     the file follows the session within a few milliseconds, not one file
//     write per batch;
//   - whenever the session has a file (also before the agent session id of
//     a restored session is known, and after the session ended), the
//     reservation is kept above the session's next sequence number: a new
//     one goes to the thread ahead of the others once less than half of the
//     last is left, and when the batch reached beyond what is in place (the
//     thread fell behind by half a reservation) the call waits until it is:
//     the batch's events become readable only when the lock is released.
void write_ledger(Session& session);

// For a session restored from `ledgered` that numbers on from `next_seq`:
// makes this process the owner of the file just read and puts a reservation
// above the session's first event in place, waiting until it is written.
// False when it cannot be written (the failure is logged). Blocking: run it
// on the blocking pool.
bool reserve_first_restored_event(const std::string& root, const LedgerEntry& ledgered,
                                  std::uint64_t next_seq);

// Waits until the entries handed to the writing thread so far are written
// (renamed into place, not flushed to stable storage).
void flush_ledger();

// For a process about to end: brings each file's reservation down to the
// events this process handed out, so that a later process numbers on right
// after them, then waits as flush_ledger() does.
void close_ledger();

// Deletes the ledger file of `id` (nothing without a ledger root or for an
// id that is not valid; a missing file is no error), after dropping an entry
// of `id` still waiting to be written and waiting for a write of it in
// progress, so the file cannot come back. remove_session calls it when a
// session is cleared.
void delete_ledger(const SessionManager& manager, const std::string& id);

}  // namespace radu::agent
