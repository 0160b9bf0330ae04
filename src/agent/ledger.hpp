// The session ledger: one small JSON file per session under
// "<ledger_root>/sessions/<id>.json", rewritten by a thread of its own after
// the batches of events while the session is live, from which a later
// process brings the session back on the first lookup of its id. Writing
// and deleting never fail their caller (a failure is one WARN line); a
// restore that cannot be done answers nothing, so the lookup answers an
// unknown session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// The most a ledger file may hold; a larger one is refused like a corrupt
// one, without being read.
inline constexpr std::size_t kMaxLedgerBytes = 16 * 1024 * 1024;

// 1 to 64 characters, each an ASCII letter, a digit, "_" or "-". Ids that are
// not valid are never written, read or deleted.
bool valid_ledger_id(std::string_view id);

// "<ledger_root>/sessions/<id>.json" (an empty root is the working directory).
std::string ledger_path(const std::string& ledger_root, const std::string& id);

// The file's bytes: one compact object, keys in the order of LedgerEntry, no
// trailing newline.
std::string encode_ledger_entry(const LedgerEntry& entry);

// Reads a file's bytes: an object holding the 7 keys in any order (unknown
// keys ignored) or an array of the 7 values in order; every key required,
// next_seq an unsigned 64-bit integer. The error is the decoder's text.
Result<LedgerEntry> decode_ledger_entry(std::string_view bytes);

// Rewrites `session`'s ledger file: nothing without a ledger root, an
// agent session id or a valid session id; otherwise a copy of the session's
// entry goes to the ledger's writing thread, which writes "<id>.json.tmp"
// whole (mode 0600, no flush) and renames it over "<id>.json". The thread
// writes the newest entry of each session and skips the ones it replaced,
// with a pause of 2 ms after each write, so the file follows the session
// within a few milliseconds (more when many sessions are busy at once), not
// one file write per batch; the scheduler thread never waits for the disk.
// Called under the session lock, by append_events through the installed
// writer.
void write_ledger(Session& session);

// Waits until the entries handed to the writing thread so far are written
// (renamed into place, not flushed to stable storage). For tests, and for a
// process about to end.
void flush_ledger();

// Deletes the ledger file of `id` (nothing without a ledger root or for an
// id that is not valid; a missing file is no error), after dropping an entry
// of `id` still waiting to be written and waiting for a write of it in
// progress, so the file cannot come back. remove_session calls it when a
// session is cleared.
void delete_ledger(const SessionManager& manager, const std::string& id);

// Brings back the ledgered session `id`: reads its file on the blocking pool
// (a regular file of at most kMaxLedgerBytes), checks it, takes a place
// under the caps, starts an adapter on `executor`, builds the session
// numbered on from the ledgered next_seq, inserts it into the map and starts
// it resuming the ledgered agent session. nullptr when there is nothing to
// restore (each refusal is logged, except a missing file or an invalid id).
// Runs on the scheduler thread; waits only for the read.
boost::asio::awaitable<std::shared_ptr<Session>> restore_sessions(
    boost::asio::any_io_executor executor, SessionManager& manager, std::string id);

// Makes write_ledger the process's ledger writer (events.hpp's
// set_ledger_writer). Called once at start-up, before any session appends.
void install_ledger();

// The restore hook for SessionManager::create: restore_sessions on
// `executor` (the scheduler's).
RestoreHook ledger_restore_hook(boost::asio::any_io_executor executor);

}  // namespace radu::agent
