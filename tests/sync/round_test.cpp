// The round driver: the order of its refusals, the choice of the chunk store
// and of the proxy's client (built once per proxy text), and the record of
// the last door.
#include <gtest/gtest.h>

#include "base/json_write.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "sync/round.hpp"

namespace radu::sync {
namespace {

using nlohmann::json;
using wire::Direction;

const std::string kChunk(64, 'a');

class FakeClient : public net::HttpClient {
 public:
  explicit FakeClient(net::ClientSettings settings) : settings_(std::move(settings)) {}
  const net::ClientSettings& settings() const override { return settings_; }
  boost::asio::awaitable<net::HttpResult<net::Response>> send(net::Request,
                                                              net::RequestLimits) override {
    co_return std::unexpected(net::HttpError{net::HttpError::Kind::Failed, Error("no network")});
  }

 private:
  net::ClientSettings settings_;
};

// A daemon's sync state with a default door client whose builder and store
// wrapper record what they were asked for.
struct Fixture {
  std::shared_ptr<SyncContext> context = std::make_shared<SyncContext>();
  std::shared_ptr<net::HttpClient> default_client =
      std::make_shared<FakeClient>(net::ClientSettings{});
  std::vector<net::ClientSettings> built;
  std::vector<std::shared_ptr<net::HttpClient>> wrapped;
  std::optional<std::string> build_failure;

  explicit Fixture(bool with_door = true) {
    context->home_dir = "/home/u";
    context->sync_state_dir = "/state/sync";
    if (!with_door) return;
    context->door_client = default_client;
    context->build_client =
        [this](const net::ClientSettings& s) -> Result<std::shared_ptr<net::HttpClient>> {
      if (build_failure) return fail(*build_failure);
      built.push_back(s);
      return std::make_shared<FakeClient>(s);
    };
    context->door_store = [this](std::shared_ptr<net::HttpClient> client) {
      wrapped.push_back(client);
      return std::make_shared<MemoryStore>();
    };
  }

  RoundAnswer round(Direction direction, json plan) {
    auto runtime = rt::Runtime::create();
    return runtime->run(run_sync_round(context, pending(direction, std::move(plan))));
  }

  // The request as the daemon holds it once it has read the client's line.
  static wire::PendingSync pending(Direction direction, json plan) {
    wire::Routed routed =
        wire::route_line(wire::sync_frame({direction, std::move(plan), std::nullopt}));
    return std::get<wire::PendingSync>(std::move(routed));
  }
};

json down_plan(std::optional<std::string> proxy = std::nullopt) {
  json plan = {{"door", "https://door.example"}, {"token", "t"}, {"files", json::array()}};
  if (proxy) plan["proxy"] = *proxy;
  return plan;
}

json error(const std::string& text) { return {{"error", text}}; }

TEST(SyncRound, RefusedBeforeTheDoorInOrder) {
  Fixture without_door(false);
  struct Case {
    Direction direction;
    json plan;
    std::string expected;
  } cases[] = {
      {Direction::Down, "x",
       "invalid sync down plan: invalid type: string \"x\", expected struct RawDownPlan at line 1 "
       "column 3"},
      {Direction::ArchiveUp, nullptr,
       "invalid archive-up plan: invalid type: null, expected struct RawUp at line 1 column 4"},
      {Direction::ArchiveDown, json::object(),
       "invalid archive-down plan: missing field `door` at line 1 column 2"},
      // The checks come before the door: their message, not the missing door.
      {Direction::Down,
       [] {
         json p = down_plan();
         p["concurrency"] = 0;
         return p;
       }(),
       "concurrency must be between 1 and 32"},
      {Direction::Down, down_plan(), "no sync door is configured"},
      {Direction::ArchiveUp,
       {{"door", "https://d"}, {"token", "t"}, {"layer", "l"}, {"proxy", "http://p:1"}},
       "no sync door is configured"},
  };
  for (const auto& c : cases) {
    RoundAnswer answer = without_door.round(c.direction, c.plan);
    EXPECT_EQ(answer.value, error(c.expected)) << c.plan.dump();
    EXPECT_TRUE(answer.failed);
  }
  EXPECT_FALSE(without_door.context->read_last_door());
}

TEST(SyncRound, EachDirectionReachesItsRound) {
  Fixture f;
  // An empty down plan lays nothing; the fixture's home does not exist, so
  // archive-up fails at its walk; the fixture's store holds no chunk for
  // archive-down, whose answer names the label and whose door answer (for
  // the log) says what the store said.
  struct Case {
    Direction direction;
    json plan;
    std::optional<std::string> error;  // nullopt: the round succeeds
    std::string door_answer;
  } cases[] = {
      {Direction::Down, down_plan(), std::nullopt, ""},
      {Direction::ArchiveUp,
       {{"door", "https://d"}, {"token", "t"}, {"layer", "l"}},
       "cannot read /home/u: No such file or directory (os error 2)",
       ""},
      {Direction::ArchiveDown,
       {{"door", "http://d:8080"},
        {"token", "t"},
        {"layers", {{{"layer", "l"}, {"chunks", {kChunk}}}}}},
       "layer l: chunk download failed: missing_chunk",
       "the door does not hold this chunk"},
  };
  for (const auto& c : cases) {
    RoundAnswer answer = f.round(c.direction, c.plan);
    if (c.error) {
      EXPECT_EQ(answer.value, error(*c.error));
    } else {
      EXPECT_EQ(answer.value["files"], json::array()) << answer.value.dump();
    }
    EXPECT_EQ(answer.failed, c.error.has_value());
    EXPECT_EQ(answer.door_answer, c.door_answer);
    // A round that reached its sub-round, failed or not, is the last door.
    auto last = f.context->read_last_door();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->door, c.plan["door"]);
    EXPECT_EQ(last->proxy, std::nullopt);
  }
  // Rounds without a proxy use the default client.
  ASSERT_EQ(f.wrapped.size(), 3u);
  for (const auto& client : f.wrapped) EXPECT_EQ(client, f.default_client);
  EXPECT_TRUE(f.built.empty());
}

// A plan longer than wire::kInlineFrameBytes is read on the blocking pool: the
// same outcomes as a short one, refusals named at the same place.
TEST(SyncRound, ALongPlanIsReadLikeAShortOne) {
  Fixture f;
  json names = json::array();
  for (int i = 0; names.dump().size() <= wire::kInlineFrameBytes; ++i)
    names.push_back("name-" + std::to_string(i));
  json up = {
      {"door", "https://d"}, {"token", "t"}, {"layer", "l"}, {"exclude", {{"names", names}}}};
  EXPECT_EQ(f.round(Direction::ArchiveUp, up).value,
            error("cannot read /home/u: No such file or directory (os error 2)"));

  up["exclude"]["names"].push_back("a/b");
  EXPECT_EQ(f.round(Direction::ArchiveUp, up).value,
            error("exclude.names must be plain directory names"));

  up["exclude"]["names"].back() = 5;
  const std::string text = radu::json::dump(up);
  const std::size_t column = text.find(",5]") + 2;  // the 5, counted from 1
  EXPECT_EQ(f.round(Direction::ArchiveUp, up).value,
            error("invalid archive-up plan: invalid type: integer `5`, expected a string at line "
                  "1 column " +
                  std::to_string(column)));
}

TEST(SyncRound, ProxyClientsAreBuiltOncePerText) {
  Fixture f;
  f.round(Direction::Down, down_plan("http://u:pw@p:3128"));
  f.round(Direction::Down, down_plan("http://u:pw@p:3128"));
  ASSERT_EQ(f.built.size(), 1u);
  ASSERT_TRUE(f.built[0].proxy);
  EXPECT_EQ(f.built[0].proxy->serialize(), "http://u:pw@p:3128/");
  EXPECT_EQ(f.built[0].pool_idle_timeout, std::chrono::seconds(1800));
  EXPECT_EQ(f.built[0].tcp_keepalive, std::chrono::seconds(30));
  ASSERT_EQ(f.wrapped.size(), 2u);
  EXPECT_EQ(f.wrapped[0], f.wrapped[1]);
  EXPECT_NE(f.wrapped[0], f.default_client);
  auto last = f.context->read_last_door();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->proxy, "http://u:pw@p:3128");

  // Another spelling of the same proxy is another text: another client.
  f.round(Direction::Down, down_plan("http://u:pw@P:3128"));
  EXPECT_EQ(f.built.size(), 2u);
  EXPECT_EQ(f.context->proxy_clients.size(), 2u);
  EXPECT_NE(f.wrapped[2], f.wrapped[0]);
}

TEST(SyncRound, ProxyFailuresCacheNothing) {
  Fixture f;
  struct Case {
    std::string proxy;
    std::optional<std::string> build_failure;
    std::string expected;
  } cases[] = {
      {"http://p:99999", std::nullopt, "invalid proxy http://p:99999: invalid port number"},
      {"http://:3128", std::nullopt, "invalid proxy http://:3128: empty host"},
      {"http://[::1", std::nullopt, "invalid proxy http://[::1: invalid IPv6 address"},
      {"http://p\x01q:1", std::nullopt, "invalid proxy http://p\x01q:1: invalid domain character"},
      {"http://p:3128", "no TLS roots", "cannot build the sync HTTP client: no TLS roots"},
  };
  for (const auto& c : cases) {
    f.build_failure = c.build_failure;
    RoundAnswer answer = f.round(Direction::Down, down_plan(c.proxy));
    EXPECT_EQ(answer.value, error(c.expected));
    EXPECT_TRUE(answer.failed);
  }
  EXPECT_TRUE(f.context->proxy_clients.empty());
  EXPECT_TRUE(f.wrapped.empty());
  EXPECT_FALSE(f.context->read_last_door());
}

TEST(SyncRound, StoreOverrideTakesThePlaceOfClients) {
  Fixture f;
  f.context->store_override = std::make_shared<MemoryStore>();
  // A proxy the client would refuse is never looked at.
  RoundAnswer answer = f.round(Direction::Down, down_plan("http://p:99999"));
  EXPECT_EQ(answer.value["files"], json::array()) << answer.value.dump();
  EXPECT_FALSE(answer.failed);
  EXPECT_TRUE(f.built.empty());
  EXPECT_TRUE(f.wrapped.empty());
  // With a default door client the round still counts as the last door.
  auto last = f.context->read_last_door();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->proxy, "http://p:99999");

  // Without one, nothing is recorded.
  Fixture bare(false);
  bare.context->store_override = std::make_shared<MemoryStore>();
  EXPECT_FALSE(bare.round(Direction::Down, down_plan()).failed);
  EXPECT_FALSE(bare.context->read_last_door());
}

TEST(SyncRound, ARoundDroppedByItsDeadlineLeavesTheLastDoor) {
  Fixture f;
  f.context->store_override = std::make_shared<MemoryStore>();
  f.context->hold_round = std::chrono::seconds(60);
  auto runtime = rt::Runtime::create();
  auto outcome = runtime->run(
      rt::with_deadline(run_sync_round(f.context, Fixture::pending(Direction::Down, down_plan())),
                        std::chrono::milliseconds(20)));
  EXPECT_FALSE(outcome);
  EXPECT_FALSE(f.context->read_last_door());
}

TEST(MemoryStore, PutGetAndMissing) {
  auto runtime = rt::Runtime::create();
  auto store = std::make_shared<MemoryStore>();
  TransferSettings settings{"https://d", "t", std::nullopt, 1, 65536};
  auto exchange = [](std::shared_ptr<MemoryStore> s,
                     TransferSettings t) -> boost::asio::awaitable<std::string> {
    auto missing = co_await s->get(t, kChunk);
    auto put = co_await s->put(t, kChunk, std::string("\0bytes", 6));
    auto got = co_await s->get(t, kChunk);
    co_return (missing ? std::string("found") : missing.error().message()) + "|" +
        (put ? "stored" : put.error().message()) + "|" + (got ? *got : got.error().message());
  };
  EXPECT_EQ(runtime->run(exchange(store, settings)),
            "the door does not hold this chunk|stored|" + std::string("\0bytes", 6));
}

TEST(StoreError, MessagesAndLabels) {
  struct Case {
    StoreError error;
    std::string message;
    std::string label;
  } cases[] = {
      {StoreError::denied(), "the door refused the round's token", "denied"},
      {StoreError::missing(), "the door does not hold this chunk", "missing_chunk"},
      {StoreError::refused("put answered 409 Conflict"),
       "the door refused this chunk: put answered 409 Conflict", "rejected"},
      {StoreError::unanswered("timed out"), "the door did not answer: timed out", "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.label(), c.label);
  }
}

}  // namespace
}  // namespace radu::sync
