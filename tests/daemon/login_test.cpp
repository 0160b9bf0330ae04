// The login refresh: when a credential is fresh, which target is asked, every
// check of the answer, and how the credential file is written.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_ring.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "daemon/login.hpp"
#include "daemon/state.hpp"
#include "net/http_client.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace radu::daemon {
namespace {

using fakes::FakeRing;
using fakes::Reply;
using std::chrono::milliseconds;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::write_file;

// The TLS context is built once per process, on the first https request:
// the fakes' CA is trusted before any test runs.
class TrustTestCa : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TANDOR_RADU_TEST_ROOT_CA", fakes::TestCa::instance().ca_pem_path().c_str(), 1);
  }
};
// The registration runs during static initialisation, so gtest calls SetUp before any test starts.
// The variable exists only to force that registration.
[[maybe_unused]] ::testing::Environment* const kTrustTestCa =
    ::testing::AddGlobalTestEnvironment(new TrustTestCa);

// A fixed now in milliseconds, passed to the code under test in place of a real clock reading.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kMinute = 60'000;

// Credential JSON in the shape the freshness check reads: a managed flag, an expiry in ms and a
// dummy token.
std::string credential(bool managed, std::uint64_t expires_at) {
  return nlohmann::json{{"managed", managed}, {"expires_at", expires_at}, {"token", "x"}}.dump();
}

// Permission bits of path. A failed stat returns 07777, which no expected mode in these tests
// equals, so a missing path fails the comparison.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(LoginFreshness, ManagedWithMoreThanTwentyMinutesLeft) {
  TempDir dir;
  const std::string path = dir / "c.json";
  struct Case {
    const char* name;
    std::string bytes;
    bool fresh;
  };
  // Fresh requires managed to be boolean true and an unsigned integer expiry more than 20 minutes
  // past now, so exactly 20 minutes is stale. Wrong types and unparsable files count as not fresh
  // and raise no error.
  const Case cases[] = {
      {"30 minutes left", credential(true, kNow + 30 * kMinute), true},
      {"20 minutes and 1 ms", credential(true, kNow + 20 * kMinute + 1), true},
      {"exactly 20 minutes", credential(true, kNow + 20 * kMinute), false},
      {"expired", credential(true, kNow - kMinute), false},
      {"unmanaged", credential(false, kNow + 30 * kMinute), false},
      {"managed as a string", R"({"managed":"true","expires_at":1800000000000})", false},
      {"expiry as a float", R"({"managed":true,"expires_at":1.8e12})", false},
      {"negative expiry", R"({"managed":true,"expires_at":-1})", false},
      {"no expiry", R"({"managed":true})", false},
      {"not an object", "[true,1800000000000]", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes, 0600);
    EXPECT_EQ(credential_fresh(path, kNow), c.fresh);
  }
  ::unlink(path.c_str());
  // A missing file is not fresh.
  EXPECT_FALSE(credential_fresh(path, kNow));
  // A FIFO is not waited on.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(credential_fresh(path, kNow));
}

// Fixture with a temporary home for the credential files, a separate state directory holding the
// ring config, a fake ring and ring timing with a 5 s request limit that some tests shorten.
class LoginRefresh : public ::testing::Test {
 protected:
  void SetUp() override { timing.request_limit = milliseconds(5000); }

  std::string cli_dir() const { return home / ".tandor/cli"; }
  // develop and production name the only two files a refresh may write, both in home/.tandor/cli.
  std::string develop() const { return credential_path(home.path(), "develop"); }
  std::string production() const { return credential_path(home.path(), "production"); }
  // Writes a config with a single top-level url and token at mode 0600. The same config at mode
  // 0644 is ignored, as NoConfigurationOrNoUsableTargetEndsQuietly shows.
  void single_target(const std::string& url) {
    write_file(config, nlohmann::json{{"url", url}, {"token", "login-token"}}.dump(), 0600);
  }
  // An answer for `path` with a managed content that expires in an hour.
  static nlohmann::json answer_for(const std::string& path) {
    // Both the content's expiry and the answer's expires_at lie an hour past kNow, so the answer
    // is not stale and the written credential counts as fresh.
    return {{"path", path},
            {"content", credential(true, kNow + 60 * kMinute)},
            {"expires_at", kNow + 60 * kMinute}};
  }
  static Reply rpc(const nlohmann::json& body) { return Reply::answer(200, body.dump()); }
  // One refresh at the fixed kNow: it reads config and writes under home.
  Status refresh() { return login_refresh(home.path(), config, kNow, timing); }

  TempDir home;
  TempDir state;
  const std::string config = state / "ring.json";
  task::RingTiming timing;
  FakeRing ring;
};

// develop is fresh and production has expired, yet no request is made: one fresh credential is
// enough.
TEST_F(LoginRefresh, AFreshCredentialSendsNothing) {
  ASSERT_EQ(::mkdir((home / ".tandor").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(cli_dir().c_str(), 0700), 0);
  write_file(develop(), credential(true, kNow + 30 * kMinute), 0600);
  write_file(production(), credential(true, kNow - kMinute), 0600);
  single_target(ring.url());

  EXPECT_TRUE(refresh());
  EXPECT_EQ(ring.count(), 0u);
}

// None of these sends a request. The cases are a missing config, a config whose only target is
// plain http to a non-local address, and a config that points at the ring but has mode 0644.
TEST_F(LoginRefresh, NoConfigurationOrNoUsableTargetEndsQuietly) {
  EXPECT_TRUE(refresh());
  write_file(config, R"({"targets":{"a":{"url":"http://10.0.0.5/rpc","token":"t"}}})", 0600);
  EXPECT_TRUE(refresh());
  write_file(config, R"({"url":")" + ring.url() + R"(","token":"t"})", 0644);
  EXPECT_TRUE(refresh());
  EXPECT_EQ(ring.count(), 0u);
}

TEST_F(LoginRefresh, TheRequestGoesToTheFirstUsableTargetWhateverItsSession) {
  // Its CA is trusted through the variable set by TrustTestCa.
  FakeRing secure(FakeRing::Options{.tls = true});
  // Sorted by URL, the plain-http target on another host comes first and
  // fails the checks; the https one is used.
  write_file(config,
             R"({"targets":{"zeta":{"url":"http://10.0.0.5/rpc","token":"t0"},)"
             R"("alpha":{"url":")" +
                 secure.url() + R"(","token":"t1"}}})",
             0600);
  secure.set_default(rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}}));

  EXPECT_TRUE(refresh());

  ASSERT_EQ(secure.count(), 1u);
  const auto received = secure.received();
  const auto& request = received[0].request;
  EXPECT_TRUE(request.tls);
  EXPECT_EQ(request.method, "POST");
  // Keys come out sorted and params is empty. The Authorization scheme is TandorRadu, with the
  // chosen target's token t1.
  EXPECT_EQ(request.body, R"({"id":1,"jsonrpc":"2.0","method":"agent.machine.login","params":{}})");
  EXPECT_EQ(request.header("Authorization"), "TandorRadu t1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // A null result writes nothing.
  EXPECT_FALSE(files::exists(home / ".tandor"));
}

// Each case starts from an empty home with one reply. error holds the rendered error, or nullopt
// on success, and written says whether either credential file must exist afterwards.
TEST_F(LoginRefresh, EveryCheckOfTheAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> error;  // nullopt: ok
    bool written;
  };
  const std::string dev = credential_path(home.path(), "develop");
  const std::string prod = credential_path(home.path(), "production");
  auto with_result = [](nlohmann::json result) {
    return rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(result)}});
  };
  auto answer_with = [&](const char* key, nlohmann::json value) {
    nlohmann::json a = answer_for(dev);
    a[key] = std::move(value);
    return with_result(std::move(a));
  };
  Reply hang = Reply::with(Reply::Action::Hang);
  // The errors fall into groups. request refused covers a non-2xx status or a non-null error, and
  // invalid response a body or result of the wrong shape or a repeated key. stale answer means
  // expires_at not after kNow, refused path any path other than the two credential files,
  // unmanaged content content that is not an object with boolean managed true, and request failed
  // no usable answer.
  std::vector<Case> cases = {
      {"valid answer", with_result(answer_for(dev)), std::nullopt, true},
      {"production file", with_result(answer_for(prod)), std::nullopt, true},
      {"array form",
       with_result({prod, credential(true, kNow + 60 * kMinute), kNow + 60 * kMinute}),
       std::nullopt, true},
      {"path with repeated separators and dots",
       with_result(answer_for(home.path() + "//.tandor/./cli/develop.json")), std::nullopt, true},
      {"null error beside a result", rpc({{"error", nullptr}, {"result", answer_for(dev)}}),
       std::nullopt, true},
      {"null result", with_result(nullptr), std::nullopt, false},
      {"status 500", Reply::answer(500, "{}"), "request refused", false},
      {"status 302", Reply::answer(302), "request refused", false},
      {"error beside a valid result", rpc({{"error", {{"code", -1}}}, {"result", answer_for(dev)}}),
       "request refused", false},
      {"body not JSON", Reply::answer(200, "<html>"), "invalid response", false},
      {"body an array", Reply::answer(200, "[]"), "invalid response", false},
      {"no result", rpc({{"jsonrpc", "2.0"}, {"id", 1}}), "invalid response", false},
      {"result without content", with_result({{"path", dev}, {"expires_at", kNow + kMinute}}),
       "invalid response", false},
      {"expiry as a string", answer_with("expires_at", "1"), "invalid response", false},
      {"repeated key in the answer",
       Reply::answer(200, R"({"result":{"path":")" + dev + R"(","path":")" + dev +
                              R"(","content":"{\"managed\":true}","expires_at":9999999999999}})"),
       "invalid response", false},
      {"expiry now", answer_with("expires_at", kNow), "stale answer", false},
      {"expiry past", answer_with("expires_at", kNow - 1), "stale answer", false},
      {"third file in cli", answer_with("path", cli_dir() + "/staging.json"), "refused path",
       false},
      {"file outside the home", answer_with("path", "/etc/develop.json"), "refused path", false},
      {"relative path", answer_with("path", ".tandor/cli/develop.json"), "refused path", false},
      {"content without managed",
       answer_with("content", R"({"token":"x","expires_at":1800000000000})"), "unmanaged content",
       false},
      {"content managed as a string", answer_with("content", R"({"managed":"true"})"),
       "unmanaged content", false},
      {"content not JSON", answer_with("content", "managed"), "unmanaged content", false},
      {"content an array", answer_with("content", "[true]"), "unmanaged content", false},
      {"no answer in time", hang, "request failed", false},
      {"connection reset", Reply::with(Reply::Action::Reset), "request failed", false},
  };
  // A 300 ms limit lets the hanging case end quickly as request failed.
  timing.request_limit = milliseconds(300);
  single_target(ring.url());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing .tandor before each case keeps a file written by an earlier case from counting as
    // written.
    std::filesystem::remove_all(home / ".tandor");
    ring.set_default(c.reply);
    auto outcome = refresh();
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().render(), *c.error);
    } else {
      EXPECT_TRUE(outcome) << outcome.error().render();
    }
    EXPECT_EQ(files::exists(dev) || files::exists(prod), c.written);
  }
}

// A refusal is told by the status alone: what became of its body does not
// matter. An accepted answer needs its whole body.
TEST_F(LoginRefresh, TheStatusIsJudgedBeforeTheBody) {
  // A body declared one byte longer than the client reads.
  auto oversized = [](unsigned status) {
    // Content-Length is one byte over the client's largest body, so the body can never be accepted
    // whole.
    Reply reply = Reply::answer(status, "{}");
    reply.headers.emplace_back("Content-Length", std::to_string(net::RequestLimits{}.max_body + 1));
    return reply;
  };
  // The head with the whole body's length, then half of the body and the
  // connection closed (cut off) or kept open without a further byte (stalled).
  auto broken = [](unsigned status, Reply::Action action) {
    Reply reply = Reply::with(action);
    reply.status = status;
    reply.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})";
    return reply;
  };
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // A non-2xx status gives request refused however broken the body is, while 200 with a broken
  // body gives request failed. Each case makes exactly one request, with no retry.
  const Case cases[] = {
      {"500, body over the limit", oversized(500), "request refused"},
      {"403, body cut off", broken(403, Reply::Action::ShortBody), "request refused"},
      {"403, body stalled past the time limit", broken(403, Reply::Action::StallBody),
       "request refused"},
      {"200, body over the limit", oversized(200), "request failed"},
      {"200, body cut off", broken(200, Reply::Action::ShortBody), "request failed"},
      {"200, body stalled past the time limit", broken(200, Reply::Action::StallBody),
       "request failed"},
  };
  timing.request_limit = milliseconds(300);
  single_target(ring.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ring.set_default(c.reply);
    const std::size_t before = ring.count();
    auto outcome = refresh();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().render(), c.error);
    EXPECT_EQ(ring.count(), before + 1);  // one attempt
  }
  EXPECT_FALSE(files::exists(home / ".tandor"));
}

TEST_F(LoginRefresh, WritesTheFilePrivateAndOwnedWhateverTheUmask) {
  single_target(ring.url());
  // The two trailing spaces must survive, which shows the content is written byte for byte.
  const std::string content = credential(true, kNow + 60 * kMinute) + "  ";
  nlohmann::json answer = answer_for(develop());
  answer["content"] = content;
  ring.set_default(rpc({{"result", answer}}));

  // Under masks 0077, 0 and 0777 the directories must still end at 0700 and the file at 0600, so
  // their modes cannot be left to the umask.
  for (mode_t mask : {mode_t{0077}, mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(home / ".tandor");
    const mode_t old = ::umask(mask);
    auto outcome = refresh();
    ::umask(old);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(mode_of(home / ".tandor"), 0700u);
    EXPECT_EQ(mode_of(cli_dir()), 0700u);
    EXPECT_EQ(mode_of(develop()), 0600u);
    EXPECT_EQ(files::read_all(develop()).value(), content);  // as given, no newline added
    // Only the credential: the temporary was renamed away.
    EXPECT_EQ(std::filesystem::directory_iterator(cli_dir())->path().filename(), "develop.json");
  }
}

// Both directories and the file start out owned by 65534 and the directories have mode 0755.
// Afterwards all three belong to the effective user, .tandor keeps 0755, cli is tightened to 0700
// and the file is 0600.
TEST_F(LoginRefresh, AnExistingHomeDirectoryKeepsItsModeButGetsTheOwner) {
  single_target(ring.url());
  ring.set_default(rpc({{"result", answer_for(production())}}));
  ASSERT_EQ(::mkdir((home / ".tandor").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(cli_dir().c_str(), 0755), 0);
  ASSERT_EQ(::chown((home / ".tandor").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(cli_dir().c_str(), 65534, 65534), 0);
  write_file(production(), "old", 0600);
  ASSERT_EQ(::chown(production().c_str(), 65534, 65534), 0);

  ASSERT_TRUE(refresh());

  struct stat st {};
  for (const std::string& path : {home / ".tandor", cli_dir(), production()}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
  }
  EXPECT_EQ(mode_of(home / ".tandor"), 0755u);
  EXPECT_EQ(mode_of(cli_dir()), 0700u);
  EXPECT_EQ(mode_of(production()), 0600u);
  // The old content was replaced by the answer's content.
  EXPECT_EQ(files::read_all(production()).value(), credential(true, kNow + 60 * kMinute));
}

TEST_F(LoginRefresh, AFailedWriteLeavesNoTemporary) {
  single_target(ring.url());
  ring.set_default(rpc({{"result", answer_for(develop())}}));
  ASSERT_EQ(::mkdir((home / ".tandor").c_str(), 0700), 0);
  // A directory at the credential's name: the rename over it fails.
  ASSERT_EQ(::mkdir(cli_dir().c_str(), 0700), 0);
  // develop.json is a non-empty directory, so renaming the temporary over it fails. Only that
  // directory may remain in cli afterwards.
  ASSERT_EQ(::mkdir(develop().c_str(), 0700), 0);
  write_file(develop() + "/keep", "x", 0600);

  auto outcome = refresh();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().render(), "write failed");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(cli_dir()))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"develop.json"}));

  // A file where the directories go.
  std::filesystem::remove_all(home / ".tandor");
  // When .tandor is a regular file the directories cannot be created, and that failure is also
  // rendered as write failed.
  write_file(home / ".tandor", "not a directory", 0600);
  outcome = refresh();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().render(), "write failed");
}

TEST_F(LoginRefresh, TheTaskLogsItsErrorAsOneWarning) {
  single_target(ring.url());
  ring.set_default(Reply::answer(403));
  task::Timing task_timing;
  ManualClock clock{kNow};
  task_timing.clock = &clock;
  LogCapture log;

  // Its result is not used. The 403 surfaces only as a single WARN line in the log.
  refresh_login_task(home.path(), config, task_timing);

  ASSERT_EQ(log.lines().size(), 1u);
  // The JSON line ends with the level, the message carrying the rendered error, and the
  // tandor_radu::login target.
  EXPECT_TRUE(log.lines()[0].ends_with(
      R"("level":"WARN","fields":{"message":"login refresh failed: request refused"},)"
      R"("target":"tandor_radu::login"})"))
      << log.lines()[0];

  // Nothing to do: nothing logged.
  ring.set_default(rpc({{"result", nullptr}}));
  refresh_login_task(home.path(), config, task_timing);
  EXPECT_EQ(log.lines().size(), 1u);
}

// Waits on the scheduler until the refresh job has ended (for a bounded time).
boost::asio::awaitable<void> settle(std::shared_ptr<DaemonState> state) {
  // Polls every 10 ms for at most 2000 rounds, about 20 s, so a stuck job cannot hang the test.
  for (int i = 0; i < 2000 && state->login_running; ++i) co_await rt::sleep(milliseconds(10));
}

// Calls start_login_refresh three times on the coroutine's executor and records whether each call
// started a job.
boost::asio::awaitable<std::vector<bool>> three_ticks(std::shared_ptr<DaemonState> state) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<bool> started;
  started.push_back(start_login_refresh(ex, state));
  // The first refresh waits for its answer: this tick is skipped.
  started.push_back(start_login_refresh(ex, state));
  co_await settle(state);
  started.push_back(start_login_refresh(ex, state));
  co_await settle(state);
  co_return started;
}

TEST_F(LoginRefresh, ATickWhileTheRefreshRunsIsSkipped) {
  single_target(ring.url());
  Reply slow = rpc({{"result", answer_for(develop())}});
  // A 300 ms delay keeps the first refresh waiting while the second tick arrives.
  slow.delay = milliseconds(300);
  ring.set_default(slow);
  ManualClock clock{kNow};
  auto runtime = rt::Runtime::create().value();
  // The state supplies the home, the config path and the clock that the refresh job uses.
  // login_running marks a job in progress.
  auto state = std::make_shared<DaemonState>();
  state->user_home = home.path();
  state->setup.ring_config = config;
  state->setup.timing.clock = &clock;

  auto started = runtime.run(three_ticks(state));

  // The second call returns false because login_running is still set from the first.
  EXPECT_EQ(started, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(state->login_running);
  // The third refresh found the credential that the first one wrote fresh.
  EXPECT_EQ(ring.count(), 1u);
  EXPECT_TRUE(credential_fresh(develop(), kNow));
}

}  // namespace
}  // namespace radu::daemon
