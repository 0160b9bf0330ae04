#include "agent/ledger.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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
  TRY(create_dirs(dir));
  const std::string target = dir + "/" + id + ".json";
  const std::string temporary = target + ".tmp";
  // A fixed temporary name: a leftover of a failed write is truncated, and
  // a link planted at that name is refused rather than followed.
  rt::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os().context("opening " + temporary));
  TRY(with_context(files::write_all(fd.get(), bytes), "writing " + temporary));
  if (::close(fd.release()) != 0) return fail(Error::last_os().context("closing " + temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail(Error::last_os().context("renaming " + temporary));
  return {};
}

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
  std::string acp_session_id = session.agent_session_id();
  if (acp_session_id.empty() || !session.ledger_root) return;
  if (!valid_ledger_id(session.id)) return;
  const LedgerEntry entry{.id = session.id,
                          .acp_session_id = std::move(acp_session_id),
                          .cwd = session.cwd,
                          .mode = session.permission_mode,
                          .system = session.system,
                          .next_seq = session.state.next_seq,
                          .created_at = session.created_at};
  auto written =
      write_entry(sessions_dir(*session.ledger_root), session.id, encode_ledger_entry(entry));
  if (!written)
    log::warn(log::target::agent_ledger,
              "could not write the session ledger: " + written.error().render(),
              {{"session", session.id}});
}

void delete_ledger(const SessionManager& manager, const std::string& id) {
  const auto& root = manager.config().ledger_root;
  if (!root || !valid_ledger_id(id)) return;
  const std::string path = ledger_path(*root, id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log::warn(log::target::agent_ledger,
              "could not delete the session ledger: " + Error::last_os().render(),
              {{"session", id}});
}

std::shared_ptr<Session> restore_sessions(boost::asio::any_io_executor executor,
                                          SessionManager& manager, const std::string& id) {
  const AgentConfig& config = manager.config();
  // The id is checked before anything touches the file system: no path is
  // ever built from an id with a slash or a dot in it.
  if (!config.ledger_root || !valid_ledger_id(id)) return nullptr;
  const std::string path = ledger_path(*config.ledger_root, id);

  // Opened without blocking and refused unless regular: a FIFO planted at
  // the name must not stop the scheduler thread.
  auto bytes = files::read_regular(path);
  if (!bytes) {
    if (!bytes.error().is_os(ENOENT))
      log::warn(log::target::agent_ledger,
                "could not read the session ledger " + path + ": " + bytes.error().render());
    return nullptr;
  }
  auto entry = decode_ledger_entry(*bytes);
  if (!entry) {
    log::warn(log::target::agent_ledger,
              "the session ledger " + path + " is corrupt; ignored: " + entry.error().render());
    return nullptr;
  }
  if (entry->id != id) {
    log::warn(log::target::agent_ledger,
              "the session ledger " + path + " names another session; ignored");
    return nullptr;
  }

  auto cwd = check_cwd(config.dirs, entry->cwd);
  if (!cwd) {
    log::warn(log::target::agent, "the ledgered session is not restored: " + cwd.error().render(),
              {{"session", id}});
    return nullptr;
  }
  // A mode this process refuses (bypass without --allow-bypass) comes back
  // as the default one.
  auto mode = check_permission_mode(entry->mode, config.allow_bypass);
  std::string permission_mode = mode ? std::move(*mode) : std::string("default");

  std::shared_ptr<SessionManager> shared = manager.shared_from_this();
  auto token = check_caps(shared);
  if (!token) {
    log::warn(log::target::agent, "the ledgered session is not restored: " + token.error().message,
              {{"session", id}});
    return nullptr;
  }

  auto adapter = spawn_adapter(executor, config, *cwd);
  if (!adapter) {
    log::warn(log::target::agent,
              "could not start the adapter to restore a session: " + adapter.error().render(),
              {{"session", id}});
    return nullptr;
  }

  auto session = std::make_shared<Session>(SessionInit{.id = id,
                                                       .cwd = *cwd,
                                                       .system = entry->system,
                                                       .created_at = entry->created_at,
                                                       .ledger_root = config.ledger_root,
                                                       .permission_mode = permission_mode,
                                                       .retained_events = config.retained_events});
  session->acp = std::make_shared<AcpConnection>(std::move(adapter->writer));
  const std::uint64_t next_seq = entry->next_seq == 0 ? 1 : entry->next_seq;
  {
    std::lock_guard guard(session->lock);
    session->state.next_seq = next_seq;
  }
  session->newest_cursor.set(next_seq - 1);

  // Nothing below waits, so no other lookup runs between the check and the
  // insert; the check still keeps a session that is already there.
  if (std::shared_ptr<Session> existing = manager.find_session(id)) {
    start_adapter_tasks(session, std::move(adapter->child), std::move(adapter->output));
    end_session(*session, std::nullopt);
    return existing;
  }
  start_adapter_tasks(session, std::move(adapter->child), std::move(adapter->output));
  {
    std::lock_guard guard(session->lock);
    append_events(*session, session->state, {preparing_event("launching")});
  }
  manager.insert_session(session);

  spawn_idle_watcher(executor, shared, session);
  launch_settings(executor, config, session, session->cwd, entry->acp_session_id,
                  /*explicit_resume=*/false, session->system);
  return session;
}

void install_ledger() { set_ledger_writer(&write_ledger); }

RestoreHook ledger_restore_hook(boost::asio::any_io_executor executor) {
  return [executor = std::move(executor)](SessionManager& manager, const std::string& id) {
    return restore_sessions(executor, manager, id);
  };
}

}  // namespace radu::agent
