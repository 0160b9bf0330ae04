#include "agent/tunnel/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session/manager.hpp"
#include "agent/route.hpp"
#include "agent/fake_adapter_fixture.hpp"
#include "agent/tunnel/pump.hpp"
#include "agent/session_fixture.hpp"
#include "agent/tunnel_fixture.hpp"
#include "agent/tunnel/frames.hpp"
#include "rt/channel.hpp"
#include "rt/stop_signal.hpp"
#include "rt/task_handle.hpp"
#include "support/runtime.hpp"

namespace radu::agent::tunnel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

std::shared_ptr<Session> make_session(const std::string& id) {
  return testing::test_session(testing::SessionFields().id(id));
}

// Request tasks on a runtime of their own thread, answering into a queue
// the test reads; every pump start is recorded.
class RequestRig {
 public:
  explicit RequestRig(AgentConfig config = {}) : runtime_(test_support::make_runtime()) {
    auto [sender, receiver] = rt::Channel<Outbound>::make(kOutboundCapacity);
    receiver_.emplace(std::move(receiver));
    TunnelObservers observers;
    observers.pump_started = [this](const std::string& session, std::optional<std::uint64_t> cursor,
                                    const rt::TaskHandle& task) {
      std::lock_guard lock(mutex_);
      starts_.push_back({session, task});
      queued_at_start_.push_back(receiver_->size());
      EXPECT_EQ(cursor, std::nullopt);
    };
    manager = SessionManager::create(std::move(config));
    link = std::make_shared<TunnelLink>(runtime_.executor(), manager, std::move(sender),
                                        std::move(observers));
    thread_ = std::thread([this] {
      auto held = hold();
      runtime_.run(std::move(held));
    });
  }
  ~RequestRig() {
    stop_.raise();
    thread_.join();
  }

  // Runs one request task to its end, on the frame's compact text checked
  // as the connection checks it.
  void request(const json& frame) {
    auto checked = radu::json::check_owned(frame.dump());
    ASSERT_TRUE(checked);
    auto task =
        rt::TaskHandle::spawn(runtime_.executor(), tunnel_request(link, std::move(*checked)));
    ASSERT_TRUE(test_support::eventually([&] { return task.is_finished(); }));
  }
  std::optional<json> answer() {
    auto text = answer_text();
    if (!text) return std::nullopt;
    return json::parse(*text);
  }
  // The next queued frame's whole text.
  std::optional<std::string> answer_text() {
    auto queued = message();
    if (!queued) return std::nullopt;
    return testing::whole_text(std::move(*queued));
  }
  // The next queued frame as it was queued.
  std::optional<Outbound> message() { return receiver_->try_receive(); }
  // The next queued "ma.response", passing over the pumps' frames.
  std::optional<json> response() {
    while (auto frame = answer())
      if (frame->value("op", "") == "ma.response") return frame;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, rt::TaskHandle>> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  // How many frames were queued when each pump started.
  std::vector<std::size_t> queued_at_start() {
    std::lock_guard lock(mutex_);
    return queued_at_start_;
  }
  void drop_receiver() { receiver_.reset(); }

  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<TunnelLink> link;

 private:
  // Once the test is done: every pump is aborted and waited for, so that no
  // suspended pump keeps its session (and so itself) alive.
  asio::awaitable<void> hold() {
    co_await stop_.wait();
    link.reset();
    for (const auto& [session, task] : starts()) {
      task.abort();
      co_await task.wait();
    }
  }

  rt::Runtime runtime_;
  std::optional<rt::ChannelReceiver<Outbound>> receiver_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, rt::TaskHandle>> starts_;
  std::vector<std::size_t> queued_at_start_;
  rt::StopSignal stop_;
  std::thread thread_;
};

json not_found(const std::string& message) {
  return json{{"error", {{"message", message}, {"type", "not_found_error"}}}, {"type", "error"}};
}

// The pump a reply asks for, as tunnel_request reads it: the session the
// route names in its reply for this match, status and body.
std::optional<PumpStart> pump_for(std::string_view method, std::string_view path,
                                  std::uint16_t status, json body) {
  const RouteMatch match = match_route(method, path);
  RouteReply reply{std::move(body), status, std::nullopt};
  reply.session = reply_session(match, reply.status, reply.body);
  return pump_after(match, reply);
}

TEST(PumpAfter, ACreationStartsOnlyOnThePlainPathAnswered201WithATextId) {
  struct Case {
    std::string method;
    std::string path;
    std::uint16_t status;
    json body;
    std::optional<std::string> id;
  };
  const json made = {{"id", "s1"}, {"type", "session"}};
  const std::vector<Case> cases = {
      {"POST", "/v1/sessions", 201, made, "s1"},
      {"post", "/v1/sessions/", 201, made, "s1"},
      {"PoSt", "/v1/sessions///", 201, made, "s1"},
      {"POST", "/v1/sessions?x=1", 201, made, std::nullopt},
      {"POST", "v1/sessions", 201, made, std::nullopt},
      {"POST", "/v1//sessions", 201, made, std::nullopt},
      {"POST", "//v1/sessions", 201, made, std::nullopt},
      {"GET", "/v1/sessions", 201, made, std::nullopt},
      {"POST", "/v1/sessions", 200, made, std::nullopt},
      {"POST", "/v1/sessions", 201, json{{"id", 5}}, std::nullopt},
      {"POST", "/v1/sessions", 201, json::array({"s1"}), std::nullopt},
      {"POST", "/v1/sessions", 201, json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + std::to_string(c.status) + " " + c.body.dump());
    const std::optional<PumpStart> pump = pump_for(c.method, c.path, c.status, c.body);
    ASSERT_EQ(pump.has_value(), c.id.has_value());
    if (!pump) continue;
    EXPECT_EQ(pump->session, *c.id);
    EXPECT_FALSE(pump->when_missing);  // started whatever runs
  }
}

// Any answer but 404 on a session path starts its pump when none runs. A
// path of five segments or more is no route and names no session (the
// router answers it 404).
TEST(PumpAfter, TheThirdSegmentAfterV1AndSessions) {
  struct Case {
    std::string path;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"/v1/sessions/s1", "s1"},
      {"/v1/sessions/s1/events", "s1"},
      {"/v1/sessions/s1/events?after=3", "s1"},
      {"v1/sessions/s1/", "s1"},
      {"//v1/sessions/s1//", "s1"},
      {"/v1/sessions/s1/x/y", std::nullopt},
      {"/v1/sessions", std::nullopt},
      {"/v1/sessions/", std::nullopt},
      {"/v1/sessions//events", std::nullopt},
      {"/v1/sessions?x=/v1/sessions/s1", std::nullopt},
      {"/v2/sessions/s1", std::nullopt},
      {"/v1/local-sessions/s1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<PumpStart> pump = pump_for("GET", c.path, 200, json::object());
    ASSERT_EQ(pump.has_value(), c.id.has_value());
    if (!pump) continue;
    EXPECT_EQ(pump->session, *c.id);
    EXPECT_TRUE(pump->when_missing);
    // The same call answered 404 starts none.
    EXPECT_FALSE(pump_for("GET", c.path, 404, json::object()));
  }
}

TEST(TunnelRequest, AnswersWithTheRequestIdUnchanged) {
  RequestRig rig;
  const std::vector<json> ids = {json(nullptr), json(7), json("x"), json{{"k", 1}}};
  for (const json& id : ids) {
    rig.request(
        {{"op", "ma.request"}, {"id", id}, {"method", "GET"}, {"path", "/v1/sessions/nope"}});
    auto answer = rig.answer();
    ASSERT_TRUE(answer) << id.dump();
    EXPECT_EQ(*answer, (json{{"body", not_found("session nope not found")},
                             {"id", id},
                             {"op", "ma.response"},
                             {"status", 404}}));
  }
  // Without "id": no answer at all.
  rig.request({{"op", "ma.request"}, {"method", "GET"}, {"path", "/v1/sessions/x"}});
  EXPECT_FALSE(rig.answer());
  EXPECT_TRUE(rig.starts().empty());  // 404s start no pump
}

TEST(TunnelRequest, MissingFieldsAreEmptyAndANullBodyIsNoBody) {
  RequestRig rig;
  rig.manager->insert_session(make_session("s1"));
  struct Case {
    json frame;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"id", 1}, {"path", "/v1/sessions/s1"}}, 405, "method not allowed"},
      {{{"id", 2}, {"path", "/v1/nothing"}}, 404, "no such route"},
      {{{"id", 3}, {"method", "GET"}}, 404, "no such route"},
      {{{"id", 4}, {"method", "POST"}, {"path", "/v1/sessions/s1/events"}, {"body", nullptr}},
       400,
       "a JSON body is required"},
  };
  for (const Case& c : cases) {
    json frame = c.frame;
    frame["op"] = "ma.request";
    rig.request(frame);
    auto answer = rig.answer();
    ASSERT_TRUE(answer) << frame.dump();
    EXPECT_EQ((*answer)["status"], c.status) << frame.dump();
    EXPECT_EQ((*answer)["body"]["error"]["message"], c.message) << frame.dump();
  }
}

// Calls that name a session start its pump unless one runs; 404s never.
TEST(TunnelRequest, ACallNamingASessionStartsItsPumpUnlessOneRuns) {
  RequestRig rig;
  rig.manager->insert_session(make_session("s1"));
  const json events = {
      {"op", "ma.request"}, {"id", 1}, {"method", "GET"}, {"path", "/v1/sessions/s1/events"}};
  rig.request(events);
  ASSERT_TRUE(rig.answer());
  ASSERT_EQ(rig.starts().size(), 1u);
  EXPECT_EQ(rig.starts()[0].first, "s1");
  rig.request(events);
  ASSERT_TRUE(rig.answer());
  EXPECT_EQ(rig.starts().size(), 1u);  // still running: left alone

  // Once it has ended, the same call starts a new one.
  rig.starts()[0].second.abort();
  ASSERT_TRUE(test_support::eventually([&] { return rig.starts()[0].second.is_finished(); }));
  rig.request(events);
  ASSERT_TRUE(rig.answer());
  ASSERT_EQ(rig.starts().size(), 2u);

  // A 405 on a session path starts the pump of an id the manager does not
  // hold; that pump stops by itself.
  rig.request({{"op", "ma.request"}, {"id", 2}, {"method", "PUT"}, {"path", "/v1/sessions/ghost"}});
  auto answer = rig.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], 405);
  auto starts = rig.starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2].first, "ghost");
  EXPECT_TRUE(test_support::eventually([&] { return starts[2].second.is_finished(); }));
}

// A creation (the fake adapter behind it) starts the new session's pump
// once its answer is queued; a creation on a path with a query starts none,
// and the next call naming the session does. The sessions end by idleness
// soon after, and everything that held them lets go.
TEST(TunnelRequest, ACreationStartsItsPumpAfterItsAnswer) {
  agent::testing::FakeDir dir;
  AgentConfig config = agent::testing::fake_config();
  config.dirs = {std::filesystem::canonical(dir.path()).string()};
  config.idle_timeout = 300ms;
  config.ended_retention = 10ms;
  RequestRig rig(config);
  const json create = {{"cwd", config.dirs[0]}};
  std::vector<std::string> ids;
  for (const std::string path : {"/v1/sessions/", "/v1/sessions?x=1"}) {
    rig.request(
        {{"op", "ma.request"}, {"id", path}, {"method", "post"}, {"path", path}, {"body", create}});
    auto answer = rig.response();
    ASSERT_TRUE(answer) << path;
    ASSERT_EQ((*answer)["status"], 201) << answer->dump();
    ids.push_back((*answer)["body"].value("id", ""));
  }
  std::vector<std::weak_ptr<Session>> sessions;
  for (const auto& id : ids) sessions.push_back(rig.manager->find_session(id));
  auto starts = rig.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, ids[0]);
  EXPECT_EQ(rig.queued_at_start(), std::vector<std::size_t>{1});  // its answer was queued

  rig.request(
      {{"op", "ma.request"}, {"id", 3}, {"method", "GET"}, {"path", "/v1/sessions/" + ids[1]}});
  ASSERT_TRUE(rig.response());
  starts = rig.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].first, ids[1]);

  // Ended, cleared, their pumps done with their streams, their adapters gone.
  EXPECT_TRUE(test_support::eventually([&] {
    return std::all_of(sessions.begin(), sessions.end(),
                       [](const std::weak_ptr<Session>& s) { return s.expired(); });
  }));
  for (const auto& [id, task] : starts) EXPECT_TRUE(task.is_finished()) << id;
}

// An events page is answered with the frame its value gave when built
// whole, byte for byte: a small page as one text, a large one as its
// beginning and the rest, written later as the connection takes it.
TEST(TunnelRequest, AnEventsPageIsTheFrameOfThePageBuiltWhole) {
  RequestRig rig;
  auto small = make_session("small");
  testing::append_to(*small, {json{{"type", "agent.message"}, {"text", "é \" \n"}}});
  auto large = make_session("large");
  for (int i = 0; i < 40; ++i)
    testing::append_to(*large, {json{{"type", "agent.message"},
                                     {"text", std::string(50000, static_cast<char>('a' + i))}}});
  rig.manager->insert_session(small);
  rig.manager->insert_session(large);
  for (const auto& [session, id] :
       {std::pair{small, json("one")}, std::pair{large, json{{"n", 2}}}}) {
    SCOPED_TRACE(session->id);
    rig.request({{"op", "ma.request"},
                 {"id", id},
                 {"method", "GET"},
                 {"path", "/v1/sessions/" + session->id + "/events"}});
    json data = json::array();
    for (json& event : testing::events_of(*session)) data.push_back(std::move(event));
    json page = json::object();
    page["data"] = std::move(data);
    page["next_page"] = nullptr;
    const std::string expected = frame_text(response_frame(id, 200, std::move(page)));
    // The answer, past the frames that the earlier session's pump queued.
    std::optional<Outbound> message = rig.message();
    while (message && !message->rest &&
           message->text.find(R"("op":"ma.response")") == std::string::npos)
      message = rig.message();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->rest != nullptr, session == large);
    if (message->rest) {
      EXPECT_EQ(message->text, "{\"body\":");
    }
    EXPECT_EQ(testing::whole_text(std::move(*message)), expected);
  }
}

// An answer that cannot be queued any more is dropped, and no pump starts.
TEST(TunnelRequest, AClosedQueueDropsTheAnswerAndStartsNoPump) {
  RequestRig rig;
  rig.manager->insert_session(make_session("s1"));
  rig.drop_receiver();
  rig.request({{"op", "ma.request"}, {"id", 1}, {"method", "GET"}, {"path", "/v1/sessions/s1"}});
  EXPECT_TRUE(rig.starts().empty());
}

}  // namespace
}  // namespace radu::agent::tunnel
