// The door chunk store over the real HTTP client against a fake door on
// loopback: what goes on the wire, how the door's answers and faults come
// back, and the retry loop around them with short pauses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_door.hpp"
#include "rt/runtime.hpp"
#include "sync/door_store.hpp"

namespace radu::sync {
namespace {

using namespace std::chrono_literals;
using fakes::FakeDoor;
using fakes::Reply;

// Two distinct 64-character names; kOther is never stored, so a get of it finds nothing.
const std::string kName(64, 'a');
const std::string kOther(64, 'b');
// Pauses of 1, 2, then 4 ms at most, and no more than ten attempts, so the give-up cases finish
// quickly.
constexpr DoorRetryTiming kQuick{1ms, 4ms, 10};

std::string describe(const StoreResult<void>& r) { return r ? "ok" : r.error().message(); }
std::string describe(const StoreResult<std::string>& r) {
  return r ? "bytes:" + *r : r.error().message();
}

struct Outcome {
  std::string result;
  std::uint64_t answered = 0, unreachable = 0;
};

// A door client over the real HTTP client, run on a runtime of its own.
struct Fixture {
  FakeDoor door;
  // Read by with_store when each store is made, so a test can lower it before calling put or get.
  rt::Duration request_limit = kDoorRequestLimit;

  explicit Fixture(FakeDoor::Options options = {}) : door(std::move(options)) {}

  // Settings that reach this fixture's door with its own token; tests copy them and swap the
  // origin or token.
  TransferSettings settings() const {
    TransferSettings s;
    s.door = door.origin();
    s.token = door.token();
    return s;
  }

  // Each call builds its own runtime, HTTP client and store, while the fake door lives on in the
  // fixture, so its stored chunks and received requests carry across calls.
  template <class Body>
  auto with_store(Body body) {
    auto runtime = rt::Runtime::create();
    auto client = net::make_client(runtime->executor(), net::ClientSettings{});
    EXPECT_TRUE(client);
    auto store = std::make_shared<DoorStore>(*client, request_limit);
    return runtime->run(body(store));
  }

  Outcome put(std::string name, std::string bytes, TransferSettings s) {
    return with_store([&](std::shared_ptr<DoorStore> store) -> boost::asio::awaitable<Outcome> {
      DoorClient client(store);
      // Called again on every attempt, so a retry sends the same name and bytes afresh.
      auto make = [&] { return store->put(s, name, bytes); };
      auto result = co_await with_door_retry<void>(client, make, kQuick);
      co_return Outcome{describe(result), client.answered.load(), client.unreachable.load()};
    });
  }
  Outcome put(std::string name, std::string bytes) {
    return put(std::move(name), std::move(bytes), settings());
  }

  Outcome get(std::string name, TransferSettings s) {
    return with_store([&](std::shared_ptr<DoorStore> store) -> boost::asio::awaitable<Outcome> {
      DoorClient client(store);
      auto make = [&] { return store->get(s, name); };
      auto result = co_await with_door_retry<std::string>(client, make, kQuick);
      co_return Outcome{describe(result), client.answered.load(), client.unreachable.load()};
    });
  }
  // Runs with the fixture's own origin and token.
  Outcome get(std::string name) { return get(std::move(name), settings()); }
};

// Headers are compared as whole lists, so the put sends exactly Host, Content-Length and the
// Bearer token, and the get the same without Content-Length; no other credentials go out.
TEST(DoorStore, PutThenGetWithOnlyTheBearerToken) {
  Fixture f;
  Outcome put = f.put(kName, "chunk bytes");
  EXPECT_EQ(put.result, "ok");
  EXPECT_EQ(put.answered, 1u);
  EXPECT_EQ(f.door.chunk(kName), "chunk bytes");
  Outcome get = f.get(kName);
  EXPECT_EQ(get.result, "bytes:chunk bytes");
  EXPECT_EQ(get.answered, 1u);

  auto received = f.door.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "PUT");
  EXPECT_EQ(received[0].target, "/v1/chunks/" + kName);
  EXPECT_EQ(received[0].body, "chunk bytes");
  EXPECT_EQ(received[1].method, "GET");
  EXPECT_EQ(received[1].target, "/v1/chunks/" + kName);
  EXPECT_EQ(received[1].body, "");
  // The fake door listens on IPv4 loopback, and the Host header carries its port.
  const std::string host = "127.0.0.1:" + std::to_string(f.door.port());
  const fakes::Headers put_head = {
      {"Host", host}, {"Content-Length", "11"}, {"Authorization", "Bearer " + f.door.token()}};
  const fakes::Headers get_head = {{"Host", host}, {"Authorization", "Bearer " + f.door.token()}};
  EXPECT_EQ(received[0].headers, put_head);
  EXPECT_EQ(received[1].headers, get_head);
}

// Even with no bytes, the put states a length of 0, and the door stores an empty chunk.
TEST(DoorStore, AnEmptyChunkIsSentWithItsLength) {
  Fixture f;
  EXPECT_EQ(f.put(kName, "").result, "ok");
  auto received = f.door.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("Content-Length"), "0");
  EXPECT_EQ(f.door.chunk(kName), "");
}

TEST(DoorStore, ScriptedAnswersAndFaults) {
  using A = Reply::Action;
  struct Case {
    std::string name;
    bool is_put;
    std::vector<Reply> script;  // then normal service
    std::string expected;
    std::size_t requests;
    std::uint64_t answered, unreachable;
  } cases[] = {
      {"stored false is refused at once",
       true,
       {Reply::answer(200, R"({"stored":false,"size":1})")},
       "the door refused this chunk: the door did not store the chunk",
       1,
       0,
       0},
      {"stored with other keys succeeds",
       true,
       {Reply::answer(201, R"({"etag":"x","stored":true})")},
       "ok",
       1,
       1,
       0},
      {"an empty 201 is repeated as unreachable",
       true,
       {Reply::answer(201), Reply::answer(201)},
       "ok",
       3,
       1,
       2},
      {"a put succeeds on its third attempt",
       true,
       {Reply::with(A::Reset), Reply::answer(503)},
       "ok",
       3,
       1,
       1},
      {"a put gives up after ten server errors", true, std::vector<Reply>(10, Reply::answer(500)),
       "the door did not answer: put", 10, 0, 0},
      {"409 is refused with its reason",
       true,
       {Reply::answer(409)},
       "the door refused this chunk: put answered 409 Conflict",
       1,
       0,
       0},
      {"a get answered 201 is refused",
       false,
       {Reply::answer(201, "x")},
       "the door refused this chunk: get answered 201 Created",
       1,
       0,
       0},
      {"299 has no reason phrase",
       false,
       {Reply::answer(299)},
       "the door refused this chunk: get answered 299 <unknown status code>",
       1,
       0,
       0},
      {"a get gives up after ten 503s", false, std::vector<Reply>(10, Reply::answer(503)),
       "the door did not answer: get", 10, 0, 0},
      {"403 refuses the token",
       false,
       {Reply::answer(403)},
       "the door refused the round's token",
       1,
       0,
       0},
      {"a body cut short is repeated", false, {Reply::with(A::ShortBody)}, "bytes:stored", 2, 1, 1},
      {"a redirect is not followed",
       false,
       {[] {
         // The Location header would lead elsewhere, yet the client returns the 307 itself, so
         // only one request reaches the door.
         Reply r = Reply::answer(307);
         r.headers = {{"Location", "/v1/chunks/elsewhere"}};
         return r;
       }()},
       "the door refused this chunk: get answered 307 Temporary Redirect",
       1,
       0,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Pre-stored so that once the scripted replies run out, a get is answered normally with
    // "stored".
    f.door.put_chunk(kName, "stored");
    // The scripted replies answer the first requests in order, one request each.
    f.door.push_replies(c.script);
    Outcome outcome = c.is_put ? f.put(kName, "stored") : f.get(kName);
    EXPECT_EQ(outcome.result, c.expected);
    // Counts every attempt that reached the door, so a retried case shows each of its attempts.
    EXPECT_EQ(f.door.received().size(), c.requests);
    EXPECT_EQ(outcome.answered, c.answered);
    EXPECT_EQ(outcome.unreachable, c.unreachable);
  }
}

// A 404 and a refused token each end after a single request, and neither counts as answered or
// unreachable.
TEST(DoorStore, MissingChunksAndWrongTokensEndAfterOneRequest) {
  Fixture f;
  Outcome missing = f.get(kOther);
  EXPECT_EQ(missing.result, "the door does not hold this chunk");
  EXPECT_EQ(missing.answered + missing.unreachable, 0u);

  TransferSettings wrong = f.settings();
  wrong.token = "not-the-token";
  EXPECT_EQ(f.put(kName, "x", wrong).result, "the door refused the round's token");
  EXPECT_EQ(f.get(kName, wrong).result, "the door refused the round's token");
  // One get of the missing chunk, plus one put and one get with the wrong token, and the refused
  // put stores nothing.
  EXPECT_EQ(f.door.received().size(), 3u);
  EXPECT_EQ(f.door.chunk_count(), 0u);
}

// At a 50 ms limit every hanging request times out, and each of the ten attempts counts as
// unreachable.
TEST(DoorStore, TimeOutsCountAsUnreachableOnEveryAttempt) {
  Fixture f;
  f.request_limit = 50ms;
  f.door.push_replies(std::vector<Reply>(10, Reply::with(Reply::Action::Hang)));
  Outcome outcome = f.get(kName);
  EXPECT_EQ(outcome.result, "the door did not answer: timed out");
  EXPECT_EQ(outcome.unreachable, 10u);
  EXPECT_EQ(outcome.answered, 0u);
  EXPECT_EQ(f.door.received().size(), 10u);
}

// Closing the inner door at the end of its scope leaves an origin whose port refuses connections;
// all ten attempts count as unreachable.
TEST(DoorStore, AnUnreachableDoorOrABadOriginIsUnreachable) {
  TransferSettings closed;
  {
    // A port that was just in use and is closed now.
    FakeDoor gone;
    closed.door = gone.origin();
    closed.token = gone.token();
  }
  Fixture f;
  Outcome outcome = f.get(kName, closed);
  EXPECT_EQ(outcome.result, "the door did not answer: unreachable");
  EXPECT_EQ(outcome.unreachable, 10u);

  TransferSettings bad = f.settings();
  // An origin that cannot be parsed sends no request, yet each of the ten attempts still counts as
  // unreachable.
  bad.door = "http://[::1";
  Outcome unbuilt = f.put(kName, "x", bad);
  EXPECT_EQ(unbuilt.result, "the door did not answer: unreachable");
  EXPECT_EQ(unbuilt.unreachable, 10u);
}

TEST(DoorStore, OverTls) {
  ::setenv("TANDOR_RADU_TEST_ROOT_CA", fakes::TestCa::instance().ca_pem_path().c_str(), 1);
  // The variable set above points the client at the test CA, so the door's certificate is accepted
  // and the put and get go through over TLS.
  FakeDoor::Options tls;
  tls.tls = true;
  Fixture f(tls);
  EXPECT_EQ(f.put(kName, "secret").result, "ok");
  EXPECT_EQ(f.get(kName).result, "bytes:secret");
  auto received = f.door.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[0].tls);
}

}  // namespace
}  // namespace radu::sync
