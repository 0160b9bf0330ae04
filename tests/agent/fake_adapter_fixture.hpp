// The fake ACP adapter (tests/fakes/fake_acp.mjs) as the agent tests start
// it: its path, an agent configuration that runs it with node from PATH, its
// working directory holding its script and its records, a session in a
// manager driven by it, and a look at the processes it leaves.
#pragma once

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/config.hpp"
#include "agent/endpoint_fixture.hpp"
#include "agent/session/manager.hpp"
#include "agent/session_fixture.hpp"
#include "rt/stop_signal.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

// ASSERT_* returns, which a coroutine cannot: this leaves with co_return.
#define CO_REQUIRE(condition)                        \
  do {                                               \
    const bool held_ = static_cast<bool>(condition); \
    EXPECT_TRUE(held_) << std::string(#condition);   \
    if (!held_) co_return;                           \
  } while (0)

namespace radu::agent::testing {

// The writer task writes to adapters that may be gone: EPIPE, not death.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline const std::string kFakeAdapter = std::string(RADU_SOURCE_DIR) + "/tests/fakes/fake_acp.mjs";

// Runs the fake with the node found in PATH; no directories registered.
inline AgentConfig fake_config() {
  const char* path = std::getenv("PATH");
  auto runtime =
      resolve_adapter_runtime("node", path ? std::optional<std::string>(path) : std::nullopt);
  if (!runtime) throw std::runtime_error(runtime.error().render());
  AgentConfig config;
  config.adapter = kFakeAdapter;
  config.adapter_runtime = *runtime;
  return config;
}

// The fake's working directory: its script (fake_acp.json) and its records.
struct FakeDir : test_support::TempDir {
  explicit FakeDir(const nlohmann::json& script = nlohmann::json::object()) {
    test_support::write_file(file("fake_acp.json"), script.dump());
  }
  bool started() const { return std::filesystem::exists(file("info.json")); }
  nlohmann::json info() const {
    return nlohmann::json::parse(test_support::read_file(file("info.json")));
  }
  // The requests the fake received with `method`, in order.
  std::vector<nlohmann::json> received(const std::string& method) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(file("received.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json frame = nlohmann::json::parse(line, nullptr, false);
      if (frame.is_object() && frame.value("method", "") == method) out.push_back(frame);
    }
    return out;
  }
};

// A session for the fake adapter working in `cwd`, not yet wired to it.
inline std::shared_ptr<Session> fake_session(const std::string& cwd) {
  return test_session(SessionFields().cwd(cwd).mode("default").retained(1000));
}

// A session in a manager, driven by the fake adapter: spawned, wired and
// (unless `ready` is false) marked ready with the agent session id
// "sess_fake"; with `endpoint`, the HTTP endpoint serves that manager on a
// loopback port.
struct LiveSession {
  std::shared_ptr<SessionManager> manager = SessionManager::create(fake_config());
  std::shared_ptr<Session> session;
  std::uint16_t port = 0;                   // the endpoint's
  std::shared_ptr<rt::StopSignal> serving;  // ends the endpoint
};

inline boost::asio::awaitable<bool> start_live(LiveSession& live, const FakeDir& dir,
                                               bool ready = true, bool steering = false,
                                               bool endpoint = false) {
  auto ex = co_await boost::asio::this_coro::executor;
  live.session = fake_session(dir.path());
  auto handles = spawn_adapter(ex, live.manager->config(), dir.path());
  EXPECT_TRUE(handles) << (handles ? "" : handles.error().render());
  if (!handles) co_return false;
  live.session->acp = std::make_shared<AcpConnection>(std::move(handles->writer));
  live.session->set_agent_session_id("sess_fake");
  live.session->steering_supported.store(steering, std::memory_order_release);
  if (ready) live.session->start_state.set(1);
  live.manager->insert_session(live.session);
  if (!co_await test_support::eventually_async([&] { return dir.started(); })) co_return false;
  start_adapter_tasks(live.session, std::move(handles->child), std::move(handles->output));
  if (!endpoint) co_return true;
  live.serving = std::make_shared<rt::StopSignal>();
  auto port = co_await serve_on_loopback(live.manager, live.serving);
  EXPECT_TRUE(port);
  if (!port) co_return false;
  live.port = *port;
  co_return true;
}

// Stops the adapter (and the endpoint, once the adapter's end is recorded)
// and waits until every task let go of the session.
inline boost::asio::awaitable<void> finish(LiveSession& live) {
  live.session->stop.raise();
  EXPECT_TRUE(co_await test_support::eventually_async([&] {
    std::lock_guard lock(live.session->lock);
    return live.session->state.events.ended();
  }));
  if (live.serving) live.serving->raise();
  live.manager->erase_session(live.session->id);
  EXPECT_TRUE(
      co_await test_support::eventually_async([&] { return live.session.use_count() == 1; }));
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 3; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// What a test does with its live session.
using LiveBody = std::function<boost::asio::awaitable<void>(LiveSession&)>;

inline boost::asio::awaitable<void> drive_live(const FakeDir& dir, const LiveBody& body, bool ready,
                                               bool steering, bool endpoint) {
  LiveSession live;
  CO_REQUIRE(co_await start_live(live, dir, ready, steering, endpoint));
  co_await body(live);
  co_await finish(live);
}

// Runs `body` on a runtime of its own with a live session of the fake
// working in `dir` (started as start_live does; nothing runs when that
// failed), then stops the session as finish does.
inline void with_live(const FakeDir& dir, bool ready, bool steering, bool endpoint,
                      const LiveBody& body) {
  auto rt = test_support::make_runtime();
  rt.run(drive_live(dir, body, ready, steering, endpoint));
}

// The same with a ready session, no steering and no endpoint.
inline void with_live(const FakeDir& dir, const LiveBody& body) {
  with_live(dir, /*ready=*/true, /*steering=*/false, /*endpoint=*/false, body);
}

// Gone, or only its zombie is left.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The live processes (not zombies) whose working directory is `dir`: the
// fake adapter and whatever it started there.
inline std::vector<pid_t> processes_in(const std::string& dir) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (ec || cwd != dir) continue;
    const pid_t pid = std::stoi(name);
    if (!process_gone(pid)) out.push_back(pid);
  }
  return out;
}

}  // namespace radu::agent::testing
