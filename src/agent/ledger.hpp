// The session ledger: one small JSON file per session under
// "<ledger_root>/sessions/<id>.json", rewritten by a thread of its own after
// the batches of events while the session is live, from which a later
// process brings the session back on the first lookup of its id (see
// agent/restore.hpp). Writing and deleting never fail their caller (a
// failure is one WARN line).
//
// Cursors: a batch of a session that has a file becomes readable only once
// a file whose next_seq lies above the batch's events is in place, so every
// cursor a reader was handed lies below the next_seq of the file a crash
// leaves behind, and a restored session numbers on from that next_seq: it
// never hands out a cursor again, and a reader that had read everything
// resumes right after its last cursor. Appenders never wait for the file;
// the writing thread makes the batches readable once they are covered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/session/manager.hpp"
#include "base/error.hpp"

namespace radu::agent {

// What one ledger file holds, in the order the file writes it.
struct LedgerEntry {
  std::string id;
  std::string acp_session_id;
  std::string cwd;  // not UTF-8: written with U+FFFD in place of bad bytes
  std::string mode;
  std::string system;
  std::uint64_t next_seq = 1;  // every cursor handed out lies below it
  std::string created_at;

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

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

// The file's bytes: one compact object of the seven keys in the order of
// LedgerEntry, no trailing newline.
std::string encode_ledger_entry(const LedgerEntry& entry);

// Reads a file's bytes: an object holding the 7 keys in any order, unknown
// keys ignored, or an array of those values in order; next_seq an unsigned
// 64-bit integer. A file written by the version that kept a reservation
// beside next_seq ("reserved_seq", an unsigned 64-bit integer, optional; the
// eighth value of the array form) is read too, its next_seq being the larger
// of the two: cursors up to the reservation may have been handed out. The
// error is the decoder's text.
Result<LedgerEntry> decode_ledger_entry(std::string_view bytes);

// The sequence number a session restored from `entry` numbers on from: its
// next_seq, never 0.
std::uint64_t restored_next_seq(const LedgerEntry& entry);

// After every batch appended to `session` (its lock held): the ledger
// writer the session manager of `agent serve` and `agent connect` gives its
// sessions (AgentCollaborators). With a ledger root and a valid session id,
// once the session has a file (its agent session id known while it was
// live, or restored from one), a copy of its entry with the batch's next_seq
// goes to the ledger's writing thread, and the answer is true: the batch is
// held back. The thread writes "<id>.json.tmp" whole (mode 0600, no flush)
// and renames it over "<id>.json", then makes every batch the file covers
// readable (make_events_readable). It writes the newest entry of each
// session and skips the ones it replaced; after each write it pauses for
// 2 ms unless an entry of a session that an event stream follows, a flush
// or a restore waits, so a session that appends without rest and has no
// reader costs a few hundred rewrites a second, and a followed one is read
// about one file write after its append. A write that fails (logged) makes
// its batches readable all the same rather than hold the session's readers
// for good. Without a file (no agent session id yet, or an ended session
// whose file is gone) the answer is false: nothing could bring the session
// back to hand out its cursors again. The call itself never waits for a
// write.
bool write_ledger(Session& session);

// For a session about to be restored from `ledgered` (whose next_seq is the
// one the restored session numbers on from): makes this process the owner
// of the file just read and writes it again (the seven keys), waiting until
// it is in place; false when that cannot be written (the failure is
// logged), so that the session is not restored with a ledger it cannot
// keep. When a session of this process already keeps the file, nothing is
// written (the restore will find that session). Blocking: run it on the
// blocking pool.
bool claim_restored_ledger(const std::string& root, const LedgerEntry& ledgered);

// Waits until the entries handed to the writing thread so far are written
// (renamed into place, not flushed to stable storage) and their batches
// made readable.
void flush_ledger();

// For a process about to end: flush_ledger(), so that the file of every
// session covers all its batches, those that end it included.
void close_ledger();

// Deletes the ledger file of `id` (nothing without a ledger root or for an
// id that is not valid; a missing file is no error), after dropping an entry
// of `id` still waiting to be written and waiting for a write of it in
// progress, so the file cannot come back; then the batches of the session
// still held back become readable (nothing can restore it any more).
// remove_session calls it when a session is cleared.
void delete_ledger(const SessionManager& manager, const std::string& id);

}  // namespace radu::agent
