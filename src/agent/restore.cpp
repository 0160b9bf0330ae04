#include "agent/restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/session/event_shapes.hpp"
#include "agent/session/event_log.hpp"
#include "agent/session/events.hpp"
#include "agent/launch_settings.hpp"
#include "agent/ledger.hpp"
#include "agent/lifetime.hpp"
#include "agent/policy.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "rt/blocking.hpp"

namespace radu::agent {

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

// The highest sequence number a restored session may number on from: far
// above any real session, and far enough below 2^64 - 1 for a session's
// events.
constexpr std::uint64_t kLastRestorableSeq = std::uint64_t{1} << 62;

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
  // Sequence numbers go up to 2^64 - 1 and never wrap: a session restored
  // that close to the top could number no new event without repeating one.
  if (restored_next_seq(*entry) > kLastRestorableSeq)
    return {std::nullopt, "the session ledger " + path +
                              " is corrupt; ignored: its sequence numbers leave no room"};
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
  auto read_job = [dir = ledger_sessions_dir(root), path] { return read_ledger(dir, path); };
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

  // The restored session numbers on from the ledgered next_seq: every
  // cursor the process before handed out lies below it, and a reader that
  // had read everything resumes right after its last cursor. The file is
  // made this process's own first; the session is not restored when it
  // cannot be written (the write's failure is logged): its batches could
  // not be covered, and a later restore would hand out their cursors again.
  const std::uint64_t next_seq = restored_next_seq(entry);
  entry.next_seq = next_seq;
  auto claim_job = [root, entry] { return claim_restored_ledger(root, entry); };
  const bool claimed = co_await rt::run_blocking(std::move(claim_job));
  if (!claimed) co_return nullptr;

  auto adapter = spawn_adapter(executor, config, *cwd);
  if (!adapter) {
    log::warn(log::target::agent,
              "could not start the adapter to restore a session: " + adapter.error().render(),
              {{"session", id}});
    co_return nullptr;
  }

  auto session = std::make_shared<Session>(
      SessionInit{.id = id,
                  .cwd = *cwd,
                  .system = entry.system,
                  .created_at = entry.created_at,
                  .ledger_root = config.ledger_root,
                  .permission_mode = permission_mode,
                  .retained_events = config.retained_events,
                  .ledger_writer = manager.collaborators().ledger_writer});
  session->acp = std::make_shared<AcpConnection>(std::move(adapter->writer));
  {
    std::lock_guard guard(session->lock);
    session->state.events.number_from(next_seq);
  }
  session->newest_cursor.set(next_seq - 1);

  // Another lookup may have restored the session while this one read the
  // file or claimed it; nothing from here on waits, so none runs between
  // this check and the insert.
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
  launch_settings(executor, config, manager.timing().start, session, session->cwd,
                  entry.acp_session_id,
                  /*explicit_resume=*/false, session->system);
  co_return session;
}

RestoreHook ledger_restore_hook(boost::asio::any_io_executor executor) {
  return [executor = std::move(executor)](SessionManager& manager, std::string id) {
    return restore_sessions(executor, manager, std::move(id));
  };
}

}  // namespace radu::agent
