#include "agent/fake_adapter_fixture.hpp"
#include "agent/ledger.hpp"
#include "agent/restore.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/config.hpp"
#include "agent/session/events.hpp"
#include "agent/lifetime.hpp"
#include "base/fd.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::eventually_async;
using test_support::LogCapture;
using test_support::make_runtime;
using test_support::read_file;
using test_support::read_json_lines;
using test_support::TempDir;
using test_support::write_file;
using testing::append_to;
using testing::events_of;
using testing::kSessionId;
using testing::process_gone;
using testing::processes_in;

using Warning = std::optional<std::pair<std::string, std::string>>;  // message, target

std::vector<json> log_lines(const LogCapture& logs) {
  std::vector<json> out;
  for (const std::string& line : logs.lines()) out.push_back(json::parse(line));
  return out;
}

// What a manager of `agent serve` gets: the ledger writer.
AgentCollaborators ledger_collaborators() {
  AgentCollaborators collaborators;
  collaborators.ledger_writer = &write_ledger;
  return collaborators;
}

// A registered directory (canonical) where the fake adapter runs, and a
// state directory holding the ledger.
struct LedgerDirs {
  TempDir root;
  std::string work;
  std::string state;
  LedgerDirs() {
    std::filesystem::create_directories(root / "work");
    work = std::filesystem::canonical(root / "work").string();
    state = root / "state";
  }
  std::string file_of(const std::string& id) const { return ledger_path(state, id); }

  AgentConfig config() const {
    AgentConfig config = testing::fake_config();
    config.dirs = {work};
    config.ledger_root = state;
    return config;
  }
};

LedgerEntry entry_for(const LedgerDirs& dirs) {
  return LedgerEntry{.id = kSessionId,
                     .acp_session_id = "sess_ledgered",
                     .cwd = dirs.work,
                     .mode = "bypassPermissions",
                     .system = "be brief",
                     .next_seq = 12,
                     .created_at = "2026-12-10T02:05:17.004Z"};
}

std::shared_ptr<Session> plain_session(const LedgerDirs& dirs, const std::string& id = kSessionId,
                                       LedgerWriter ledger_writer = {}) {
  return testing::test_session(testing::SessionFields()
                                   .id(id)
                                   .cwd(dirs.work)
                                   .system("say \"hi\"\n")
                                   .ledger_root(dirs.state)
                                   .retained(100)
                                   .ledger_writer(std::move(ledger_writer)));
}

json idle_event() { return json{{"type", "session.status_idle"}}; }

// One case of the write tests: the ledger's directories, the log, and a
// session under kSessionId whose batches the ledger writer writes.
struct WriteCase {
  LedgerDirs dirs;
  LogCapture logs;
  std::shared_ptr<Session> session = plain_session(dirs, kSessionId, &write_ledger);
  std::string path = dirs.file_of(kSessionId);
};

TEST(LedgerEntryCodec, WritesTheKeysInOrderAndReadsObjectsAndArrays) {
  const LedgerEntry entry{.id = "sesn_x",
                          .acp_session_id = "acp",
                          .cwd = "/w/\xff",
                          .mode = "plan",
                          .system = "a \"b\"",
                          .next_seq = 18446744073709551615u,
                          .created_at = "2026-12-10T02:05:17.004Z"};
  EXPECT_EQ(encode_ledger_entry(entry),
            "{\"id\":\"sesn_x\",\"acp_session_id\":\"acp\",\"cwd\":\"/w/\xef\xbf\xbd\","
            "\"mode\":\"plan\",\"system\":\"a \\\"b\\\"\",\"next_seq\":18446744073709551615,"
            "\"created_at\":\"2026-12-10T02:05:17.004Z\"}");

  const LedgerEntry expected{.id = "i",
                             .acp_session_id = "a",
                             .cwd = "/c",
                             .mode = "default",
                             .system = "",
                             .next_seq = 7,
                             .created_at = "t"};
  // A file of the version that kept a reservation: numbered on from it.
  LedgerEntry reserved = expected;
  reserved.next_seq = 9;
  struct Case {
    const char* bytes;
    std::variant<LedgerEntry, std::string> read;  // the entry, or the error
  };
  const std::vector<Case> cases = {
      {R"({"created_at":"t","next_seq":7,"system":"","mode":"default","cwd":"/c",)"
       R"("acp_session_id":"a","id":"i","extra":[1]})",
       expected},
      {R"({"created_at":"t","next_seq":7,"system":"","mode":"default","cwd":"/c",)"
       R"("acp_session_id":"a","id":"i","reserved_seq":9})",
       reserved},
      {R"(["i","a","/c","default","",7,"t"])", expected},
      {R"(["i","a","/c","default","",7,"t",9])", reserved},
      {R"({"created_at":"t","next_seq":7,"system":"","mode":"default","cwd":"/c",)"
       R"("acp_session_id":"a","id":"i","reserved_seq":5})",
       expected},
      {R"({"id":"i","acp_session_id":"a","cwd":"/c","mode":"default","system":"",)"
       R"("created_at":"t"})",
       "missing field `next_seq`"},
      {R"({"id":"i","acp_session_id":"a","cwd":"/c","mode":"default","system":"",)"
       R"("next_seq":"7","created_at":"t"})",
       "invalid type: string \"7\", expected u64"},
      {R"({"id":"i","acp_session_id":"a","cwd":"/c","mode":"default","system":"",)"
       R"("next_seq":7,"created_at":"t","reserved_seq":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["i","a","/c","default","",7])",
       "invalid length 6, expected struct Entry with 8 elements"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto read = decode_ledger_entry(c.bytes);
    if (const auto* error = std::get_if<std::string>(&c.read)) {
      ASSERT_FALSE(read) << c.bytes;
      EXPECT_EQ(read.error().render(), *error) << c.bytes;
    } else {
      ASSERT_TRUE(read) << c.bytes << ": " << read.error().render();
      EXPECT_EQ(*read, std::get<LedgerEntry>(c.read)) << c.bytes;
    }
  }
}

// A new file holds exactly the seven keys, in their order, even for a
// session numbered far on.
TEST(LedgerEntryCodec, ANewFileHoldsTheSevenKeys) {
  const std::string text = encode_ledger_entry(LedgerEntry{.id = "sesn_x",
                                                           .acp_session_id = "acp",
                                                           .cwd = "/w",
                                                           .mode = "plan",
                                                           .system = "",
                                                           .next_seq = 70000,
                                                           .created_at = "t"});
  const nlohmann::ordered_json file = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "acp_session_id", "cwd", "mode", "system",
                                            "next_seq", "created_at"}));
}

// A restore numbers on from the file's next_seq, or from the reservation a
// file of the version before holds when that is higher; never from 0.
TEST(LedgerEntryCodec, ARestoreNumbersOnFromTheLargerOfNextSeqAndAReservation) {
  struct Case {
    std::uint64_t next_seq;
    std::optional<std::uint64_t> reserved_seq;
    std::uint64_t restored;
  };
  for (const Case& c : {Case{12, std::nullopt, 12}, Case{12, 0, 12}, Case{12, 70000, 70000},
                        Case{70001, 70000, 70001}, Case{0, std::nullopt, 1}, Case{0, 0, 1},
                        Case{18446744073709551615u, 3, 18446744073709551615u},
                        Case{3, 18446744073709551615u, 18446744073709551615u}}) {
    LedgerEntry ledgered;
    ledgered.next_seq = c.next_seq;
    json file = json::parse(encode_ledger_entry(ledgered));
    if (c.reserved_seq) file["reserved_seq"] = *c.reserved_seq;
    auto entry = decode_ledger_entry(file.dump());
    ASSERT_TRUE(entry) << entry.error().render();
    EXPECT_EQ(restored_next_seq(*entry), c.restored) << file.dump();
  }
}

TEST(LedgerId, AllowsLettersDigitsUnderscoreAndDashUpTo64) {
  EXPECT_TRUE(valid_ledger_id(kSessionId));
  EXPECT_TRUE(valid_ledger_id("A-z_09"));
  EXPECT_TRUE(valid_ledger_id(std::string(64, 'a')));
  for (const std::string& bad :
       {std::string(), std::string(65, 'a'), std::string("a/b"), std::string("a.b"),
        std::string(".."), std::string("\xc3\xa9"), std::string("a b"), std::string("a\0b", 3)})
    EXPECT_FALSE(valid_ledger_id(bad)) << bad;
}

// The writes, through append_events as the sessions make them.
TEST(WriteLedger, WritesAfterBatchesOfALiveSessionWithAnAgentSessionId) {
  struct Case {
    std::string name;
    std::function<void(Session&, const LedgerDirs&)> run;
    std::optional<std::uint64_t> ledgered_next_seq;  // nullopt: no file
    std::optional<std::string> warning;              // prefix of the one WARN line
  };
  const std::vector<Case> cases = {
      {"rewritten after every batch",
       [](Session& s, const LedgerDirs&) {
         s.set_agent_session_id("acp-1");
         append_to(s, {idle_event()});
         append_to(s, {idle_event(), idle_event()});
       },
       4, std::nullopt},
      {"nothing before the agent session id is known",
       [](Session& s, const LedgerDirs&) {
         append_to(s, {idle_event(), idle_event()});
       },
       std::nullopt, std::nullopt},
      {"the batch that ends the session is ledgered too",
       [](Session& s, const LedgerDirs&) {
         s.set_agent_session_id("acp-1");
         append_to(s, {idle_event()});
         end_session(s, "idle_timeout");
         std::lock_guard guard(s.lock);
         EXPECT_EQ(s.state.events.next_seq(), 3u);
       },
       3, std::nullopt},
      {"an ended session without a file gets none",
       [](Session& s, const LedgerDirs&) {
         append_to(s, {idle_event()});
         s.set_agent_session_id("acp-1");
         end_session(s, "idle_timeout");
       },
       std::nullopt, std::nullopt},
      {"a link at the temporary name is not followed",
       [](Session& s, const LedgerDirs& dirs) {
         std::filesystem::create_directories(dirs.state + "/sessions");
         ASSERT_EQ(
             ::symlink((dirs.root / "elsewhere").c_str(), (dirs.file_of(s.id) + ".tmp").c_str()),
             0);
         s.set_agent_session_id("acp-1");
         append_to(s, {idle_event()});
         flush_ledger();
         EXPECT_FALSE(std::filesystem::exists(dirs.root / "elsewhere"));
       },
       std::nullopt, "could not write the session ledger: opening "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCase w;
    auto& [dirs, logs, session, path] = w;
    c.run(*session, dirs);
    flush_ledger();
    {
      // Every batch is readable once the thread is done, a failed write's
      // too.
      std::lock_guard guard(session->lock);
      EXPECT_EQ(session->state.events.readable_end(), session->state.events.next_seq());
    }
    const auto lines = log_lines(logs);
    if (c.warning) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["level"], "WARN");
      EXPECT_EQ(lines[0]["target"], "tandor_radu::agent::ledger");
      EXPECT_EQ(lines[0]["fields"]["session"], kSessionId);
      EXPECT_TRUE(lines[0]["fields"]["message"].get<std::string>().starts_with(*c.warning))
          << lines[0].dump();
    } else {
      EXPECT_TRUE(lines.empty()) << logs.lines().front();
    }
    if (!c.ledgered_next_seq) {
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(path), encode_ledger_entry(LedgerEntry{.id = kSessionId,
                                                               .acp_session_id = "acp-1",
                                                               .cwd = dirs.work,
                                                               .mode = "plan",
                                                               .system = "say \"hi\"\n",
                                                               .next_seq = *c.ledgered_next_seq,
                                                               .created_at = session->created_at}));
  }
}

bool exists_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What the open file `fd` holds, from its start.
std::string contents_of(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return test_support::read_to_end(fd);
}

// Every rewrite writes "<id>.json.tmp" whole and renames it over the file,
// never writing into the file in place: a file opened before a rewrite
// keeps the entry it held, each rewrite leaves a new inode at the name (the
// ones before stay open, so their numbers cannot come back), and no
// temporary is left behind.
TEST(WriteLedger, EveryRewriteReplacesTheFileThroughItsTemporary) {
  WriteCase w;
  auto& [dirs, logs, session, path] = w;
  session->set_agent_session_id("acp-1");
  struct Version {
    UniqueFd file;      // the file at the name after a rewrite
    std::string bytes;  // what it held then
  };
  std::vector<Version> versions;
  for (std::uint64_t next_seq = 2; next_seq <= 6; ++next_seq) {
    append_to(*session, {idle_event()});
    flush_ledger();
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file) << path;
    std::string bytes = contents_of(file.get());
    auto entry = decode_ledger_entry(bytes);
    ASSERT_TRUE(entry) << entry.error().render() << ": " << bytes;
    EXPECT_EQ(entry->next_seq, next_seq);
    EXPECT_FALSE(exists_at(path + ".tmp"));
    versions.push_back({std::move(file), std::move(bytes)});
  }
  std::set<ino_t> inodes;
  for (const Version& version : versions) {
    struct stat st {};
    ASSERT_EQ(::fstat(version.file.get(), &st), 0);
    inodes.insert(st.st_ino);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(contents_of(version.file.get()), version.bytes);
  }
  EXPECT_EQ(inodes.size(), versions.size());
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

// Whatever stands at the file's name is replaced, never written through (a
// link, a file of two names, a longer entry before), and a temporary that a
// failed write left behind never keeps the next write from its file.
TEST(WriteLedger, WhatStandsAtEitherNameIsReplacedNotWrittenThrough) {
  struct Case {
    std::string name;
    // Prepares the names (the sessions directory is there); answers the
    // path whose content must stay as it was, if any.
    std::function<std::optional<std::string>(const LedgerDirs&, const std::string& path)> prepare;
  };
  const std::vector<Case> cases = {
      {"a longer entry before",
       [](const LedgerDirs&, const std::string& path) -> std::optional<std::string> {
         write_file(path, "{\"system\":\"" + std::string(300, 'l') + "\"}");
         return std::nullopt;
       }},
      {"a link to another file",
       [](const LedgerDirs& d, const std::string& path) -> std::optional<std::string> {
         write_file(d.root / "elsewhere", "kept");
         EXPECT_EQ(::symlink((d.root / "elsewhere").c_str(), path.c_str()), 0);
         return d.root / "elsewhere";
       }},
      {"a file of two names",
       [](const LedgerDirs& d, const std::string& path) -> std::optional<std::string> {
         write_file(path, "kept");
         std::filesystem::create_hard_link(path, d.root / "second-name");
         return d.root / "second-name";
       }},
      {"a longer temporary left behind",
       [](const LedgerDirs&, const std::string& path) -> std::optional<std::string> {
         write_file(path + ".tmp", std::string(5000, 'x'));
         return std::nullopt;
       }},
      {"a temporary left behind beside a file",
       [](const LedgerDirs&, const std::string& path) -> std::optional<std::string> {
         write_file(path, "{}");
         write_file(path + ".tmp", "{\"id\":");
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerDirs dirs;
    LogCapture logs;
    auto session = plain_session(dirs, kSessionId, &write_ledger);
    session->set_agent_session_id("acp-1");
    const std::string path = dirs.file_of(kSessionId);
    std::filesystem::create_directories(dirs.state + "/sessions");
    const std::optional<std::string> kept = c.prepare(dirs, path);
    const std::string kept_before = kept ? read_file(*kept) : "";
    append_to(*session, {idle_event()});
    flush_ledger();
    EXPECT_EQ(read_file(path), encode_ledger_entry(LedgerEntry{.id = kSessionId,
                                                               .acp_session_id = "acp-1",
                                                               .cwd = dirs.work,
                                                               .mode = "plan",
                                                               .system = "say \"hi\"\n",
                                                               .next_seq = 2,
                                                               .created_at = testing::kCreatedAt}));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(exists_at(path + ".tmp"));
    if (kept) {
      EXPECT_EQ(read_file(*kept), kept_before);
    }
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
  }
}

TEST(DeleteLedger, RemovesTheFileOfAValidIdOnlyAndIgnoresAMissingFile) {
  LedgerDirs dirs;
  LogCapture logs;
  auto manager = SessionManager::create(dirs.config());
  write_file(dirs.file_of(kSessionId), "{}", {.make_parents = true});
  write_file(dirs.state + "/sessions/a.b.json", "{}", {.make_parents = true});
  delete_ledger(*manager, kSessionId);
  delete_ledger(*manager, kSessionId);  // already gone: no line
  delete_ledger(*manager, "a.b");
  EXPECT_FALSE(std::filesystem::exists(dirs.file_of(kSessionId)));
  EXPECT_TRUE(std::filesystem::exists(dirs.state + "/sessions/a.b.json"));
  EXPECT_TRUE(logs.lines().empty());
}

// Writes still queued for the writing thread when a session is cleared are
// dropped: the file does not come back after its deletion.
TEST(DeleteLedger, QueuedWritesDoNotBringTheFileBack) {
  LedgerDirs dirs;
  LogCapture logs;
  auto manager = SessionManager::create(dirs.config());
  auto session = plain_session(dirs, kSessionId, &write_ledger);
  session->set_agent_session_id("acp-1");
  for (int i = 0; i < 200; ++i) append_to(*session, {idle_event()});
  delete_ledger(*manager, kSessionId);
  {
    // Nothing can bring the session back now: what it held back is readable.
    std::lock_guard guard(session->lock);
    EXPECT_EQ(session->state.events.readable_end(), 201u);
  }
  flush_ledger();
  EXPECT_FALSE(exists_at(dirs.file_of(kSessionId)));
  EXPECT_FALSE(exists_at(dirs.file_of(kSessionId) + ".tmp"));
  EXPECT_TRUE(logs.lines().empty());
  // Later batches of a session that is still live are written again.
  append_to(*session, {idle_event()});
  flush_ledger();
  auto ledgered = decode_ledger_entry(read_file(dirs.file_of(kSessionId)));
  ASSERT_TRUE(ledgered) << ledgered.error().render();
  EXPECT_EQ(ledgered->next_seq, 202u);
}

// `count` events of one type, as one batch.
std::vector<json> events(std::size_t count) {
  return std::vector<json>(count, json{{"type", "session.title_updated"}, {"title", "t"}});
}

// The sequence number a restore from the file in place would number on
// from; nullopt while there is no file. A read sees one whole entry or the
// other: the file is replaced by a rename, never written where it lies.
std::optional<std::uint64_t> restore_point(const std::string& path) {
  const std::string bytes = test_support::read_file_or(path, "<missing>");
  if (bytes == "<missing>") return std::nullopt;
  auto entry = decode_ledger_entry(bytes);
  EXPECT_TRUE(entry) << entry.error().render() << ": " << bytes;
  return entry ? std::optional(restored_next_seq(*entry)) : std::nullopt;
}

std::uint64_t readable_end(Session& session) {
  std::lock_guard guard(session.lock);
  return session.state.events.readable_end();
}

std::uint64_t next_seq_of(Session& session) {
  std::lock_guard guard(session.lock);
  return session.state.events.next_seq();
}

// Whatever the writing thread is doing, no event is readable before the
// file in place covers it: a watcher on another thread reads how far the
// session is readable and then the file, again and again, while batches of
// every size are appended (one beyond the retained buffer, and those that
// end the session and follow its end). Appends never wait for the file, and
// once the thread is done every batch is readable and ledgered.
TEST(WriteLedger, NoEventIsReadableBeforeTheFileInPlaceCoversIt) {
  struct Case {
    std::string name;
    std::vector<std::size_t> batches;   // their sizes, in order
    std::size_t end_before = SIZE_MAX;  // the batch from which on the session has ended
  };
  const std::vector<Case> cases = {
      {"small batches", std::vector<std::size_t>(2000, 1)},
      {"batches of all sizes", {1, 500, 3, 64, 1, 1, 250, 7}},
      {"batches after the end", {40, 1, 20, 300}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCase w;
    auto& [dirs, logs, session, path] = w;
    session->set_agent_session_id("acp-1");
    std::atomic<bool> appending{true};
    std::atomic<int> looks{0};
    std::string broken;  // the first look that found an event readable before its file
    std::thread watcher([&] {
      while (appending.load()) {
        const std::uint64_t readable = readable_end(*session);
        const std::optional<std::uint64_t> point = restore_point(path);
        if (readable > point.value_or(1) && broken.empty())
          broken = "readable up to " + std::to_string(readable) + " with a file at " +
                   std::to_string(point.value_or(0));
        looks.fetch_add(1);
      }
    });
    for (std::size_t i = 0; i < c.batches.size(); ++i)
      append_to(*session, events(c.batches[i]), i >= c.end_before);
    // Let the watcher look while the thread catches up, then stop it.
    while (looks.load() < 50) std::this_thread::yield();
    flush_ledger();
    appending = false;
    watcher.join();
    EXPECT_EQ(broken, "");
    const std::uint64_t next_seq = next_seq_of(*session);
    EXPECT_EQ(readable_end(*session), next_seq);
    EXPECT_EQ(restore_point(path), std::optional<std::uint64_t>(next_seq));
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
  }
}

// A session that an event stream follows is written before the others and
// without the pause between writes: its batch is read while the files of
// sessions nobody follows wait. Each batch of the followed session is
// readable after a few writes at most, however many busy sessions queue.
TEST(WriteLedger, AFollowedSessionIsWrittenFirst) {
  LedgerDirs dirs;
  LogCapture logs;
  std::vector<std::shared_ptr<Session>> busy;
  for (int i = 0; i < 100; ++i) {
    busy.push_back(plain_session(dirs, "sesn_busy" + std::to_string(i), &write_ledger));
    busy.back()->set_agent_session_id("acp-busy");
  }
  auto followed = plain_session(dirs, kSessionId, &write_ledger);
  followed->set_agent_session_id("acp-1");
  auto stream = open_event_stream(followed, std::nullopt);
  ASSERT_TRUE(stream);
  for (int round = 0; round < 5; ++round) {
    // A hundred files queued, each written with a pause of 2 ms after it
    // unless an entry someone waits for is there: 200 ms at least in turn.
    for (auto& session : busy) append_to(*session, events(1));
    append_to(*followed, events(1));
    const auto start = std::chrono::steady_clock::now();
    while (readable_end(*followed) < next_seq_of(*followed)) std::this_thread::yield();
    const auto waited = std::chrono::steady_clock::now() - start;
    std::size_t busy_readable = 0;
    for (auto& session : busy)
      if (readable_end(*session) == next_seq_of(*session)) ++busy_readable;
    // Not a timing bound: the followed batch overtook most of the queue.
    EXPECT_LT(busy_readable, busy.size() / 2)
        << "round " << round << ": " << busy_readable << " busy sessions were read first, after "
        << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " us";
    flush_ledger();
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

// Closing writes what is queued: the file of a session covers every batch,
// those of its end included, so that the next process numbers on after
// them; an append after that is written again.
TEST(WriteLedger, ClosingWritesTheBatchesThatEndASession) {
  WriteCase w;
  auto& [dirs, logs, session, path] = w;
  session->set_agent_session_id("acp-1");
  append_to(*session, events(10), false);
  end_session(*session, "idle_timeout");
  close_ledger();
  const std::uint64_t next_seq = next_seq_of(*session);
  EXPECT_EQ(next_seq, 12u);
  EXPECT_EQ(restore_point(path), std::optional<std::uint64_t>(next_seq));
  EXPECT_EQ(readable_end(*session), next_seq);
  append_to(*session, events(3), false);
  close_ledger();
  EXPECT_EQ(restore_point(path), std::optional<std::uint64_t>(next_seq + 3));
  EXPECT_TRUE(logs.lines().empty());
}

// Opens the FIFO for writing when a reader of it is still blocked after the
// limit, so that a blocking read cannot hang the test; finish() tells.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string path)
      : path_(std::move(path)), thread_([this] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, test_support::kSoon, [this] { return done_; })) return;
          blocked_ = true;
          const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoWatchdog() { finish(); }
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return blocked_;
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool blocked_ = false;
  std::thread thread_;
};

// Every lookup that restores nothing answers 404, leaves the map and the
// file as they were and logs what the case says.
TEST(RestoreSessions, RefusalsAnswerNotFoundWithTheirWarning) {
  const std::string ledger_target = "tandor_radu::agent::ledger";
  const std::string agent_target = "tandor_radu::agent";
  struct Case {
    std::string name;
    std::string id;
    // Prepares the ledger; answers the expected WARN, or nothing when no
    // line may be written.
    std::function<Warning(const LedgerDirs&, SessionManager&)> prepare;
    std::uint64_t max_live = 16;
    bool names_session = false;  // the line has the field `session` (always for agent_target)
  };
  std::vector<Case> cases = {
      {"no file", kSessionId,
       [](const LedgerDirs&, SessionManager&) -> Warning { return std::nullopt; }},
      // A temporary is no ledger, however whole the entry it holds.
      {"only a temporary", kSessionId,
       [](const LedgerDirs& d, SessionManager&) -> Warning {
         write_file(d.file_of(kSessionId) + ".tmp", encode_ledger_entry(entry_for(d)),
                    {.make_parents = true});
         return std::nullopt;
       }},
      {"corrupt", kSessionId,
       [&](const LedgerDirs& d, SessionManager&) -> Warning {
         json value = json::parse(encode_ledger_entry(entry_for(d)));
         value["next_seq"] = "12";
         write_file(d.file_of(kSessionId), value.dump(), {.make_parents = true});
         return std::pair{"the session ledger " + d.file_of(kSessionId) +
                              " is corrupt; ignored: invalid type: string \"12\", expected u64",
                          ledger_target};
       }},
      {"numbers at the top", kSessionId,
       [&](const LedgerDirs& d, SessionManager&) -> Warning {
         LedgerEntry entry = entry_for(d);
         entry.next_seq = std::numeric_limits<std::uint64_t>::max();
         write_file(d.file_of(kSessionId), encode_ledger_entry(entry), {.make_parents = true});
         return std::pair{"the session ledger " + d.file_of(kSessionId) +
                              " is corrupt; ignored: its sequence numbers leave no room",
                          ledger_target};
       }},
      {"names another session", kSessionId,
       [&](const LedgerDirs& d, SessionManager&) -> Warning {
         LedgerEntry e = entry_for(d);
         e.id = "sesn_other";
         write_file(d.file_of(kSessionId), encode_ledger_entry(e), {.make_parents = true});
         return std::pair{
             "the session ledger " + d.file_of(kSessionId) + " names another session; ignored",
             ledger_target};
       }},
      {"cwd gone", kSessionId,
       [&](const LedgerDirs& d, SessionManager&) -> Warning {
         LedgerEntry e = entry_for(d);
         e.cwd = d.work + "/gone";
         write_file(d.file_of(kSessionId), encode_ledger_entry(e), {.make_parents = true});
         return std::pair{std::string("the ledgered session is not restored: cwd does not exist"),
                          agent_target};
       }},
      {"live cap", kSessionId,
       [&](const LedgerDirs& d, SessionManager& m) -> Warning {
         write_file(d.file_of(kSessionId), encode_ledger_entry(entry_for(d)),
                    {.make_parents = true});
         m.insert_session(plain_session(d, "sesn_live"));
         return std::pair{std::string("the ledgered session is not restored: this machine "
                                      "already runs 1 live sessions (the cap)"),
                          agent_target};
       },
       1},
      {"a FIFO", kSessionId,
       [&](const LedgerDirs& d, SessionManager&) -> Warning {
         std::filesystem::create_directories(d.state + "/sessions");
         EXPECT_EQ(::mkfifo(d.file_of(kSessionId).c_str(), 0600), 0);
         return std::pair{"could not read the session ledger " + d.file_of(kSessionId) + ": " +
                              d.file_of(kSessionId) + " is not a regular file",
                          ledger_target};
       }},
      {"a GiB, sparse", kSessionId,
       [&](const LedgerDirs& d, SessionManager&) -> Warning {
         write_file(d.file_of(kSessionId), encode_ledger_entry(entry_for(d)),
                    {.make_parents = true});
         std::filesystem::resize_file(d.file_of(kSessionId), std::uintmax_t{1} << 30);
         return std::pair{"could not read the session ledger " + d.file_of(kSessionId) + ": " +
                              d.file_of(kSessionId) + " holds more than 16777216 bytes",
                          ledger_target};
       }},
      {"one byte over the bound", kSessionId,
       [&](const LedgerDirs& d, SessionManager&) -> Warning {
         const std::string entry = encode_ledger_entry(entry_for(d));
         write_file(d.file_of(kSessionId),
                    std::string(kMaxLedgerBytes + 1 - entry.size(), ' ') + entry,
                    {.make_parents = true});
         return std::pair{"could not read the session ledger " + d.file_of(kSessionId) + ": " +
                              d.file_of(kSessionId) + " holds more than 16777216 bytes",
                          ledger_target};
       }},
      // A directory at the temporary name keeps the file from being
      // replaced.
      {"the file cannot be written", kSessionId,
       [&](const LedgerDirs& d, SessionManager&) -> Warning {
         write_file(d.file_of(kSessionId), encode_ledger_entry(entry_for(d)),
                    {.make_parents = true});
         std::filesystem::create_directory(d.file_of(kSessionId) + ".tmp");
         return std::pair{"could not write the session ledger: opening " + d.file_of(kSessionId) +
                              ".tmp: Is a directory (os error 21)",
                          ledger_target};
       },
       16, true},
      {"the bound itself is read", kSessionId,
       [&](const LedgerDirs& d, SessionManager&) -> Warning {
         json value = json::parse(encode_ledger_entry(entry_for(d)));
         value["next_seq"] = "12";
         const std::string text = value.dump();
         write_file(d.file_of(kSessionId), std::string(kMaxLedgerBytes - text.size(), ' ') + text,
                    {.make_parents = true});
         return std::pair{"the session ledger " + d.file_of(kSessionId) +
                              " is corrupt; ignored: invalid type: string \"12\", expected u64",
                          ledger_target};
       }},
  };
  // Ids that are never turned into paths: a file that would be corrupt if
  // read lies where each such path would lead.
  for (const std::string& id :
       {std::string("a.b"), std::string("x/y"), std::string(65, 'a'), std::string("..")}) {
    cases.push_back({"invalid id " + id, id, [id](const LedgerDirs& d, SessionManager&) -> Warning {
                       write_file(d.state + "/sessions/" + id + ".json", "not json",
                                  {.make_parents = true});
                       return std::nullopt;
                     }});
  }

  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerDirs dirs;
    AgentConfig config = dirs.config();
    config.max_live = c.max_live;
    auto manager = SessionManager::create(config, ledger_restore_hook(rt.executor()));
    const Warning expected = c.prepare(dirs, *manager);
    const bool had_file = exists_at(dirs.file_of(c.id));
    const std::size_t held_before = list_session_ids(*manager).size();
    LogCapture logs;
    FifoWatchdog watchdog(dirs.file_of(c.id));
    auto found = rt.run(lookup_or_restore(manager, c.id));
    EXPECT_FALSE(watchdog.finish()) << "the lookup blocked on the file";
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), ApiError::not_found("session " + c.id + " not found"));
    EXPECT_EQ(list_session_ids(*manager).size(), held_before);
    EXPECT_EQ(manager->creations_in_flight(), 0u);
    EXPECT_EQ(exists_at(dirs.file_of(c.id)), had_file);
    const auto lines = log_lines(logs);
    if (!expected) {
      EXPECT_TRUE(lines.empty()) << logs.lines().front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["fields"]["message"], expected->first);
    EXPECT_EQ(lines[0]["target"], expected->second);
    if (expected->second == agent_target || c.names_session)
      EXPECT_EQ(lines[0]["fields"]["session"], kSessionId);
    else EXPECT_EQ(lines[0]["fields"].size(), 1u) << lines[0].dump();
  }
}

std::vector<json> received(const LedgerDirs& dirs) {
  return read_json_lines(dirs.work + "/received.jsonl");
}

std::optional<json> request_of(const LedgerDirs& dirs, const std::string& method) {
  for (json& message : received(dirs))
    if (message.value("method", "") == method) return message;
  return std::nullopt;
}

bool has_stage(Session& session, const std::string& stage) {
  for (const json& event : events_of(session))
    if (event.value("stage", "") == stage) return true;
  return false;
}

pid_t fake_pid(const LedgerDirs& dirs) {
  return json::parse(read_file(dirs.work + "/info.json"))["pid"].get<pid_t>();
}

// A ledgered session comes back on its first lookup: numbered on from the
// ledgered next_seq (or the reservation a file of the version before holds
// above it), its mode checked again, resuming the ledgered agent session
// or, when the agent refuses that, starting a new one. The file is written
// again first, with the seven keys, and the session's events are readable
// once the file covers them.
TEST(RestoreSessions, BringsBackTheLedgeredSession) {
  struct Case {
    std::string name;
    bool agent_knows_session;
    std::optional<std::uint64_t> reserved_seq;  // ledgered beside next_seq 12
    std::uint64_t first;                        // the cursor of the restored session's first event
  };
  for (const Case& c :
       {Case{"resumed", true, std::nullopt, 12}, Case{"resume refused", false, std::nullopt, 12},
        Case{"reserved above next_seq", true, 70000, 70000},
        Case{"reserved below next_seq", true, 5, 12}}) {
    SCOPED_TRACE(c.name);
    LedgerDirs dirs;
    json store = json::array();
    if (c.agent_knows_session) store.push_back({{"sessionId", "sess_ledgered"}});
    write_file(dirs.work + "/sessions.json", store.dump(), {.make_parents = true});
    write_file(dirs.work + "/fake_acp.json", json{{"store", true}}.dump(), {.make_parents = true});
    json file = json::parse(encode_ledger_entry(entry_for(dirs)));
    if (c.reserved_seq) file["reserved_seq"] = *c.reserved_seq;
    write_file(dirs.file_of(kSessionId), file.dump(), {.make_parents = true});
    LogCapture logs;
    auto rt = make_runtime();
    auto manager = SessionManager::create(dirs.config(), ledger_restore_hook(rt.executor()), {},
                                          ledger_collaborators());
    rt.run([&]() -> asio::awaitable<void> {
      auto found = co_await lookup_or_restore(manager, kSessionId);
      EXPECT_TRUE(found);
      if (!found) co_return;
      std::shared_ptr<Session> session = *found;
      EXPECT_EQ(session_view(*session), (json{{"created_at", "2026-12-10T02:05:17.004Z"},
                                              {"cwd", dirs.work},
                                              {"id", kSessionId},
                                              {"permission_mode", "default"},
                                              {"status", "idle"},
                                              {"type", "session"}}));
      EXPECT_EQ(session->system, "be brief");
      EXPECT_EQ(manager->creations_in_flight(), 0u);
      auto again = co_await lookup_or_restore(manager, kSessionId);
      EXPECT_TRUE(again && *again == session);

      // The file was written again before the session was built: the seven
      // keys, numbering on from where the session does.
      const json claimed = json::parse(read_file(dirs.file_of(kSessionId)));
      EXPECT_FALSE(claimed.contains("reserved_seq")) << claimed.dump();
      EXPECT_GE(claimed.value("next_seq", std::uint64_t{0}), c.first) << claimed.dump();

      EXPECT_TRUE(co_await eventually_async([&] { return has_stage(*session, "ready"); }));
      const auto first = events_of(*session);
      EXPECT_FALSE(first.empty());
      if (!first.empty()) {
        EXPECT_EQ(first[0]["cursor"], std::to_string(c.first));
        EXPECT_EQ(first[0]["stage"], "launching");
      }
      auto replay = replay_after(*session, 3);
      EXPECT_FALSE(replay);
      if (!replay) {
        EXPECT_EQ(replay.error(),
                  ApiError::gone("cursor 3 is older than the retained buffer (oldest is " +
                                 std::to_string(c.first) + ")"));
      }
      // A reader that had read everything goes on right after its cursor.
      auto resumed = replay_after(*session, c.first - 1);
      EXPECT_TRUE(resumed && !resumed->empty() && resumed->front().first == c.first);

      auto resume = request_of(dirs, "session/resume");
      EXPECT_TRUE(resume);
      if (resume) {
        EXPECT_EQ((*resume)["params"]["sessionId"], "sess_ledgered");
      }
      const std::string agent_id = session->agent_session_id();
      if (c.agent_knows_session) {
        EXPECT_EQ(agent_id, "sess_ledgered");
        EXPECT_FALSE(request_of(dirs, "session/new"));
      } else {
        EXPECT_TRUE(agent_id.starts_with("sess_") && agent_id != "sess_ledgered") << agent_id;
        bool warned = false;
        for (const json& line : log_lines(logs))
          warned = warned || line["fields"]["message"] ==
                                 "session/resume failed, starting a new Claude Code session: "
                                 "session sess_ledgered not found";
        EXPECT_TRUE(warned);
      }
      // The ledger now holds the agent session and the mode in effect.
      flush_ledger();
      const std::string bytes = read_file(dirs.file_of(kSessionId));
      auto ledgered = decode_ledger_entry(bytes);
      EXPECT_TRUE(ledgered);
      if (ledgered) {
        EXPECT_EQ(ledgered->acp_session_id, agent_id);
        EXPECT_EQ(ledgered->mode, "default");
        std::lock_guard guard(session->lock);
        EXPECT_EQ(ledgered->next_seq, session->state.events.next_seq());
        EXPECT_EQ(bytes, encode_ledger_entry(*ledgered));
      }

      const pid_t pid = fake_pid(dirs);
      end_session(*session, std::nullopt);
      EXPECT_TRUE(co_await eventually_async([&] { return process_gone(pid); }));
    }());
  }
}

// A restore that finds the id in the map after building its session (another
// lookup restored it first) answers the session already there and stops the
// adapter it started.
TEST(RestoreSessions, KeepsTheSessionThatIsAlreadyInTheMap) {
  LedgerDirs dirs;
  write_file(dirs.file_of(kSessionId), encode_ledger_entry(entry_for(dirs)),
             {.make_parents = true});
  auto rt = make_runtime();
  auto manager = SessionManager::create(dirs.config());
  auto existing = plain_session(dirs);
  manager->insert_session(existing);
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto answer = co_await restore_sessions(ex, *manager, kSessionId);
    EXPECT_EQ(answer, existing);
    EXPECT_EQ(manager->find_session(kSessionId), existing);
    EXPECT_EQ(manager->creations_in_flight(), 0u);
    // The adapter it started runs in the session's directory until stopped.
    const std::vector<pid_t> started = processes_in(dirs.work);
    EXPECT_EQ(started.size(), 1u);
    for (pid_t pid : started)
      EXPECT_TRUE(co_await eventually_async([&] { return process_gone(pid); }));
    EXPECT_FALSE(request_of(dirs, "session/resume"));
  }());
}

}  // namespace
}  // namespace radu::agent
