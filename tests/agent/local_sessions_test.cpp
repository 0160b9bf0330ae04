#include "agent/local_sessions.hpp"

#include "agent/fake_adapter_fixture.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "agent/endpoint_fixture.hpp"
#include "agent/http/front.hpp"
#include "agent/http/server.hpp"
#include "rt/blocking.hpp"
#include "rt/detached.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually_async;
using test_support::LogCapture;
using test_support::make_runtime;
using test_support::read_file;
using test_support::read_json_lines;
using test_support::TempDir;
using test_support::write_file;

using testing::process_gone;
using testing::processes_in;

// A registered directory (canonical) where the fake adapter runs with the
// script given.
struct ListingDirs {
  TempDir root;
  std::string work;
  explicit ListingDirs(const json& script = json::object()) {
    std::filesystem::create_directories(root / "work");
    work = std::filesystem::canonical(root / "work").string();
    write_script(work, script);
  }
  static void write_script(const std::string& dir, const json& script) {
    write_file(dir + "/fake_acp.json", script.dump());
  }
  std::shared_ptr<SessionManager> manager(AgentTiming timing = {}) const {
    AgentConfig config = testing::fake_config();
    config.dirs = {work};
    return SessionManager::create(std::move(config), {}, std::move(timing));
  }
  std::vector<json> received(const std::string& dir) const {
    return read_json_lines(dir + "/received.jsonl");
  }
};

// A fake that never answers `initialize`, with a grandchild in its group,
// recording the SIGTERM it is sent.
json stuck_at_start() {
  return json{{"methods", {{"initialize", {{"never", true}}}}},
              {"grandchild", true},
              {"record_sigterm", true}};
}

// Waits until no process works in `work`: the adapter and its grandchild
// are gone, the adapter asked with SIGTERM first.
asio::awaitable<void> expect_adapter_stopped(std::string work) {
  const json info = json::parse(read_file(work + "/info.json"));
  EXPECT_TRUE(co_await eventually_async([&] { return processes_in(work).empty(); }));
  EXPECT_TRUE(process_gone(info["pid"].get<pid_t>()));
  EXPECT_TRUE(process_gone(info["grandchild"].get<pid_t>()));
  EXPECT_TRUE(std::filesystem::exists(work + "/sigterm"));
}

ApiResult<json> list(const std::shared_ptr<SessionManager>& manager, const std::string& query,
                     rt::Duration bound = kListingDeadline) {
  auto rt = make_runtime();
  return rt.run(list_local_sessions(manager, query, bound));
}

TEST(QueryParam, FormDecodesTheValueOfTheFirstPairWithTheName) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"", "cwd", std::nullopt},
      {"cwd=/a", "cwd", "/a"},
      {"cwd=", "cwd", ""},
      {"cwd", "cwd", ""},
      {"cwd=a&cwd=b", "cwd", "a"},
      {"x=1&&cwd=2", "cwd", "2"},
      {"cwd=%zz&cwd=/a", "cwd", std::nullopt},  // the first pair decides
      {"cwd=/a+b%20c", "cwd", "/a b c"},
      {"cwd=%7e%7E", "cwd", "~~"},
      {"cwd=a=b", "cwd", "a=b"},
      {"cwd=50%", "cwd", "50%"},
      {"cwd=5%4", "cwd", "5%4"},
      {"cwd=%4g", "cwd", std::nullopt},
      {"cwd=%C3%A9", "cwd", "\xc3\xa9"},
      {"cwd=%FF", "cwd", std::nullopt},  // not UTF-8
      {"cw%64=1", "cwd", std::nullopt},  // keys are not decoded
      {"CWD=1", "cwd", std::nullopt},
      {"cursor=c&cwd=/a", "cursor", "c"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query << " " << c.name;
}

TEST(ListLocalSessions, MapsTheAgentsEntriesAndCursor) {
  struct Case {
    json result;
    json answer;
  };
  const std::vector<Case> cases = {
      {{{"sessions",
         {{{"sessionId", "s1"}},
          {{"title", "only a title"}},
          5,
          {{"sessionId", "s2"},
           {"title", "T"},
           {"updatedAt", "2026-12-10T02:05:17Z"},
           {"cwd", "/w"},
           {"extra", 1}},
          {{"sessionId", 7}},
          {{"sessionId", "s3"}, {"title", 5}, {"cwd", 1}}}},
        {"nextCursor", "c2"}},
       {{"data",
         {{{"cwd", nullptr}, {"id", "s1"}, {"title", ""}, {"updated_at", nullptr}},
          {{"cwd", "/w"}, {"id", "s2"}, {"title", "T"}, {"updated_at", "2026-12-10T02:05:17Z"}},
          {{"cwd", nullptr}, {"id", "s3"}, {"title", ""}, {"updated_at", nullptr}}}},
        {"next_cursor", "c2"}}},
      {{{"sessions", json::array()}, {"nextCursor", 5}},
       {{"data", json::array()}, {"next_cursor", nullptr}}},
      {{{"sessions", json::object()}, {"nextCursor", "c"}},
       {{"data", json::array()}, {"next_cursor", "c"}}},
      {json::array({1}), {{"data", json::array()}, {"next_cursor", nullptr}}},
  };
  for (const Case& c : cases) {
    ListingDirs dirs(json{{"list_pages", {{"", c.result}}}});
    auto answer = list(dirs.manager(), "cwd=" + dirs.work);
    ASSERT_TRUE(answer) << c.result.dump() << ": " << answer.error().message;
    EXPECT_EQ(*answer, c.answer) << c.result.dump();
    // The answer comes once the adapter is stopped.
    EXPECT_TRUE(processes_in(dirs.work).empty());
  }
}

// A listing whose request goes away (the client hung up) still stops its
// adapter and the adapter's group.
TEST(ListLocalSessions, ACancelledListingLeavesNoAdapter) {
  ListingDirs dirs(stuck_at_start());
  auto manager = dirs.manager();
  auto rt = make_runtime();
  rt.run([&]() -> asio::awaitable<void> {
    auto started = [&]() -> asio::awaitable<bool> {
      co_return co_await eventually_async(
          [&] { return std::filesystem::exists(dirs.work + "/info.json"); });
    };
    auto wait_started = started();
    auto raced = list_local_sessions(manager, "cwd=" + dirs.work, 600s) || std::move(wait_started);
    auto winner = co_await std::move(raced);
    EXPECT_EQ(winner.index(), 1u);
    co_await expect_adapter_stopped(dirs.work);
  }());
}

// ---- through the endpoint ---------------------------------------------------

using testing::kToken;

using testing::HttpAnswer;

// `target` is sent as it is, its query not encoded again.
std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         std::string(kToken) + "\r\nConnection: close\r\n\r\n";
}

// One GET on a connection of its own, read to the connection's end.
asio::awaitable<HttpAnswer> get(unsigned short port, std::string target) {
  auto job = [port, target = std::move(target)] {
    return testing::http_exchange(port, get_request(target));
  };
  co_return co_await rt::run_blocking(std::move(job));
}

// The endpoint serving `manager` on an ephemeral loopback port for as long
// as the runtime lives; answers the port.
asio::awaitable<unsigned short> start_endpoint(std::shared_ptr<SessionManager> manager) {
  auto port = co_await testing::serve_on_loopback(std::move(manager));
  if (!port) throw std::runtime_error(port.error().render());
  co_return *port;
}

json error_body(const std::string& type, const std::string& message) {
  return json{{"error", {{"message", message}, {"type", type}}}, {"type", "error"}};
}

TEST(ListingOverHttp, DecodesTheQueryAndRefusesACwdBeforeStartingAnAdapter) {
  ListingDirs dirs;
  // "+" and "%20" in the query are the space of this directory's name.
  const std::string spaced = dirs.work + "/a b";
  std::filesystem::create_directories(spaced);
  ListingDirs::write_script(
      spaced, {{"list_pages",
                {{"", {{"sessions", {{{"sessionId", "first"}}}}, {"nextCursor", "c2"}}},
                 {"c2", {{"sessions", {{{"sessionId", "second"}}}}, {"nextCursor", 3}}}}}});
  // A name inside the registered directory that leads to one whose name is
  // not UTF-8.
  const std::string odd = dirs.work + "/\xff";
  std::filesystem::create_directories(odd);
  ListingDirs::write_script(odd, json::object());
  std::filesystem::create_directory_symlink(odd, dirs.work + "/odd");
  TempDir outside;

  auto refused = [](const std::string& message) {
    return std::pair{400, error_body("invalid_request_error", message)};
  };
  auto page = [](const std::string& id, json next_cursor) {
    return std::pair{
        200,
        json{{"data", {{{"cwd", nullptr}, {"id", id}, {"title", ""}, {"updated_at", nullptr}}}},
             {"next_cursor", std::move(next_cursor)}}};
  };
  struct Case {
    std::string target;
    std::pair<int, json> answer;
  };
  const std::string path = "/v1/local-sessions";
  const std::vector<Case> cases = {
      {path, refused("cwd is required")},
      {path + "?cursor=c", refused("cwd is required")},
      {path + "?cwd=%zz&cwd=" + dirs.work, refused("cwd is required")},
      {path + "?cwd=", refused("cwd must be an absolute path")},
      {path + "?cwd", refused("cwd must be an absolute path")},
      {path + "?cwd=relative/dir", refused("cwd must be an absolute path")},
      {path + "?cwd=/no/such/dir", refused("cwd does not exist")},
      {path + "?cwd=" + outside.path(), refused("cwd is outside the registered directories")},
      {path + "?cwd=" + dirs.work + "/odd", refused("cwd is not UTF-8 text")},
      // An empty cursor is no cursor; the first cwd pair decides.
      {path + "?cwd=" + dirs.work + "/a+b&cursor=", page("first", "c2")},
      {path + "?cwd=" + dirs.work + "/a%20b&cwd=/nowhere", page("first", "c2")},
      {path + "?cursor=c2&cwd=" + dirs.work + "/a%20b", page("second", nullptr)},
  };
  auto manager = dirs.manager();
  auto rt = make_runtime();
  rt.run([&]() -> asio::awaitable<void> {
    const unsigned short port = co_await start_endpoint(manager);
    for (const Case& c : cases) {
      HttpAnswer answer = co_await get(port, c.target);
      EXPECT_EQ(answer.status, c.answer.first) << c.target;
      EXPECT_EQ(answer.body, c.answer.second) << c.target;
    }
  }());

  // The refusals started nothing: no adapter ever ran in these directories.
  EXPECT_FALSE(std::filesystem::exists(dirs.work + "/info.json"));
  EXPECT_FALSE(std::filesystem::exists(odd + "/info.json"));
  const json initialize{
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "initialize"},
      {"params",
       {{"clientCapabilities",
         {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
        {"protocolVersion", 1}}}};
  auto list = [&](json params) {
    return json{
        {"id", 2}, {"jsonrpc", "2.0"}, {"method", "session/list"}, {"params", std::move(params)}};
  };
  // Three adapters recorded into the same file, one after the other.
  EXPECT_EQ(
      dirs.received(spaced),
      (std::vector<json>{initialize, list({{"cwd", spaced}}), initialize, list({{"cwd", spaced}}),
                         initialize, list({{"cursor", "c2"}, {"cwd", spaced}})}));
}

TEST(ListingOverHttp, FailuresAnswer502AfterTheWarningAndTheStop) {
  struct Case {
    std::string name;
    json script;
    std::string error;
    bool missing_runtime = false;
  };
  const std::vector<Case> cases = {
      {"initialize unanswered",
       {{"methods", {{"initialize", {{"never", true}}}}},
        {"grandchild", true},
        {"record_sigterm", true}},
       "session/list timed out"},
      {"adapter exits at once",
       {{"start", {{{"exit", 0}}}}},
       "initialize failed: the agent process ended"},
      {"list refused",
       {{"methods", {{"session/list", {{"error", {{"message", "boom"}}}}}}}},
       "session/list failed: boom"},
      {"runtime missing", json::object(),
       "could not start the adapter: No such file or directory (os error 2)", true},
  };
  // The 20 s bound, shortened.
  AgentTiming bound;
  bound.listing_deadline = 1500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingDirs dirs(c.script);
    AgentConfig config = dirs.manager()->config();
    if (c.missing_runtime) config.adapter_runtime = dirs.root / "no-such-runtime";
    auto manager = SessionManager::create(std::move(config), {}, bound);
    LogCapture logs;
    auto rt = make_runtime();
    rt.run([&]() -> asio::awaitable<void> {
      const unsigned short port = co_await start_endpoint(manager);
      HttpAnswer answer = co_await get(port, "/v1/local-sessions?cwd=" + dirs.work);
      EXPECT_EQ(answer.status, 502);
      EXPECT_EQ(answer.body, error_body("api_error", "could not list local sessions: " + c.error));
      // The group was killed by the time the answer came: the adapter is
      // reaped, and whatever it started ends as soon as the kernel has
      // delivered the SIGKILL (not waited for, since it is not our child).
      const bool none_left =
          co_await eventually_async([&] { return processes_in(dirs.work).empty(); });
      EXPECT_TRUE(none_left);
    }());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    const json line = json::parse(lines[0]);
    EXPECT_EQ(line["level"], "WARN");
    EXPECT_EQ(line["target"], "tandor_radu::agent");
    EXPECT_EQ(line["fields"],
              (json{{"message", "listing local sessions failed: " + c.error}, {"cwd", dirs.work}}));
    if (c.script.contains("record_sigterm")) {
      // The adapter was asked to end before its group was killed.
      EXPECT_TRUE(std::filesystem::exists(dirs.work + "/sigterm"));
      EXPECT_TRUE(process_gone(json::parse(read_file(dirs.work + "/info.json"))["grandchild"]));
    }
  }
}

// The connection of a JSON request is watched while its handler runs: a
// listing whose client left is cancelled at once, long before its bound,
// and its adapter and the adapter's group are stopped.
TEST(ListingOverHttp, AClientHangingUpMidListingLeavesNoAdapter) {
  AgentTiming bound;
  bound.listing_deadline = 600000ms;
  ListingDirs dirs(stuck_at_start());
  auto manager = dirs.manager(bound);
  auto rt = make_runtime();
  rt.run([&]() -> asio::awaitable<void> {
    const unsigned short port = co_await start_endpoint(manager);
    const int fd = testing::connect_loopback(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) co_return;
    EXPECT_TRUE(test_support::send_all(fd, get_request("/v1/local-sessions?cwd=" + dirs.work)));
    EXPECT_TRUE(co_await eventually_async(
        [&] { return std::filesystem::exists(dirs.work + "/info.json"); }));
    ::close(fd);
    co_await expect_adapter_stopped(dirs.work);
  }());
}

}  // namespace
}  // namespace radu::agent
