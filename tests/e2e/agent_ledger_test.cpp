// A session outlives its `agent serve` process: two processes in turn on one
// --state-dir, the first killed with SIGKILL, the second bringing the
// session back from the ledger on the first request that names it. Driven
// with curl; the adapter is the fake (tests/fakes/fake_acp.mjs) keeping the
// agent's own sessions in its working directory.
#include <sys/stat.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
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
    std::uint64_t next_seq = 0, reserved_seq = 0;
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
      // The reservation lies above every cursor handed out.
      reserved_seq = ledger.value("reserved_seq", std::uint64_t{0});
      EXPECT_GE(reserved_seq, next_seq);
      EXPECT_EQ(ledger.dump(), json({{"id", id},
                                     {"acp_session_id", acp_session_id},
                                     {"cwd", files.work()},
                                     {"mode", "bypassPermissions"},
                                     {"system", "be brief"},
                                     {"next_seq", next_seq},
                                     {"created_at", created_at},
                                     {"reserved_seq", reserved_seq}})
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
    // Numbered on from the reservation: a gap after the last cursor handed
    // out, never a cursor again.
    EXPECT_EQ(events[0]["stage"], "launching");
    EXPECT_EQ(events[0]["cursor"], std::to_string(reserved_seq));

    Answer gone = call(second, "GET", "/v1/sessions/" + id + "/events?after=3");
    EXPECT_EQ(gone.status, "410");
    EXPECT_EQ(gone.body["error"]["message"],
              "cursor 3 is older than the retained buffer (oldest is " +
                  std::to_string(reserved_seq) + ")");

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

// The cursor of the last event of a page's text, found without parsing the
// page; 0 when it holds none.
std::uint64_t last_cursor_in(const std::string& page) {
  const std::string key = "\"cursor\":\"";
  const std::size_t at = page.rfind(key);
  if (at == std::string::npos) return 0;
  return std::stoull(page.substr(at + key.size(), page.find('"', at + key.size())));
}

// Brings the session `id` up in `served`: creates it in `cwd` when `id` is
// empty (setting `id`), else restores it with its first lookup; then waits
// for its "ready" stage (setting `newest` to the newest cursor then) and
// posts a message that starts a turn. The cursor of the session's first
// event; nullopt after a failure, which is reported.
std::optional<std::uint64_t> bring_up(const Served& served, std::string& id, const std::string& cwd,
                                      std::uint64_t& newest) {
  std::optional<std::uint64_t> first;
  if (id.empty()) {
    const Reply created = served.create({{"cwd", cwd}});
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status != 201) return std::nullopt;
    id = created.value()["id"];
  } else {
    const Reply view = http(served.port(), "GET", "/v1/sessions/" + id);
    EXPECT_EQ(view.status, 200) << view.body << served.log();
    if (view.status != 200) return std::nullopt;
  }
  const bool ready = eventually(
      [&] {
        const std::vector<json> events = served.events(id);
        if (events.empty()) return false;
        first = cursor_of(events.front());
        newest = cursor_of(events.back());
        return has_stage(json(events), "ready");
      },
      30s);
  EXPECT_TRUE(ready) << served.log();
  if (!ready) return std::nullopt;
  const Reply posted = served.post(
      id, {{{"type", "user.message"}, {"content", {{{"type", "text"}, {"text", "go"}}}}}});
  EXPECT_EQ(posted.status, 200) << posted.body;
  if (posted.status != 200) return std::nullopt;
  return first;
}

// A process killed with SIGKILL in the middle of a burst of events, its
// sessions restored by the next process on the same state directory, again
// and again: whatever the ledger had written when the process died, the
// restored session numbers its events above every cursor a client read from
// the processes before it, so a client resuming after its cursor misses
// nothing new. Other sessions stay busy meanwhile, so that the ledger's
// writing thread has several files to keep up with, as on a machine where
// many agents work at once.
// A serve stopped by SIGTERM gives back what it reserved beyond its last
// event: the next one numbers on right after it, and a client that read
// everything resumes from its last cursor without a 410.
TEST(AgentLedger, AServeStoppedBySigtermLeavesNoGap) {
  LedgerFiles files;
  std::string id;
  std::uint64_t last = 0;
  {
    Served first(files.serve_args());
    ASSERT_FALSE(first.address().empty()) << first.log();
    Answer created = call(first, "POST", "/v1/sessions", json{{"cwd", files.work()}});
    ASSERT_EQ(created.status, "201") << created.body.dump();
    id = created.body["id"];
    ASSERT_TRUE(eventually([&] { return has_stage(events_of(first, id), "ready"); }, 30s))
        << first.log();
    ::kill(first.pid(), SIGTERM);
    first.wait();
    // The file numbers on from just after the events of the adapter's end
    // (which the entry of an ended session does not count), not from a
    // whole reservation above them.
    const json ledger = ledger_of(files, id);
    const std::uint64_t next_seq = ledger.value("next_seq", std::uint64_t{0});
    const std::uint64_t reserved_seq = ledger.value("reserved_seq", std::uint64_t{0});
    EXPECT_GE(reserved_seq, next_seq) << ledger.dump();
    EXPECT_LE(reserved_seq, next_seq + 16) << ledger.dump();
    last = std::max(next_seq, reserved_seq) - 1;
  }
  Served second(files.serve_args());
  ASSERT_FALSE(second.address().empty()) << second.log();
  Answer resumed =
      call(second, "GET", "/v1/sessions/" + id + "/events?after=" + std::to_string(last));
  ASSERT_EQ(resumed.status, "200") << resumed.body.dump() << second.log();
  json events;
  ASSERT_TRUE(eventually([&] { return !(events = events_of(second, id)).empty(); }, 30s))
      << second.log();
  EXPECT_EQ(events[0]["cursor"], std::to_string(last + 1));
}

TEST(AgentLedger, ARestoredSessionNumbersAboveEveryCursorAClientRead) {
  constexpr int kRounds = 20;
  constexpr int kBusy = 6;
  LedgerFiles files;
  // The followed session's burst: 6000 events, about 10 a millisecond.
  write_file(files.work() + "/fake_acp.json", burst_script(6000, 10, 1).dump());
  std::vector<std::string> busy_dirs;
  for (int i = 0; i < kBusy; ++i)
    busy_dirs.push_back(files.session_dir("busy" + std::to_string(i), burst_script(4000, 1, 5)));
  std::string id;
  std::vector<std::string> busy_ids(kBusy);
  std::uint64_t read_max = 0;  // the newest cursor read from any process so far
  int killed_in_burst = 0;     // rounds whose turn had not ended at the kill
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Served served(files.serve_args());
    ASSERT_NE(served.port(), 0) << served.log();
    for (int i = 0; i < kBusy; ++i) {
      std::uint64_t ignored = 0;
      ASSERT_TRUE(bring_up(served, busy_ids[i], busy_dirs[i], ignored));
    }
    std::uint64_t seen = 0;
    const bool restoring = !id.empty();
    const std::optional<std::uint64_t> first = bring_up(served, id, files.work(), seen);
    ASSERT_TRUE(first);
    if (restoring) {
      EXPECT_GT(*first, read_max) << "the client had read cursor " << read_max;
    }
    read_max = std::max(read_max, seen);
    if (round == kRounds) break;

    // Read the burst page by page and kill the process the moment a page
    // reaches a number of its events that differs from round to round; the
    // page is looked at closely only after the kill.
    const std::uint64_t kill_after = seen + 50 + (static_cast<std::uint64_t>(round) * 997) % 5000;
    std::string last_page;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (seen < kill_after && std::chrono::steady_clock::now() < until) {
      Reply page = http(served.port(), "GET",
                        "/v1/sessions/" + id + "/events?after=" + std::to_string(seen));
      const std::uint64_t last = page.status == 200 ? last_cursor_in(page.body) : 0;
      if (last == 0) continue;
      seen = last;
      last_page = std::move(page.body);
    }
    served.kill();
    ASSERT_GE(seen, kill_after);
    read_max = std::max(read_max, seen);
    if (last_page.find("session.status_idle") == std::string::npos) ++killed_in_burst;
  }
  // The kills came while events were still being appended.
  EXPECT_GT(killed_in_burst, 0);
}

// The most resident memory `pid` has used so far (VmHWM), in bytes.
std::uint64_t peak_memory(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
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
  const std::uint64_t peak_before = peak_memory(served.pid());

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
  EXPECT_LT(peak_memory(served.pid()), peak_before + (std::uint64_t{256} << 20));
}

}  // namespace
}  // namespace radu::e2e
