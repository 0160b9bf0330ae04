// The ring: reading ring.json, choosing and checking targets, and delivering
// one task's ring against a fake target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_ring.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "daemon/ring.hpp"
#include "daemon/state.hpp"
#include "net/http_client.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "task/records.hpp"

namespace radu::daemon {
namespace {

using fakes::FakeRing;
using fakes::Reply;
using std::chrono::milliseconds;
using test_support::LogCapture;
using test_support::read_file_or;
using test_support::TempDir;
using test_support::write_file;

const std::string kTarget = R"({"url":"https://ring.example/rpc","token":"tok-1"})";

// ---- ring.json as a file ---------------------------------------------------

struct FileCase {
  const char* name;
  // Puts something at `path` (the configuration) inside `dir`.
  void (*make)(const std::string& dir, const std::string& path);
  bool read;
};

// Each case builds one kind of filesystem object at the configuration path. Only a regular file
// with mode 0600, owned by the test's user, no longer than kMaxRingConfigBytes and holding one
// whole JSON value of a known shape is expected to be read. The setuid case shows that only the
// permission bits are compared.
const FileCase kFileCases[] = {
    {"regular 0600", [](const std::string&, const std::string& p) { write_file(p, kTarget, 0600); },
     true},
    {"missing", [](const std::string&, const std::string&) {}, false},
    {"mode 0644", [](const std::string&, const std::string& p) { write_file(p, kTarget, 0644); },
     false},
    {"mode 0400", [](const std::string&, const std::string& p) { write_file(p, kTarget, 0400); },
     false},
    {"setuid bit ignored",
     [](const std::string&, const std::string& p) { write_file(p, kTarget, 04600); }, true},
    {"another owner",
     [](const std::string&, const std::string& p) {
       // The content is valid, so only the change of owner can make the read fail. In this void
       // lambda, a failing ASSERT returns from the lambda alone, and the loop goes on to the next
       // case.
       write_file(p, kTarget, 0600);
       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
     },
     false},
    {"link to a valid file",
     [](const std::string& d, const std::string& p) {
       write_file(d + "/real.json", kTarget, 0600);
       // The link points at a file that would pass on its own, so the refusal comes from the path
       // being a link and not from what it leads to.
       ASSERT_EQ(::symlink((d + "/real.json").c_str(), p.c_str()), 0);
     },
     false},
    {"fifo",
     [](const std::string&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     false},
    {"directory",
     [](const std::string&, const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0600), 0); },
     false},
    {"exactly 1 MiB",
     [](const std::string&, const std::string& p) {
       std::string bytes = kTarget;
       // The JSON is padded with spaces, which JSON allows after a value, so the size alone
       // decides this case and the next one.
       bytes.resize(kMaxRingConfigBytes, ' ');
       write_file(p, bytes, 0600);
     },
     true},
    {"1 MiB and one byte",
     [](const std::string&, const std::string& p) {
       std::string bytes = kTarget;
       // One byte over the bound fails, although the content is still valid JSON.
       bytes.resize(kMaxRingConfigBytes + 1, ' ');
       write_file(p, bytes, 0600);
     },
     false},
    {"not JSON", [](const std::string&, const std::string& p) { write_file(p, "{\"url\":", 0600); },
     false},
    {"trailing bytes",
     [](const std::string&, const std::string& p) { write_file(p, kTarget + " x", 0600); }, false},
    {"neither shape",
     [](const std::string&, const std::string& p) { write_file(p, R"({"url":"x"})", 0600); },
     false},
};

TEST(RingConfigFile, OnlyAPrivateRegularFileOfTheUserIsRead) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A fresh TempDir per case keeps a FIFO, directory or link from one case out of the next.
    const std::string path = dir / "ring.json";
    c.make(dir.path(), path);
    // A FIFO without a writer must not hold the read: it would hang here.
    auto config = read_ring_config(path);
    EXPECT_EQ(config.has_value(), c.read);
    if (config) {
      // A file that passes here always holds the single-target shape. Had it parsed as named
      // sessions, std::get would throw and fail the test.
      EXPECT_EQ(std::get<Target>(*config), (Target{"https://ring.example/rpc", "tok-1"}));
    }
  }
}

// ---- the two shapes --------------------------------------------------------

TEST(RingConfigShapes, NamedTargetsOrOneTarget) {
  const Target a{"https://a.example/", "ta"};
  const Target b{"https://b.example/", "tb"};
  struct Case {
    const char* json;
    std::optional<RingConfig> expected;
  };
  // RingConfig holds either named sessions or one Target. Unknown keys are ignored at both levels,
  // and a target may also be written as a two-element array [url, token]. When "targets" is not a
  // valid map of targets, parsing falls back to the single-target keys beside it. A duplicate key
  // in the top-level object is refused in both shapes.
  const Case cases[] = {
      {R"({"targets":{"alpha":{"url":"https://a.example/","token":"ta"}},"other":1})",
       RingConfig(RingSessions{{"alpha", a}})},
      {R"({"targets":{"alpha":["https://a.example/","ta"],"beta":{"url":"https://b.example/","token":"tb","x":0}}})",
       RingConfig(RingSessions{{"alpha", a}, {"beta", b}})},
      // A repeated session name keeps the last target.
      {R"({"targets":{"alpha":{"url":"https://b.example/","token":"tb"},"alpha":{"url":"https://a.example/","token":"ta"}}})",
       RingConfig(RingSessions{{"alpha", a}})},
      {R"({"targets":{}})", RingConfig(RingSessions{})},
      {R"({"url":"https://a.example/","token":"ta","note":"x"})", RingConfig(a)},
      {R"(["https://a.example/","ta"])", RingConfig(a)},
      // Targets that are not targets, beside a valid single target.
      {R"({"targets":5,"url":"https://a.example/","token":"ta"})", RingConfig(a)},
      {R"({"targets":{"alpha":{"url":1}},"url":"https://a.example/","token":"ta"})", RingConfig(a)},
      // A repeated "targets" fails the named form.
      {R"({"targets":{},"targets":{}})", std::nullopt},
      {R"({"url":"https://a.example/","url":"https://b.example/","token":"ta"})", std::nullopt},
      {R"(["https://a.example/","ta","x"])", std::nullopt},
      {R"(["https://a.example/"])", std::nullopt},
      {R"({"url":"https://a.example/"})", std::nullopt},
      {R"({"url":"https://a.example/","token":7})", std::nullopt},
      {R"("https://a.example/")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // parse_ring_config takes the text itself, so these cases need no file and no permission
    // checks.
    EXPECT_EQ(parse_ring_config(c.json), c.expected);
  }
}

// ---- choosing and checking a target ----------------------------------------

TEST(RingTarget, SessionsServeTheirNamesAndTheSingleTargetServesTasksWithout) {
  TempDir dir;
  const std::string single = dir / "single.json";
  const std::string named = dir / "named.json";
  write_file(single, R"({"url":"https://one.example/","token":"t1"})", 0600);
  // "bad" uses plain http to a host that is not loopback, which check_ring_target refuses.
  write_file(named,
             R"({"targets":{"alpha":{"url":"https://alpha.example/","token":"ta"},)"
             R"("bad":{"url":"http://10.0.0.5/","token":"tb"}}})",
             0600);

  // A single target serves only tasks without a session. Named sessions serve only their own names
  // and never a task without one.
  EXPECT_EQ(ring_target(single, std::nullopt), (Target{"https://one.example/", "t1"}));
  EXPECT_EQ(ring_target(single, "alpha"), std::nullopt);
  EXPECT_EQ(ring_target(named, "alpha"), (Target{"https://alpha.example/", "ta"}));
  EXPECT_EQ(ring_target(named, "beta"), std::nullopt);
  EXPECT_EQ(ring_target(named, std::nullopt), std::nullopt);
  // A named target that fails the checks is no target.
  EXPECT_EQ(ring_target(named, "bad"), std::nullopt);
  // A missing file gives no target rather than an error.
  EXPECT_EQ(ring_target(dir / "missing.json", std::nullopt), std::nullopt);
}

TEST(RingTargetCheck, SchemeHostUserQueryAndToken) {
  struct Case {
    std::string url;
    std::string token;
    bool passes;
  };
  const Case cases[] = {
      {"https://10.0.0.5/rpc", "tok", true},
      {"https://ring.example:8443/a/b#frag", "A-z_0.9", true},
      {"http://localhost:8080/rpc", "tok", true},
      {"http://LOCALHOST/rpc", "tok", true},  // serialised in lower case
      {"http://127.0.0.1:9/rpc", "tok", true},
      {"http://[::1]:9/rpc", "tok", true},
      {"http://[0:0::1]/rpc", "tok", true},  // serialised as [::1]
      // Hosts in other scripts are checked as the ASCII they map to.
      {"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:9/rpc", "tok", true},
      {"http://\uFF11\uFF12\uFF17\uFF0E\uFF10\uFF0E\uFF10\uFF0E\uFF11/rpc", "tok", true},
      {"https://b\u00FCcher.example/rpc", "tok", true},
      {"http://b\u00FCcher.example/rpc", "tok", false},
      {"https://xn--a.example/rpc", "tok", false},
      {"http://10.0.0.5/rpc", "tok", false},
      {"http://127.0.0.2/rpc", "tok", false},
      {"http://localhost.example/rpc", "tok", false},
      {"ftp://ring.example/", "tok", false},
      {"wss://ring.example/", "tok", false},
      {"https://user@ring.example/", "tok", false},
      {"https://:pw@ring.example/", "tok", false},
      {"https://ring.example/rpc?x=1", "tok", false},
      {"https://ring.example/rpc?", "tok", false},
      {"not a url", "tok", false},
      {"https://ring.example/", "", false},
      {"https://ring.example/", "two words", false},
      {"https://ring.example/", "tok/en", false},
      {"https://ring.example/", std::string(16384, 'a'), true},
      {"https://ring.example/", std::string(16385, 'a'), false},
  };
  for (const Case& c : cases) {
    // The token is cut to 20 characters so that the 16 KiB cases still give a readable trace.
    SCOPED_TRACE(c.url + " " + c.token.substr(0, 20));
    const Target target{c.url, c.token};
    auto checked = check_ring_target(target);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (checked) {
      EXPECT_EQ(*checked, target);
    }
  }
}

TEST(RingAuthorization, ControlBytesAreRefused) {
  // The header value is the token after a fixed scheme word and a space. A tab passes, but
  // newline, NUL and DEL make the whole header absent, so no request can carry them.
  EXPECT_EQ(ring_authorization("abc"), "TandorRadu abc");
  EXPECT_EQ(ring_authorization("a\tb"), "TandorRadu a\tb");
  EXPECT_EQ(ring_authorization("a\nb"), std::nullopt);
  EXPECT_EQ(ring_authorization(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(ring_authorization("a\x7f"), std::nullopt);
}

// ---- delivery --------------------------------------------------------------

class RingDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's clock is manual, so each request id below is derived from 1'700'000'000'123
    // and does not move during a test.
    timing.clock = &clock;
    // One-millisecond pauses keep the retry cases fast. The one test that measures real pauses
    // sets production timing again itself.
    timing.ring.first_retry_pause = milliseconds(1);
    timing.ring.second_retry_pause = milliseconds(1);
    timing.ring.request_limit = milliseconds(5000);
  }

  // An ended task with its records; `session` is its ring session.
  void ended_task(const std::string& id, std::optional<std::string> session = std::nullopt) {
    // Both 4242 values agree with the .pgid record written below. The bad-meta case breaks that
    // agreement on purpose.
    task::Metadata meta{id, 4242, 4242, 1, "boot", 1000, 60, std::move(session)};
    // A log, metadata, a pgid record and an exit fact together make a task that has ended and can
    // be rung.
    write_file(tasks / (id + ".log"), "", 0600);
    write_file(tasks / (id + ".meta"), task::encode_metadata(meta), 0600);
    write_file(tasks / (id + ".pgid"), "4242\n", 0600);
    write_file(tasks / (id + ".exit"),
               task::encode_exit_fact({0, std::nullopt, 2000, std::nullopt}), 0600);
  }
  void single_target(const std::string& url, const std::string& token = "ring-token") {
    // Building the file with nlohmann::json escapes the URL and token, unlike the raw strings used
    // elsewhere.
    write_file(config, nlohmann::json{{"url", url}, {"token", token}}.dump(), 0600);
  }
  // deliver_ring returns only once the delivery has finished, so the checks after it see the final
  // request count and files.
  void deliver(const std::string& id) { deliver_ring(tasks.path(), id, config, timing); }
  // Delivers the ended task `id` to the one target, which answers `reply`;
  // answers how many requests were sent.
  std::size_t deliver_against(const std::string& id, const Reply& reply) {
    ended_task(id);
    single_target(ring.url());
    // One FakeRing serves every case of a loop, so only the difference in its count belongs to
    // this delivery.
    const std::size_t before = ring.count();
    ring.set_default(reply);
    deliver(id);
    return ring.count() - before;
  }
  // Gives the text of the task's outcome record, either "delivered\n" or "failed\n".
  std::string done(const std::string& id) { return read_file_or(tasks / (id + ".ring-done")); }

  TempDir tasks;
  TempDir state;
  const std::string config = state / "ring.json";
  // The delivery's JSON-RPC id is this clock reading, 1700000000123. It stays the same across the
  // three attempts because the clock is never advanced.
  ManualClock clock{1'700'000'000'123};
  task::Timing timing;
  LogCapture log;
  FakeRing ring;
};

// The line of a ring warning, as the log writes it after its timestamp.
std::string warning_tail(const std::string& message, const std::string& id) {
  // The log line starts with a timestamp, so callers match only its end with ends_with.
  return R"("level":"WARN","fields":{"message":")" + message + R"(","task_id":")" + id +
         R"("},"target":"tandor_radu::ring"})";
}

TEST_F(RingDelivery, RetriesAfterServerErrorsWithRealPausesAndOneId) {
  timing.ring = task::RingTiming{};  // the production pauses: 250 ms, then 500 ms
  ended_task("t1");
  single_target(ring.url());
  // Two server errors, then success: the third and last attempt delivers.
  ring.push_replies({Reply::answer(500), Reply::answer(500), Reply::answer(204)});

  deliver("t1");

  auto got = ring.received();
  ASSERT_EQ(got.size(), 3u);
  // GE rather than EQ, because scheduling can only lengthen the real pause between two arrivals.
  EXPECT_GE(got[1].at - got[0].at, milliseconds(250));
  EXPECT_GE(got[2].at - got[1].at, milliseconds(500));
  const std::string body =
      R"({"id":1700000000123,"jsonrpc":"2.0","method":"agent.background.ring","params":{"taskId":"t1"}})";
  // Every attempt repeats the same request, id included, so the target can tell a retry from a new
  // ring.
  for (const auto& arrival : got) {
    EXPECT_EQ(arrival.request.method, "POST");
    EXPECT_EQ(arrival.request.target, "/rpc");
    EXPECT_EQ(arrival.request.body, body);
    EXPECT_EQ(arrival.request.header("Authorization"), "TandorRadu ring-token");
    EXPECT_EQ(arrival.request.header("Content-Type"), "application/json");
  }
  // Success after retries writes no warning.
  EXPECT_EQ(done("t1"), "delivered\n");
  EXPECT_TRUE(log.lines().empty());
  struct stat st;
  // The lock file is left behind after delivery, empty and private to the user.
  ASSERT_EQ(::stat((tasks / "t1.ring-lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// An answer whose head carries `status` and whose body then breaks off:
// half of it and the connection closed (ShortBody) or kept open without a
// further byte (StallBody).
Reply broken_body(unsigned status, Reply::Action action) {
  // The body is well-formed JSON-RPC, so only the way it breaks off can make the answer fail.
  Reply reply = Reply::with(action);
  reply.status = status;
  reply.body = R"({"jsonrpc":"2.0","id":1,"result":null})";
  return reply;
}

TEST_F(RingDelivery, FailingAnswersExhaustTheAttempts) {
  struct Case {
    const char* name;
    Reply reply;
  };
  Reply redirect = Reply::answer(302);
  // The redirect names another path. The check after the loop shows it is never followed.
  redirect.headers.emplace_back("Location", "/elsewhere");
  const Case cases[] = {
      {"redirect", redirect},
      {"server error", Reply::answer(503)},
      {"unauthorized", Reply::answer(401)},
      {"multiple choices", Reply::answer(300)},
      {"reset", Reply::with(Reply::Action::Reset)},
      {"server error with its body cut off", broken_body(503, Reply::Action::ShortBody)},
  };
  // The fixture's tasks directory is shared by all cases, so each case needs its own task id.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(n++);
    // The log capture keeps lines from earlier cases, so only the lines added by this case are
    // counted.
    const std::size_t lines_before = log.lines().size();

    // Three requests means the first attempt plus two retries. Statuses 3xx and 4xx are retried
    // like 5xx and resets.
    EXPECT_EQ(deliver_against(id, c.reply), 3u);
    EXPECT_EQ(done(id), "failed\n");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_TRUE(
        lines.back().ends_with(warning_tail("ring delivery exhausted; polling will reconcile", id)))
        << lines.back();
    // Given up: a later delivery sends nothing.
    const std::size_t sent = ring.count();
    deliver(id);
    EXPECT_EQ(ring.count(), sent);
  }
  // Nothing followed the redirect.
  for (const auto& arrival : ring.received()) EXPECT_EQ(arrival.request.target, "/rpc");
}

// The status alone accepts a ring: its body is not read, so one that breaks
// off or is larger than the client reads does not fail the attempt.
TEST_F(RingDelivery, AnAcceptedAnswerDeliversWhateverItsBody) {
  // Only the status line and head decide the answer, so a 300 ms limit does not turn the stalled
  // body into a timeout.
  timing.ring.request_limit = milliseconds(300);
  Reply oversized = Reply::answer(200, "{}");
  // The declared length is one byte over what the client would read as a body, but the body is
  // never read.
  oversized.headers.emplace_back("Content-Length",
                                 std::to_string(net::RequestLimits{}.max_body + 1));
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"body cut off", broken_body(200, Reply::Action::ShortBody)},
      {"body stalled past the time limit", broken_body(202, Reply::Action::StallBody)},
      {"body over the limit", oversized},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a" + std::to_string(n++);
    // A 2xx status accepts the ring on the first attempt, whatever the body does next.
    EXPECT_EQ(deliver_against(id, c.reply), 1u);
    EXPECT_EQ(done(id), "delivered\n");
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RingDelivery, ATargetThatNeverAnswersTimesOutEachAttempt) {
  // Each of the three attempts runs into the 200 ms limit, so the test takes about 600 ms plus the
  // pauses.
  timing.ring.request_limit = milliseconds(200);
  ended_task("slow");
  single_target(ring.url());
  ring.set_default(Reply::with(Reply::Action::Hang));

  deliver("slow");

  EXPECT_EQ(ring.count(), 3u);
  EXPECT_EQ(done("slow"), "failed\n");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with(
      warning_tail("ring delivery exhausted; polling will reconcile", "slow")));
}

TEST_F(RingDelivery, SilentCasesSendAndWriteNothing) {
  // One target is configured, so each of these tasks is skipped for its own reason and not for the
  // lack of a target.
  single_target(ring.url());
  // A malformed exit fact.
  ended_task("bad-exit");
  write_file(tasks / "bad-exit.exit", R"({"code":0,"signal":"TERM","endedAt":1})", 0600);
  // No exit fact at all.
  ended_task("no-exit");
  ::unlink((tasks / "no-exit.exit").c_str());
  // Metadata that disagrees with its pgid record.
  ended_task("bad-meta");
  // The pgid record now disagrees with the 4242 in the metadata.
  write_file(tasks / "bad-meta.pgid", "17\n", 0600);
  // Already rung, whatever the record holds.
  ended_task("rung");
  // Only the presence of the outcome record matters, not what it holds.
  write_file(tasks / "rung.ring-done", "anything", 0600);
  // A ring session that the single target does not serve.
  ended_task("named", "alpha");

  for (const char* id : {"bad-exit", "no-exit", "bad-meta", "rung", "named"}) deliver(id);

  EXPECT_EQ(ring.count(), 0u);
  EXPECT_TRUE(log.lines().empty());
  // No outcome is written for these tasks, so tasks_to_ring keeps listing them and a later sweep
  // tries them again.
  for (const char* id : {"bad-exit", "no-exit", "bad-meta", "named"})
    EXPECT_FALSE(files::exists(tasks / (std::string(id) + ".ring-done"))) << id;
  EXPECT_EQ(done("rung"), "anything");
}

TEST_F(RingDelivery, ATaskWithoutTargetIsRungOnceItsTargetAppears) {
  ended_task("later", "alpha");
  // The configuration serves "beta" but not "alpha", the task's session.
  write_file(config, R"({"targets":{"beta":{"url":")" + ring.url() + R"(","token":"tb"}}})", 0600);
  deliver("later");
  EXPECT_EQ(ring.count(), 0u);
  EXPECT_FALSE(files::exists(tasks / "later.ring-done"));

  // The configuration is read again on each delivery, so the changed file takes effect without a
  // restart.
  write_file(config, R"({"targets":{"alpha":{"url":")" + ring.url() + R"(","token":"ta"}}})", 0600);
  deliver("later");
  ASSERT_EQ(ring.count(), 1u);
  // The token comes from the session's own target.
  EXPECT_EQ(ring.received()[0].request.header("Authorization"), "TandorRadu ta");
  EXPECT_EQ(done("later"), "delivered\n");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RingDelivery, TwoConcurrentDeliveriesSendOneRequest) {
  ended_task("twice");
  single_target(ring.url());
  Reply slow = Reply::answer(200);
  slow.delay = milliseconds(300);
  ring.set_default(slow);

  std::thread first([&] { deliver("twice"); });
  // This waits until the first delivery's request has reached the fake. Its answer is delayed 300
  // ms, so the first delivery still holds the lock.
  ASSERT_TRUE(ring.wait_for(1, milliseconds(10000)));
  // The first holds the lock while its request waits for the answer.
  deliver("twice");
  first.join();
  deliver("twice");  // and afterwards <id>.ring-done stops it

  EXPECT_EQ(ring.count(), 1u);
  EXPECT_EQ(done("twice"), "delivered\n");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RingDelivery, ALockFileThatCannotBeOpenedIsABookkeepingFailure) {
  ended_task("locked");
  single_target(ring.url());
  // A symlink to /dev/null takes the lock file's place, and the lock cannot be opened through it.
  ASSERT_EQ(::symlink("/dev/null", (tasks / "locked.ring-lock").c_str()), 0);

  deliver("locked");

  EXPECT_EQ(ring.count(), 0u);
  // No outcome is written, so the task stays a candidate for later sweeps.
  EXPECT_FALSE(files::exists(tasks / "locked.ring-done"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with(
      warning_tail("ring bookkeeping failed; polling will reconcile", "locked")));
}

// Waits on the scheduler until no delivery job is left (for a bounded time).
boost::asio::awaitable<void> settle(std::shared_ptr<DaemonState> state) {
  // Polls every 10 ms, at most 2000 times, so it gives up after about 20 seconds.
  for (int i = 0; i < 2000 && !state->rings_in_flight.empty(); ++i)
    co_await rt::sleep(milliseconds(10));
}

boost::asio::awaitable<std::vector<std::size_t>> three_sweeps(std::shared_ptr<DaemonState> state,
                                                              std::vector<std::string> ids) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::size_t> started;
  // start_ring_deliveries returns how many jobs it started; the counts are collected for the test
  // to compare.
  started.push_back(start_ring_deliveries(ex, state, ids));
  // The first job waits for its answer: a second sweep starts nothing.
  started.push_back(start_ring_deliveries(ex, state, ids));
  co_await settle(state);
  // Once it has ended, the task may be tried again (the job then finds the
  // outcome and sends nothing).
  started.push_back(start_ring_deliveries(ex, state, ids));
  co_await settle(state);
  co_return started;
}

TEST_F(RingDelivery, NoSecondJobStartsWhileATasksDeliveryRuns) {
  ended_task("busy");
  single_target(ring.url());
  Reply slow = Reply::answer(200);
  slow.delay = milliseconds(300);
  ring.set_default(slow);
  // The runtime drives the coroutine and the delivery jobs it starts on one executor.
  auto runtime = rt::Runtime::create().value();
  auto state = std::make_shared<DaemonState>();
  state->setup.tasks_dir = tasks.path();
  state->setup.ring_config = config;
  // The state carries the same paths and timing that the fixture's own deliver uses.
  state->setup.timing = timing;

  auto started = runtime.run(three_sweeps(state, {"busy"}));

  // 1, 0, 1: a job starts, the second sweep finds the task still in rings_in_flight, and the third
  // starts a job that finds "delivered" and sends nothing.
  EXPECT_EQ(started, (std::vector<std::size_t>{1, 0, 1}));
  EXPECT_TRUE(state->rings_in_flight.empty());
  EXPECT_EQ(ring.count(), 1u);
  EXPECT_EQ(done("busy"), "delivered\n");
}

TEST(RingCandidates, EndedTasksWithoutAnOutcome) {
  TempDir tasks;
  // Every task has a log. The records below decide which of them are still waiting for a ring.
  for (const char* id : {"a", "b", "c", "d"})
    write_file(tasks / (std::string(id) + ".log"), "", 0600);
  // The exit fact's content is not parsed when choosing candidates: "{}" is enough.
  write_file(tasks / "a.exit", "{}", 0600);
  write_file(tasks / "b.exit", "{}", 0600);
  write_file(tasks / "b.ring-done", "failed\n", 0600);
  write_file(tasks / "d.exit", "{}", 0600);
  // "b" already has an outcome and "c" has not ended, which leaves "a" and "d" in name order.
  EXPECT_EQ(tasks_to_ring(tasks.path()), (std::vector<std::string>{"a", "d"}));
  // A directory that does not exist gives a false result, not an empty list.
  EXPECT_FALSE(tasks_to_ring(tasks / "missing"));
}

}  // namespace
}  // namespace radu::daemon
