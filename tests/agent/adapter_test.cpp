/*
 * Tests the spawning of the local agent adapter process and the tasks that watch it. Covered are
 * environment filtering, cleanup after a failed spawn, stopping the adapter and its process group,
 * and how a session ends when the adapter exits, closes its output or writes a line over the
 * limit. A fake adapter runs in a FakeDir and reports its environment, pid, group and a started
 * marker. Tests spawn it with spawn_adapter, put its writer into an AcpConnection on the session,
 * then call start_adapter_tasks. They learn that the reader and lifecycle tasks ended when the
 * session's use count falls back to one. Coroutine bodies end by dropping whatever holds the
 * writer and awaiting settle, so no handler is left queued when the runtime is destroyed.
 */
#include "agent/fake_adapter_fixture.hpp"
#include "agent/adapter.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/config.hpp"
#include "agent/session/events.hpp"
#include "base/fd.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::eventually_async;
using test_support::make_runtime;
using test_support::TempDir;
using namespace std::chrono_literals;

using testing::fake_config;
using testing::FakeDir;
using testing::kFakeAdapter;
using testing::process_gone;

// kill with signal 0 only probes the pid, and ESRCH means no such process. A zombie still exists
// for kill, so this turns true only once the child has been waited for, not merely once it has
// exited.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Builds a session with a fixed id, no ledger root and room for 100 retained events; cwd is the
// directory the adapter will run in.
std::shared_ptr<Session> make_session(const std::string& cwd) {
  return std::make_shared<Session>(SessionInit{.id = "sesn_adapter",
                                               .cwd = cwd,
                                               .system = "",
                                               .created_at = "2026-12-10T02:05:17.004Z",
                                               .ledger_root = std::nullopt,
                                               .permission_mode = "default",
                                               .retained_events = 100});
}

// Replays every retained event from the start and drops the sequence numbers. A failed replay
// gives an empty list, so an empty result cannot tell "no events" from "replay refused".
std::vector<json> events_of(Session& session) {
  auto replayed = replay_after(session, std::nullopt);
  std::vector<json> out;
  if (replayed)
    for (auto& [seq, event] : *replayed) out.push_back(std::move(event));
  return out;
}

// An event without a "type" field shows up as an empty string, so a malformed event still keeps
// its place in the compared list.
std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e.value("type", ""));
  return out;
}

// Lets every handler posted so far run (e.g. a writer task woken by the
// close of its queue), so that nothing waits when the runtime goes.
asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  // Each post yields to the executor once; three rounds also give handlers that were queued by
  // earlier handlers their turn.
  for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Spawns the fake for `session`, wires its connection and starts its tasks;
// answers the fake's pid once the fake is up (its signal handlers set).
asio::awaitable<pid_t> start_fake(std::shared_ptr<Session> session, const FakeDir& dir,
                                  bool raise_stop_first = false) {
  auto ex = co_await asio::this_coro::executor;
  // The fake's directory doubles as its working directory, which the spawn test checks through
  // /proc.
  auto handles = spawn_adapter(ex, fake_config(), dir.path());
  EXPECT_TRUE(handles) << (handles ? "" : handles.error().render());
  if (!handles) co_return -1;
  // The pid is read before child, writer and output are moved apart, since the rest of the test
  // only has the number.
  const pid_t pid = *handles->child.pid();
  session->acp = std::make_shared<AcpConnection>(std::move(handles->writer));
  // Waiting for the started marker means later signals meet the fake's own handlers rather than
  // the default action.
  co_await eventually_async([&] { return dir.started(); });
  // Raising the stop before the tasks start checks that the lifecycle task still sees a stop
  // raised before it began waiting.
  if (raise_stop_first) session->stop.raise();
  // The tasks each keep a shared pointer to the session; tasks_ended relies on them letting it go
  // when they end.
  start_adapter_tasks(session, std::move(handles->child), std::move(handles->output));
  co_return pid;
}

// Waits until the reader and the lifecycle task have both let go of the
// session, i.e. both have ended.
asio::awaitable<bool> tasks_ended(const std::shared_ptr<Session>& session) {
  // A use count of one means only the caller's pointer is left, i.e. neither task still holds the
  // session.
  co_return co_await eventually_async([&] { return session.use_count() == 1; });
}

// Per the table, names match exactly and case-sensitively: "HOME2", "PATH " and "home" fail. LC_
// names pass only in the listed forms: "LC_ALL", "LC_CTYPE" and bare "LC_" pass, "LC_KEYBOARD"
// does not, whatever the value.
TEST(FilterAdapterEnv, PassesOnlyListedNamesWithoutSecrets) {
  struct Case {
    const char* name;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"HOME", true},         {"PATH", true},
      {"USER", true},         {"LANG", true},
      {"TERM", true},         {"SHELL", true},
      {"TMPDIR", true},       {"LC_ALL", true},
      {"LC_", true},          {"LC_CTYPE", true},
      {"LC_KEYBOARD", false}, {"LC_monkey", false},
      {"LC_token", false},    {"LC_MY_SECRET", false},
      {"LC_Password", false}, {"LC_CREDENTIALS", false},
      {"lang", false},        {"home", false},
      {"Lc_ALL", false},      {"HOME2", false},
      {"PATH ", false},       {"TANDOR_HOME", false},
      {"API_TOKEN", false},   {"MCP_TIMEOUT", false},
      {"EDITOR", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_adapter_env(c.name, "v"), c.passes) << c.name;
}

// Replaces the process environment for one scope.
class EnvironmentSwap {
 public:
  explicit EnvironmentSwap(const std::vector<std::pair<std::string, std::string>>& vars) {
    // Every entry is copied into owned strings before clearenv, because clearenv leaves the old
    // environ strings unusable.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) saved_.emplace_back(*e);
    ::clearenv();
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Each saved entry is split at its first '=', so a value that itself contains '=' comes back
  // whole; an entry without '=' is not restored.
  ~EnvironmentSwap() {
    ::clearenv();
    for (const std::string& entry : saved_) {
      const auto eq = entry.find('=');
      if (eq != std::string::npos)
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

 private:
  // Whole "NAME=value" entries of the environment as it was when the swap began.
  std::vector<std::string> saved_;
};

TEST(SpawnAdapter, StartsTheAdapterWithTheFilteredEnvironmentInItsOwnGroup) {
  auto rt = make_runtime();
  FakeDir dir;
  const AgentConfig config = fake_config();
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<AdapterHandles>> handles;
    {
      // The swap covers only the spawn, so the child inherits this set while the test process gets
      // its own environment back right after.
      EnvironmentSwap env({{"HOME", "/home/u"},
                           {"LANG", "C"},
                           {"LC_ALL", "C"},
                           {"LC_KEYBOARD", "x"},
                           {"LC_monkey", "y"},
                           {"TANDOR_HOME", "/z"},
                           {"lang", "q"},
                           {"API_TOKEN", "t"},
                           {"MCP_TIMEOUT", "5"}});
      handles.emplace(spawn_adapter(ex, config, dir.path()));
    }
    EXPECT_TRUE(*handles);
    if (!*handles) co_return;
    AdapterChild& child = (*handles)->child;
    const pid_t pid = *child.pid();
    EXPECT_TRUE(co_await eventually_async([&] { return dir.started(); }));
    const json info = dir.info();
    // Of the nine inherited names only HOME, LANG and LC_ALL survive. MCP_TIMEOUT shows up as
    // 60000, not the inherited 5, so the spawn sets that value itself rather than passing it
    // through the filter.
    EXPECT_EQ(
        info["env"],
        (json{{"HOME", "/home/u"}, {"LANG", "C"}, {"LC_ALL", "C"}, {"MCP_TIMEOUT", "60000"}}));
    EXPECT_EQ(info["pid"], pid);
    // A group id equal to the pid shows the adapter leads a process group of its own, which lets a
    // stop signal the whole group.
    EXPECT_EQ(info["pgid"], pid);
    EXPECT_EQ(info["argv"], json::array({kFakeAdapter}));
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), dir.path());
    // The adapter's stderr goes to /dev/null, so nothing it writes there reaches the test's
    // output.
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2"), "/dev/null");

    // stop_adapter must leave the child reaped both in AdapterChild's own record and for the
    // kernel.
    co_await stop_adapter(pid, child);
    EXPECT_TRUE(child.reaped());
    EXPECT_TRUE(reaped(pid));
    // Dropping the handles closes the writer, and settle then lets its task see the close before
    // the runtime goes away.
    handles.reset();
    co_await settle();
  }());
}

// A runtime path that does not exist must fail with the OS error, leak no file descriptor and
// queue no handler on the context.
TEST(SpawnAdapter, AMissingRuntimeFailsAndStartsNothing) {
  TempDir dir;
  AgentConfig config = fake_config();
  config.adapter_runtime = dir.file("no-such-runtime");
  auto count_fds = [] {
    std::size_t n = 0;
    // The iterator opens a descriptor of its own while it lists /proc/self/fd, but it does so in
    // both counts, so the comparison still holds.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++n;
    return n;
  };
  asio::io_context context;
  const std::size_t fds_before = count_fds();
  auto handles = spawn_adapter(context.get_executor(), config, dir.path());
  ASSERT_FALSE(handles);
  EXPECT_EQ(handles.error().render(), "No such file or directory (os error 2)");
  EXPECT_EQ(count_fds(), fds_before);
  // No writer task (nor anything else) was started.
  EXPECT_EQ(context.poll(), 0u);
}

// Handles dropped without start_adapter_tasks kill only the adapter pid, not its group, so the
// grandchild survives and the test must kill it by hand.
TEST(AdapterHandles, ReleasedUnstartedKillOnlyTheAdapterAndReapIt) {
  auto rt = make_runtime();
  FakeDir dir(json{{"grandchild", true}});
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    pid_t pid = -1;
    {
      auto handles = spawn_adapter(ex, fake_config(), dir.path());
      EXPECT_TRUE(handles);
      if (!handles) co_return;
      pid = *handles->child.pid();
      EXPECT_TRUE(co_await eventually_async([&] { return dir.started(); }));
    }
    const pid_t grandchild = dir.info()["grandchild"].get<pid_t>();
    // Reaped in the background, on SIGCHLD.
    EXPECT_TRUE(co_await eventually_async([&] { return reaped(pid); }));
    // Its group was not signalled.
    EXPECT_FALSE(process_gone(grandchild));
    ::kill(grandchild, SIGKILL);
    co_await settle();
  }());
}

TEST(LifecycleTask, AStopEndsTheAdapterAndItsGroup) {
  struct Case {
    const char* name;
    bool ignore_sigterm;
  };
  // An adapter that ignores SIGTERM is killed after its grace; one that
  // exits on it is reaped at once; either way the grandchild (which
  // ignores SIGTERM) ends with the group's SIGKILL.
  for (const Case& c : {Case{"ignores SIGTERM", true}, Case{"exits on SIGTERM", false}}) {
    auto rt = make_runtime();
    FakeDir dir(json{{"ignore_sigterm", c.ignore_sigterm}, {"grandchild", true}});
    auto session = make_session(dir.path());
    rt.run([&]() -> asio::awaitable<void> {
      const pid_t pid = co_await start_fake(session, dir);
      if (pid < 0) co_return;
      const pid_t grandchild = dir.info()["grandchild"].get<pid_t>();
      // Raising the stop is all it takes; the lifecycle task signals, waits out the grace and
      // reaps on its own.
      session->stop.raise();
      EXPECT_TRUE(co_await tasks_ended(session)) << c.name;
      EXPECT_TRUE(reaped(pid)) << c.name;
      EXPECT_TRUE(co_await eventually_async([&] { return process_gone(grandchild); })) << c.name;
      // Dropping the connection releases the writer so its task can finish during settle.
      session->acp.reset();
      co_await settle();
    }());
    std::lock_guard guard(session->lock);
    // Read under the session lock after the runtime has returned, so no task can still be changing
    // the status.
    EXPECT_EQ(session->state.events.status(), "terminated") << c.name;
  }
}

TEST(LifecycleTask, AStopRaisedBeforeItWaitsIsNotLostAndAnEndedSessionGetsNoEvents) {
  auto rt = make_runtime();
  FakeDir dir;
  auto session = make_session(dir.path());
  {
    // As ending the session does before it raises the stop.
    std::lock_guard guard(session->lock);
    // Marking the events ended first means the lifecycle task must not append anything afterwards;
    // the final check expects an empty replay.
    session->state.events.end();
  }
  rt.run([&]() -> asio::awaitable<void> {
    const pid_t pid = co_await start_fake(session, dir, /*raise_stop_first=*/true);
    if (pid < 0) co_return;
    EXPECT_TRUE(co_await tasks_ended(session));
    EXPECT_TRUE(reaped(pid));
    session->acp.reset();
    co_await settle();
  }());
  EXPECT_TRUE(events_of(*session).empty());
}

// The fake sends one chunk of a reply, then exits with code 3 instead of answering the prompt.
TEST(AdapterExited, AnAdapterThatExitsByItselfEndsTheSessionOnce) {
  auto rt = make_runtime();
  // Half a message, then the adapter is gone.
  FakeDir dir(json::parse(R"({"methods": {"session/prompt": {
      "steps": [{"update": {"sessionUpdate": "agent_message_chunk", "messageId": "m1",
                            "content": {"type": "text", "text": "half a sen"}}}],
      "exit": 3}}})"));
  auto session = make_session(dir.path());
  rt.run([&]() -> asio::awaitable<void> {
    const pid_t pid = co_await start_fake(session, dir);
    if (pid < 0) co_return;
    // The reply every open or later request gets once the adapter is gone.
    const AcpReply ended = std::unexpected(std::string("the agent process ended"));
    json params = json::object();
    params["sessionId"] = "sess_fake";
    auto asked =
        acp_request(session->acp, std::string("session/prompt"), std::move(params), std::nullopt);
    AcpReply prompt = co_await std::move(asked);
    EXPECT_EQ(prompt, ended);
    EXPECT_TRUE(co_await tasks_ended(session));
    EXPECT_TRUE(reaped(pid));
    // Nothing will answer any more: a request without deadline ends at once.
    auto later = rt::with_deadline(
        acp_request(session->acp, std::string("session/prompt"), json::object(), std::nullopt),
        test_support::kSoon);
    std::optional<AcpReply> again = co_await std::move(later);
    EXPECT_EQ(again, std::optional<AcpReply>(ended));
    session->acp.reset();
    co_await settle();
  }());
  const std::vector<json> events = events_of(*session);
  ASSERT_EQ(types_of(events),
            (std::vector<std::string>{"agent.message", "session.error", "session.status_idle"}));
  EXPECT_EQ(events[0]["content"], json::parse(R"([{"text":"half a sen","type":"text"}])"));
  EXPECT_EQ(events[1]["error"], (json{{"type", "unknown_error"},
                                      {"message", "the local agent process exited"},
                                      {"retry_status", {{"type", "terminal"}}}}));
  EXPECT_EQ(events[2]["stop_reason"], (json{{"type", "retries_exhausted"}}));
  std::lock_guard guard(session->lock);
  EXPECT_TRUE(session->state.events.ended());
  EXPECT_EQ(session->state.events.status(), "terminated");
}

TEST(AdapterExited, AnAdapterThatClosesItsOutputButRunsOnIsStopped) {
  auto rt = make_runtime();
  // The fake closes its stdout at start but stays alive after stdin ends, so the lifecycle task
  // has to stop it; no message precedes the error.
  FakeDir dir(json::parse(R"({"start": [{"close_stdout": true}], "exit_on_stdin_end": false})"));
  auto session = make_session(dir.path());
  rt.run([&]() -> asio::awaitable<void> {
    const pid_t pid = co_await start_fake(session, dir);
    if (pid < 0) co_return;
    EXPECT_TRUE(co_await tasks_ended(session));
    EXPECT_TRUE(reaped(pid));
    session->acp.reset();
    co_await settle();
  }());
  EXPECT_EQ(types_of(events_of(*session)),
            (std::vector<std::string>{"session.error", "session.status_idle"}));
  std::lock_guard guard(session->lock);
  EXPECT_EQ(session->state.events.status(), "terminated");
}

// The error of an adapter whose line passed the limit says so, with the
// limit in MiB when it is whole ones; an output that just ends says the
// process exited.
TEST(ReaderTask, ALineBeyondTheLimitEndsTheSessionSayingSo) {
  struct Case {
    std::size_t limit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kMaxAdapterLine,
       "the local agent process was stopped: a line of its output passed the 64 MiB limit"},
      {std::size_t{1} << 20,
       "the local agent process was stopped: a line of its output passed the 1 MiB limit"},
      {1000,
       "the local agent process was stopped: a line of its output passed the 1000 bytes limit"},
  };
  for (const Case& c : cases) EXPECT_EQ(line_limit_message(c.limit), c.message);

  // Through the reader, with a limit of 1000 bytes: a line of 1001 bytes
  // after one that fits (a message chunk, taken along by the end).
  rt::Runtime runtime = make_runtime();
  for (const bool too_long : {true, false}) {
    SCOPED_TRACE(too_long ? "a line too long" : "the control: the output ends");
    auto session = make_session("/");
    std::string output =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
        R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"text":"hi"}}}})"
        "\n";
    // 1001 bytes plus the newline exceed the 1000-byte limit given to AdapterOutput below.
    if (too_long) output += std::string(1001, 'x') + "\n";
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe.has_value());
    ASSERT_EQ(::write(pipe->write.get(), output.data(), output.size()),
              static_cast<ssize_t>(output.size()));
    // Closing the write end lets the reader reach end of file once it has read the buffered data.
    pipe->write.reset();
    asio::posix::stream_descriptor stream(runtime.executor(), pipe->read.release());
    // reader_task runs alone, with no lifecycle task, so the raised stop checked below can only
    // come from the reader itself.
    runtime.run(reader_task(session, AdapterOutput(std::move(stream), 1000)));
    EXPECT_EQ(types_of(events_of(*session)),
              (std::vector<std::string>{"agent.message", "session.error", "session.status_idle"}));
    const std::vector<json> events = events_of(*session);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["error"]["message"],
              too_long ? line_limit_message(1000) : std::string(kAdapterExited));
    EXPECT_TRUE(session->stop.raised());
  }
}
}  // namespace
}  // namespace radu::agent
