// A session outlives its `agent serve` process: two processes in turn on one
// --state-dir, the first killed with SIGKILL, the second bringing the
// session back from the ledger on the first request that names it. Driven
// with curl; the adapter is the fake (tests/fakes/fake_acp.mjs) keeping the
// agent's own sessions in its working directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_harness.hpp"

namespace radu::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The setup of `agent serve` whose registered directory is itself the
// sessions' working directory, where the fake keeps its script, its records
// and the agent's sessions; a state directory for the ledger.
class LedgerFiles : public AgentHome {
 public:
  LedgerFiles() { write_file(work() + "/fake_acp.json", json{{"store", true}}.dump()); }
  std::string state() const { return path("state"); }
  std::string ledger(const std::string& id) const { return state() + "/sessions/" + id + ".json"; }

  // `tandor-radu --state-dir <state> agent serve ...`, with `extra` after.
  std::vector<std::string> serve_args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"--state-dir", state()};
    const std::vector<std::string> serve = AgentHome::serve_args(extra);
    args.insert(args.end(), serve.begin(), serve.end());
    return args;
  }

  // The requests the fakes started in the working directory received with
  // `method`, in order.
  std::vector<json> received(const std::string& method) const {
    std::vector<json> out;
    for (json& frame : received_frames(work()))
      if (frame.value("method", "") == method) out.push_back(std::move(frame));
    return out;
  }
};

json events_of(const Served& served, const std::string& id) {
  Answer page = call(served, "GET", "/v1/sessions/" + id + "/events");
  if (page.status != "200" || !page.body.contains("data")) return json::array();
  return page.body["data"];
}

bool has_stage(const json& events, const std::string& stage) {
  for (const json& event : events)
    if (event.value("stage", "") == stage) return true;
  return false;
}

// The ledger file of `id` as JSON; an empty object when there is none.
json ledger_of(const LedgerFiles& files, const std::string& id) {
  json ledger = json::parse(read_file(files.ledger(id)), nullptr, false);
  return ledger.is_object() ? ledger : json::object();
}

// The first process creates a session in bypassPermissions mode and runs
// one turn; once the ledger holds its newest batch the process is killed.
// The second, started without --allow-bypass, brings the session back on
// the first lookup, resuming the agent's session or, when the agent no
// longer knows it, starting a new one.
TEST(AgentLedger, ASecondServeOnTheStateDirRestoresTheSession) {
  struct Case {
    std::string name;
    bool agent_keeps_session;
  };
  for (const Case& c : {Case{"resumed", true}, Case{"resume refused", false}}) {
    SCOPED_TRACE(c.name);
    LedgerFiles files;
    std::string id, created_at, acp_session_id;
    std::uint64_t next_seq = 0;
    {
      Served first(files.serve_args({"--allow-bypass", "true"}));
      ASSERT_FALSE(first.address().empty()) << first.log();
      Answer created = call(first, "POST", "/v1/sessions",
                            json{{"cwd", files.work()},
                                 {"permission_mode", "bypassPermissions"},
                                 {"system", "be brief"}});
      ASSERT_EQ(created.status, "201") << created.body.dump();
      id = created.body["id"];
      created_at = created.body["created_at"];
      ASSERT_TRUE(eventually([&] { return has_stage(events_of(first, id), "ready"); }, 30s))
          << first.log();
      Answer posted = call(
          first, "POST", "/v1/sessions/" + id + "/events",
          json{{"events",
                {{{"type", "user.message"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}}}});
      ASSERT_EQ(posted.status, "200") << posted.body.dump();
      // The turn ran to its end: the newest event says the session is idle.
      json events;
      ASSERT_TRUE(eventually(
          [&] {
            events = events_of(first, id);
            return events.size() > 3 && events.back()["type"] == "session.status_idle";
          },
          30s))
          << events.dump();
      next_seq = std::stoull(events.back()["cursor"].get<std::string>()) + 1;
      ASSERT_GT(next_seq, 4u);  // the replay after cursor 3 below reaches before the oldest
      // The ledger holds the newest batch, written with mode 0600.
      ASSERT_TRUE(eventually([&] {
        return ledger_of(files, id).value("next_seq", std::uint64_t{0}) == next_seq;
      })) << read_file(files.ledger(id));
      struct stat st {};
      ASSERT_EQ(::stat(files.ledger(id).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      const json ledger = ledger_of(files, id);
      acp_session_id = ledger["acp_session_id"];
      // The seven keys, next_seq just above every cursor handed out.
      EXPECT_EQ(ledger.dump(), json({{"id", id},
                                     {"acp_session_id", acp_session_id},
                                     {"cwd", files.work()},
                                     {"mode", "bypassPermissions"},
                                     {"system", "be brief"},
                                     {"next_seq", next_seq},
                                     {"created_at", created_at}})
                                   .dump());
      first.kill();
    }
    // The agent forgets its sessions: the resume is refused.
    if (!c.agent_keeps_session) std::filesystem::remove(files.work() + "/sessions.json");
    // A FIFO planted where another session's ledger would be.
    ASSERT_EQ(::mkfifo(files.ledger("sesn_fifo").c_str(), 0600), 0);

    Served second(files.serve_args());
    ASSERT_FALSE(second.address().empty()) << second.log();
    Answer view = call(second, "GET", "/v1/sessions/" + id);
    ASSERT_EQ(view.status, "200") << view.body.dump() << second.log();
    EXPECT_EQ(view.body, (json{{"created_at", created_at},
                               {"cwd", files.work()},
                               {"id", id},
                               {"permission_mode", "default"},
                               {"status", "idle"},
                               {"type", "session"}}));
    json events;
    ASSERT_TRUE(eventually(
        [&] {
          events = events_of(second, id);
          return has_stage(events, "ready");
        },
        30s))
        << events.dump() << second.log();
    // Numbered on right after the last cursor handed out: a client that had
    // read everything resumes without a gap, and no cursor comes again.
    EXPECT_EQ(events[0]["stage"], "launching");
    EXPECT_EQ(events[0]["cursor"], std::to_string(next_seq));
    Answer resumed =
        call(second, "GET", "/v1/sessions/" + id + "/events?after=" + std::to_string(next_seq - 1));
    EXPECT_EQ(resumed.status, "200");
    EXPECT_EQ(resumed.body["data"][0]["cursor"], std::to_string(next_seq));

    Answer gone = call(second, "GET", "/v1/sessions/" + id + "/events?after=3");
    EXPECT_EQ(gone.status, "410");
    EXPECT_EQ(
        gone.body["error"]["message"],
        "cursor 3 is older than the retained buffer (oldest is " + std::to_string(next_seq) + ")");

    // Only the restored session asked to resume, naming the ledgered id.
    const auto resumes = files.received("session/resume");
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0]["params"]["sessionId"], acp_session_id);
    EXPECT_EQ(files.received("session/set_mode").back()["params"]["modeId"], "default");
    const std::string warning =
        "session/resume failed, starting a new Claude Code session: session " + acp_session_id +
        " not found";
    const json restored = ledger_of(files, id);
    if (c.agent_keeps_session) {
      EXPECT_EQ(files.received("session/new").size(), 1u);
      EXPECT_EQ(restored["acp_session_id"], acp_session_id);
      EXPECT_EQ(second.log().find(warning), std::string::npos);
    } else {
      EXPECT_EQ(files.received("session/new").size(), 2u);
      EXPECT_NE(restored["acp_session_id"], acp_session_id);
      EXPECT_NE(second.log().find(warning), std::string::npos) << second.log();
    }
    EXPECT_EQ(restored["mode"], "default");

    // The FIFO is refused at once with its warning, and the process goes on
    // answering.
    Answer fifo = call(second, "GET", "/v1/sessions/sesn_fifo");
    EXPECT_EQ(fifo.status, "404");
    EXPECT_NE(second.log().find("could not read the session ledger " + files.ledger("sesn_fifo")),
              std::string::npos)
        << second.log();
    EXPECT_EQ(call(second, "GET", "/v1/sessions/" + id).status, "200");
  }
}

// The cursor of an event of a page.
std::uint64_t cursor_of(const json& event) {
  return std::stoull(event["cursor"].get<std::string>());
}

// The fake's script of the kill loop: every prompt streams `titles` title
// updates, `per_pause` at a time with a pause of `pause_ms` between them,
// before it answers.
json burst_script(int titles, int per_pause, int pause_ms) {
  json steps = json::array();
  for (int i = 0; i < titles; ++i) {
    steps.push_back(
        {{"update",
          {{"sessionUpdate", "session_info_update"}, {"title", "title " + std::to_string(i)}}}});
    if (i % per_pause == per_pause - 1) steps.push_back({{"sleep_ms", pause_ms}});
  }
  return json{{"store", true}, {"methods", {{"session/prompt", {{"steps", steps}}}}}};
}

// Brings the session `id` up in `served`: creates it in `cwd` when `id` is
// empty (setting `id`), else restores it with its first lookup; then waits
// for its "ready" stage and posts a message that starts a turn. False after
// a failure, which is reported.
bool bring_up(const Served& served, std::string& id, const std::string& cwd) {
  if (id.empty()) {
    const Reply created = served.create({{"cwd", cwd}});
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status != 201) return false;
    id = created.value()["id"];
  } else {
    const Reply view = http(served.port(), "GET", "/v1/sessions/" + id);
    EXPECT_EQ(view.status, 200) << view.body << served.log();
    if (view.status != 200) return false;
  }
  const bool ready = eventually([&] { return has_stage(json(served.events(id)), "ready"); }, 30s);
  EXPECT_TRUE(ready) << served.log();
  if (!ready) return false;
  const Reply posted = served.post(
      id, {{{"type", "user.message"}, {"content", {{{"type", "text"}, {"text", "go"}}}}}});
  EXPECT_EQ(posted.status, 200) << posted.body;
  return posted.status == 200;
}

// A serve stopped by SIGTERM ledgers the events that end its sessions (the
// adapter's exit and the idle status) before it ends: the next one numbers
// on right after them, never with their cursors, and a client that read
// everything resumes from its last cursor without a 410.
TEST(AgentLedger, AServeStoppedBySigtermLedgersTheEndOfItsSessions) {
  LedgerFiles files;
  std::string id;
  std::uint64_t ready = 0;
  {
    Served first(files.serve_args());
    ASSERT_FALSE(first.address().empty()) << first.log();
    Answer created = call(first, "POST", "/v1/sessions", json{{"cwd", files.work()}});
    ASSERT_EQ(created.status, "201") << created.body.dump();
    id = created.body["id"];
    json events;
    ASSERT_TRUE(eventually([&] { return has_stage(events = events_of(first, id), "ready"); }, 30s))
        << first.log();
    ready = cursor_of(events.back());
    ::kill(first.pid(), SIGTERM);
    first.wait();
  }
  // The seven keys; next_seq above the session's two end events.
  const json ledger = ledger_of(files, id);
  EXPECT_EQ(ledger.size(), 7u) << ledger.dump();
  EXPECT_EQ(ledger.value("next_seq", std::uint64_t{0}), ready + 3) << ledger.dump();
  Served second(files.serve_args());
  ASSERT_FALSE(second.address().empty()) << second.log();
  Answer resumed =
      call(second, "GET", "/v1/sessions/" + id + "/events?after=" + std::to_string(ready + 2));
  ASSERT_EQ(resumed.status, "200") << resumed.body.dump() << second.log();
  json events;
  ASSERT_TRUE(eventually([&] { return !(events = events_of(second, id)).empty(); }, 30s))
      << second.log();
  EXPECT_EQ(events[0]["cursor"], std::to_string(ready + 3));
  EXPECT_EQ(events[0]["stage"], "launching");
}

// One event stream of a session read by curl (`Last-Event-ID` set to the
// reader's cursor when it has one) until its connection ends.
class StreamReader {
 public:
  StreamReader(const Served& served, const std::string& id, std::optional<std::uint64_t> after) {
    std::vector<std::string> args = {
        "-sS",         "-N", "--max-time",   "300", "-o",
        dir_ / "body", "-w", "%{http_code}", "-H",  "Authorization: Bearer tok"};
    if (after) args.insert(args.end(), {"-H", "Last-Event-ID: " + std::to_string(*after)});
    args.push_back(served.url("/v1/sessions/" + id + "/events/stream"));
    pid_ = spawn_to_files("/usr/bin/curl", args, {}, dir_ / "status", dir_ / "err");
  }
  ~StreamReader() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    finish();
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Waits for curl to end: its connection closed with the process serving
  // it (or, after a generous wait, curl is killed).
  void finish() {
    if (pid_ <= 0) return;
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  // The answer's status; 0 before curl has ended.
  int status() const {
    const std::string text = read_file(dir_ / "status");
    return text.empty() ? 0 : std::stoi(text);
  }
  std::string body() const { return read_file(dir_ / "body"); }

  // The complete frames read so far: (cursor, the event's JSON text).
  std::vector<std::pair<std::uint64_t, std::string>> frames() const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    const std::string text = body();
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2) {
      const std::string frame = text.substr(at, end - at);
      if (!frame.starts_with("id: ")) continue;  // a keep-alive comment
      const std::size_t data = frame.find("\ndata: ");
      if (data == std::string::npos) continue;
      out.emplace_back(std::stoull(frame.substr(4, data - 4)), frame.substr(data + 7));
    }
    return out;
  }

  // The cursor of the last idle event that ends a turn read so far.
  std::optional<std::uint64_t> turn_end() const {
    std::optional<std::uint64_t> last;
    for (const auto& [seq, text] : frames()) {
      const json event = json::parse(text, nullptr, false);
      if (event.value("type", "") == "session.status_idle" && event.contains("stop_reason") &&
          event["stop_reason"].value("type", "") == "end_turn")
        last = seq;
    }
    return last;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// What readers saw of the sessions across processes: every (cursor, event)
// by session, and each reader's cursor.
struct Seen {
  std::map<std::string, std::map<std::uint64_t, std::string>> events;
  std::map<std::string, std::optional<std::uint64_t>> cursors;

  // Takes in what `reader` read of `id` after its cursor, checking that no
  // cursor comes again with another event; answers the cursor of the first
  // event it read.
  std::optional<std::uint64_t> take(const std::string& id, const StreamReader& reader) {
    const auto frames = reader.frames();
    auto& known = events[id];
    for (const auto& [seq, text] : frames) {
      auto [it, inserted] = known.emplace(seq, text);
      EXPECT_TRUE(inserted || it->second == text) << "session " << id << ": cursor " << seq
                                                  << " was " << it->second << ", and then " << text;
    }
    if (frames.empty()) return std::nullopt;
    cursors[id] = frames.back().first;
    return frames.front().first;
  }
};

// Whether the first event `reader` read is the first a restored session
// appends (its "launching" stage): a reader that resumes in a restored
// session has missed none of its events.
bool starts_at_launch(const StreamReader& reader) {
  const auto frames = reader.frames();
  if (frames.empty()) return false;
  return json::parse(frames.front().second, nullptr, false).value("stage", "") == "launching";
}

// A process killed with SIGKILL while sessions stream bursts of events, its
// sessions restored by the next process on the same state directory, again
// and again, and then one stopped by SIGTERM. Every session is followed by
// an event stream that resumes from its last cursor. The followed session
// runs a burst in each process and is quiet, its reader having read it
// all, when the process dies: its reader is answered 200 and goes on with
// the very next cursor every time. The other sessions are in the middle of
// their bursts at every kill, so that the ledger's thread has their files
// to write as the process dies: their readers never see a cursor again
// with another event (one that had not been sent everything readable when
// the process died is answered 410, the gap lying above its cursor), and
// every reader that resumes gets the restored session's first event first.
TEST(AgentLedger, ReadersResumeAfterKillsWithTheNextCursorAndNeverSeeOneAgain) {
  constexpr int kKills = 10;
  constexpr int kBusy = 4;
  LedgerFiles files;
  write_file(files.work() + "/fake_acp.json", burst_script(300, 10, 1).dump());
  std::vector<std::string> busy_dirs;
  for (int i = 0; i < kBusy; ++i)
    busy_dirs.push_back(files.session_dir("busy" + std::to_string(i), burst_script(4000, 1, 5)));
  std::string id;
  std::vector<std::string> busy_ids(kBusy);
  Seen seen;
  int busy_resumed = 0;        // busy readers answered 200 after a restore
  int busy_gone = 0;           // ... and 410
  std::uint64_t turn_end = 0;  // the cursor of the followed session's last turn end
  for (int round = 0; round <= kKills; ++round) {
    const bool sigterm = round == kKills;
    SCOPED_TRACE("round " + std::to_string(round));
    Served served(files.serve_args());
    ASSERT_NE(served.port(), 0) << served.log();
    std::vector<std::unique_ptr<StreamReader>> busy_readers;
    for (int i = 0; i < kBusy; ++i) {
      ASSERT_TRUE(bring_up(served, busy_ids[i], busy_dirs[i]));
      busy_readers.push_back(
          std::make_unique<StreamReader>(served, busy_ids[i], seen.cursors[busy_ids[i]]));
    }
    ASSERT_TRUE(bring_up(served, id, files.work()));
    const std::optional<std::uint64_t> cursor = seen.cursors[id];
    StreamReader reader(served, id, cursor);
    ASSERT_TRUE(eventually([&] { return reader.turn_end().has_value(); }, 60s))
        << reader.body().substr(0, 300) << served.log();
    turn_end = *reader.turn_end();
    if (sigterm) {
      ::kill(served.pid(), SIGTERM);
      served.wait();
    } else {
      served.kill();
    }
    reader.finish();
    const std::optional<std::uint64_t> first = seen.take(id, reader);
    if (cursor) {
      EXPECT_EQ(reader.status(), 200) << reader.body().substr(0, 300);
      EXPECT_EQ(first, *cursor + 1) << "the reader had read cursor " << *cursor;
      EXPECT_TRUE(starts_at_launch(reader)) << reader.body().substr(0, 300);
    }
    for (int i = 0; i < kBusy; ++i) {
      busy_readers[i]->finish();
      const std::optional<std::uint64_t> busy_cursor = seen.cursors[busy_ids[i]];
      if (busy_readers[i]->status() == 410) {
        ++busy_gone;
        const json error = json::parse(busy_readers[i]->body(), nullptr, false);
        const std::string message = error.is_object() ? error["error"].value("message", "") : "";
        const std::string prefix = "cursor " + std::to_string(busy_cursor.value_or(0)) +
                                   " is older than the retained buffer (oldest is ";
        ASSERT_TRUE(message.starts_with(prefix)) << busy_readers[i]->body();
        EXPECT_GT(std::stoull(message.substr(prefix.size())), busy_cursor.value_or(0) + 1);
        // Read on from whatever the next process retains.
        seen.cursors[busy_ids[i]].reset();
        continue;
      }
      EXPECT_EQ(busy_readers[i]->status(), 200) << busy_readers[i]->body().substr(0, 300);
      const std::optional<std::uint64_t> busy_first = seen.take(busy_ids[i], *busy_readers[i]);
      if (busy_cursor) {
        ++busy_resumed;
        EXPECT_EQ(busy_first, *busy_cursor + 1);
        EXPECT_TRUE(starts_at_launch(*busy_readers[i])) << busy_readers[i]->body().substr(0, 300);
      }
    }
  }
  // The process stopped by SIGTERM ledgered the events that ended the
  // followed session (the adapter's exit and the idle status after its
  // turn's end) before it ended, and its reader was sent them.
  EXPECT_EQ(ledger_of(files, id).value("next_seq", std::uint64_t{0}), turn_end + 3)
      << ledger_of(files, id).dump();
  EXPECT_EQ(seen.cursors[id], turn_end + 2);
  // A last process: the followed reader goes on right after them.
  Served last(files.serve_args());
  ASSERT_NE(last.port(), 0) << last.log();
  ASSERT_TRUE(bring_up(last, id, files.work()));
  const std::optional<std::uint64_t> cursor = seen.cursors[id];
  StreamReader reader(last, id, cursor);
  ASSERT_TRUE(eventually([&] { return reader.turn_end().has_value(); }, 60s)) << reader.body();
  last.kill();
  reader.finish();
  EXPECT_EQ(reader.status(), 200);
  EXPECT_EQ(seen.take(id, reader), turn_end + 3);
  EXPECT_TRUE(starts_at_launch(reader)) << reader.body().substr(0, 300);
  // Busy readers that had been sent everything came by.
  EXPECT_GT(busy_resumed, 0);
  std::cout << "busy readers resumed " << busy_resumed << ", told 410 " << busy_gone << "\n";
}

// What the open file `fd` holds, from its start.
std::string contents_of(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return test_support::read_to_end(fd);
}

// The ledger is replaced whole at every rewrite, never written where it
// lies: each version seen while a turn streams events is a file of its own
// (a new inode), still holding what it held when it was seen, and a
// temporary that a failed write left behind is overwritten and renamed away.
TEST(AgentLedger, EveryRewriteIsANewFileRenamedOverTheLedger) {
  LedgerFiles files;
  write_file(files.work() + "/fake_acp.json", burst_script(40, 1, 30).dump());
  Served served(files.serve_args());
  ASSERT_NE(served.port(), 0) << served.log();
  const Reply created = served.create({{"cwd", files.work()}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.value()["id"];
  ASSERT_TRUE(eventually([&] { return has_stage(json(served.events(id)), "ready"); }, 30s))
      << served.log();
  ASSERT_TRUE(eventually([&] { return ledger_of(files, id).size() == 7; })) << served.log();
  // Left as a write cut short leaves it: longer than an entry, mode 0600.
  write_file(files.ledger(id) + ".tmp", std::string(10000, 'x'));
  ASSERT_EQ(::chmod((files.ledger(id) + ".tmp").c_str(), 0600), 0);

  struct Version {
    int fd;
    std::string bytes;  // as first read
  };
  std::vector<Version> versions;
  // Opens the ledger when it is another file than the last one seen.
  const auto look = [&] {
    const int fd = ::open(files.ledger(id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat now {
    }, last{};
    if (!versions.empty() && ::fstat(fd, &now) == 0 && ::fstat(versions.back().fd, &last) == 0 &&
        now.st_ino == last.st_ino) {
      ::close(fd);
      return;
    }
    versions.push_back({fd, contents_of(fd)});
  };
  look();
  const Reply posted = served.post(
      id, {{{"type", "user.message"}, {"content", {{{"type", "text"}, {"text", "go"}}}}}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  json events;
  ASSERT_TRUE(eventually(
      [&] {
        look();
        events = json(served.events(id));
        return events.size() > 40 && events.back()["type"] == "session.status_idle";
      },
      60s))
      << served.log();
  const std::uint64_t next_seq = cursor_of(events.back()) + 1;
  ASSERT_TRUE(eventually([&] {
    look();
    return ledger_of(files, id).value("next_seq", std::uint64_t{0}) == next_seq;
  }));

  // Seen more than twice while the turn ran: each one its own file, as it was.
  EXPECT_GT(versions.size(), 2u);
  std::set<ino_t> inodes;
  std::uint64_t last_seq = 0;
  for (const Version& version : versions) {
    struct stat st {};
    ASSERT_EQ(::fstat(version.fd, &st), 0);
    inodes.insert(st.st_ino);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(contents_of(version.fd), version.bytes);
    const json ledger = json::parse(version.bytes, nullptr, false);
    ASSERT_TRUE(ledger.is_object()) << version.bytes;
    EXPECT_GT(ledger.value("next_seq", std::uint64_t{0}), last_seq) << version.bytes;
    last_seq = ledger.value("next_seq", std::uint64_t{0});
    ::close(version.fd);
  }
  EXPECT_EQ(inodes.size(), versions.size());
  EXPECT_FALSE(std::filesystem::exists(files.ledger(id) + ".tmp"));
  EXPECT_EQ(served.log().find("could not write the session ledger"), std::string::npos)
      << served.log();
}

// Restores read the ledger on the blocking pool, and at most 16 MiB of it: a
// sparse GiB planted at a session's name answers 404 with one warning and
// is not read into memory, and while the restore's read is held (by the
// test build's hold file) the process answers other requests.
TEST(AgentLedger, AnOversizedLedgerIsRefusedWhileOtherRequestsAreAnswered) {
  LedgerFiles files;
  EnvChanges env = files.env();
  env["TANDOR_RADU_TEST_LEDGER_HOLD_FILE"] = "hold";
  Served served(files.serve_args(), env);
  ASSERT_NE(served.port(), 0) << served.log();
  const Reply created = served.create({{"cwd", files.work()}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string live = created.value()["id"];

  const std::string sessions = files.state() + "/sessions";
  std::filesystem::create_directories(sessions);
  const std::string big = files.ledger("sesn_big");
  write_file(big, "{}");
  std::filesystem::resize_file(big, std::uintmax_t{1} << 30);
  const std::uint64_t peak_before =
      (static_cast<std::uint64_t>(status_kib(served.pid(), "VmHWM")) * 1024);

  write_file(sessions + "/hold", "");
  auto lookup = std::async(std::launch::async,
                           [&] { return http(served.port(), "GET", "/v1/sessions/sesn_big"); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sessions + "/hold.held"); }, 30s))
      << served.log();
  // The restore is inside its read: other requests are answered meanwhile.
  const Reply view = http(served.port(), "GET", "/v1/sessions/" + live);
  EXPECT_EQ(view.status, 200) << view.body;
  const Reply page = http(served.port(), "GET", "/v1/sessions/" + live + "/events");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(lookup.wait_for(0s), std::future_status::timeout)
      << "the lookup was answered before its read was let go";

  std::filesystem::remove(sessions + "/hold");
  const Reply refused = lookup.get();
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(refused.value()["error"]["message"], "session sesn_big not found");
  const std::vector<json> warnings = served.log_lines(
      "could not read the session ledger " + big + ": " + big + " holds more than 16777216 bytes");
  ASSERT_EQ(warnings.size(), 1u) << served.log();
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["target"], "tandor_radu::agent::ledger");
  // Nothing near the file's size was read into memory.
  EXPECT_LT((static_cast<std::uint64_t>(status_kib(served.pid(), "VmHWM")) * 1024),
            peak_before + (std::uint64_t{256} << 20));
}

}  // namespace
}  // namespace radu::e2e
