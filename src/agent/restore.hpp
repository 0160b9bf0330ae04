// Sessions brought back from the ledger: a request naming an id the map does
// not hold reads that id's ledger file, and a session it describes comes
// back with an adapter of its own, numbered on from the file's next_seq and
// resuming the ledgered agent session. A restore that cannot be done
// answers nothing, so the lookup answers an unknown session.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/session/manager.hpp"

namespace radu::agent {

// Brings back the ledgered session `id`: reads its file on the blocking pool
// (a regular file of at most kMaxLedgerBytes), checks it, takes a place
// under the caps, makes the file this process's own (claim_restored_ledger),
// starts an adapter on `executor`, builds the session numbered on from the
// ledgered next_seq, inserts it into the map and starts it resuming the
// ledgered agent session. nullptr when there is nothing to restore (each
// refusal is logged, except a missing file or an invalid id). Runs on the
// scheduler thread; waits only for the read and the claim.
boost::asio::awaitable<std::shared_ptr<Session>> restore_sessions(
    boost::asio::any_io_executor executor, SessionManager& manager, std::string id);

// The restore hook for SessionManager::create: restore_sessions on
// `executor` (the scheduler's).
RestoreHook ledger_restore_hook(boost::asio::any_io_executor executor);

}  // namespace radu::agent
