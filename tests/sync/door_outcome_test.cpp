// How door answers become results, and the retry loop of door requests,
// without a network: answers are made by hand and attempts are scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "rt/runtime.hpp"
#include "sync/door_store.hpp"

namespace radu::sync {
namespace {

using namespace std::chrono_literals;

// Builds a result in which the door did answer: the Response converts to the result's value, so
// put_outcome and get_outcome see exactly this status and body.
net::HttpResult<net::Response> answer(unsigned status, std::string body = {}) {
  net::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Builds a result with no response at all; the tables show the kind alone choosing the message
// (TimedOut gives "timed out", Failed gives "unreachable"), while the error's own text only comes
// back through explain().
net::HttpResult<net::Response> no_answer(net::HttpError::Kind kind) {
  return std::unexpected(net::HttpError{kind, Error("connection reset")});
}

// Folds a result into one string so that each table row checks success and the caller-facing
// message at once; message() leaves out the note that explain() appends.
std::string describe(const StoreResult<void>& r) { return r ? "ok" : r.error().message(); }
// Fetched bytes are shown after "bytes:", so an empty chunk reads "bytes:" and can never be
// mistaken for an error message.
std::string describe(const StoreResult<std::string>& r) {
  return r ? "bytes:" + *r : r.error().message();
}

// A put succeeds only on 200 or 201 whose body is a JSON object with "stored" set to the boolean
// true, whatever other keys it has. Other valid JSON is refused, while an empty body, a non-JSON
// body or trailing text is taken as unreachable. 401 and 403 refuse the token even with a stored
// body, 500 to 599 count as an unanswered "put", and any other status is refused with its reason
// phrase.
TEST(DoorOutcome, PutAnswers) {
  using K = net::HttpError::Kind;
  struct Case {
    net::HttpResult<net::Response> answer;
    std::string expected;
  } cases[] = {
      {answer(200, R"({"stored":true})"), "ok"},
      {answer(201, R"({"size":3,"stored":true,"x":[1]})"), "ok"},
      {answer(200, " {\"stored\" : true}\n"), "ok"},
      {answer(200, R"({"stored":false})"),
       "the door refused this chunk: the door did not store the chunk"},
      {answer(200, R"({"stored":"true"})"),
       "the door refused this chunk: the door did not store the chunk"},
      {answer(201, "{}"), "the door refused this chunk: the door did not store the chunk"},
      {answer(200, "[true]"), "the door refused this chunk: the door did not store the chunk"},
      {answer(200, "true"), "the door refused this chunk: the door did not store the chunk"},
      {answer(201, ""), "the door did not answer: unreachable"},
      {answer(200, "stored"), "the door did not answer: unreachable"},
      {answer(200, R"({"stored":true} x)"), "the door did not answer: unreachable"},
      {answer(401), "the door refused the round's token"},
      {answer(403, R"({"stored":true})"), "the door refused the round's token"},
      {answer(404), "the door does not hold this chunk"},
      {answer(500), "the door did not answer: put"},
      {answer(599), "the door did not answer: put"},
      {answer(409), "the door refused this chunk: put answered 409 Conflict"},
      {answer(204), "the door refused this chunk: put answered 204 No Content"},
      {answer(302), "the door refused this chunk: put answered 302 Found"},
      {answer(600), "the door refused this chunk: put answered 600 <unknown status code>"},
      {no_answer(K::TimedOut), "the door did not answer: timed out"},
      {no_answer(K::Failed), "the door did not answer: unreachable"},
  };
  for (const auto& c : cases) {
    // Names a failing row by its status and body, or "none" when no response arrived.
    SCOPED_TRACE(c.answer ? std::to_string(c.answer->status) + " " + c.answer->body : "none");
    EXPECT_EQ(describe(put_outcome(c.answer)), c.expected);
  }
}

// Only 200 yields bytes, an empty body included; 201 and 299 are refused like any other status,
// 499 is refused, while 503 and 599 are unanswered "get".
TEST(DoorOutcome, GetAnswers) {
  using K = net::HttpError::Kind;
  struct Case {
    net::HttpResult<net::Response> answer;
    std::string expected;
  } cases[] = {
      {answer(200, "abc"), "bytes:abc"},
      {answer(200, ""), "bytes:"},
      {answer(201, "abc"), "the door refused this chunk: get answered 201 Created"},
      {answer(204), "the door refused this chunk: get answered 204 No Content"},
      {answer(299), "the door refused this chunk: get answered 299 <unknown status code>"},
      {answer(401), "the door refused the round's token"},
      {answer(403), "the door refused the round's token"},
      {answer(404), "the door does not hold this chunk"},
      {answer(503), "the door did not answer: get"},
      {answer(599), "the door did not answer: get"},
      {answer(499), "the door refused this chunk: get answered 499 <unknown status code>"},
      {no_answer(K::TimedOut), "the door did not answer: timed out"},
      {no_answer(K::Failed), "the door did not answer: unreachable"},
  };
  // Not const, because each answer is moved into get_outcome, which takes its result by value.
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer ? std::to_string(c.answer->status) : "none");
    EXPECT_EQ(describe(get_outcome(std::move(c.answer))), c.expected);
  }
}

// The labels are what the round reports per file; each constructor fixes its label regardless of
// the text it is given.
TEST(DoorOutcome, LabelsAndMessages) {
  EXPECT_EQ(StoreError::denied().label(), "denied");
  EXPECT_EQ(StoreError::missing().label(), "missing_chunk");
  EXPECT_EQ(StoreError::refused("x").label(), "rejected");
  EXPECT_EQ(StoreError::unanswered("get").label(), "failed");
}

// An answer the program does not take says, beside the message callers
// match, what the door answered and what it should have.
TEST(DoorOutcome, RefusedAnswersSayWhatWasExpected) {
  // The expectation appended to every put note except those for 401, 404 and 5xx, which carry
  // their own hint or none.
  const std::string put_expected = "expected 200 or 201 with {\"stored\":true}";
  // A 500-byte body that is not JSON is quoted as its first 120 characters followed by "...".
  const std::string long_body(500, 'x');
  struct Case {
    net::HttpResult<net::Response> answer;
    std::string explained;
  };
  const Case puts[] = {
      {answer(200, "{}"),
       "the door refused this chunk: the door did not store the chunk (put answered 200 OK with "
       "{}; " +
           put_expected + ")"},
      {answer(201, R"({"stored":false})"),
       "the door refused this chunk: the door did not store the chunk (put answered 201 Created "
       "with {\"stored\":false}; " +
           put_expected + ")"},
      {answer(200, ""),
       "the door did not answer: unreachable (put answered 200 OK with an empty body; " +
           put_expected + ")"},
      {answer(200, "ok"),
       "the door did not answer: unreachable (put answered 200 OK with a body that is not JSON: "
       "ok; " +
           put_expected + ")"},
      {answer(200, long_body),
       "the door did not answer: unreachable (put answered 200 OK with a body that is not JSON: " +
           std::string(120, 'x') + "...; " + put_expected + ")"},
      {answer(409),
       "the door refused this chunk: put answered 409 Conflict (" + put_expected + ")"},
      {answer(401),
       "the door refused the round's token (put answered 401 Unauthorized; the door takes the "
       "plan's token after \"Bearer \")"},
      {answer(404),
       "the door does not hold this chunk (put answered 404 Not Found; a door stores chunks at "
       "<door>/v1/chunks/<name>)"},
      {answer(503), "the door did not answer: put (put answered 503 Service Unavailable)"},
  };
  // Each put case must fail, so error() is only read after ASSERT_FALSE has stopped a success.
  for (const auto& c : puts) {
    SCOPED_TRACE(std::to_string(c.answer->status) + " " + c.answer->body);
    auto outcome = put_outcome(c.answer);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().explain(), c.explained);
  }
  // A get note states its own expectation; a get answered 404 carries no note at all, unlike a
  // put.
  EXPECT_EQ(get_outcome(answer(204)).error().explain(),
            "the door refused this chunk: get answered 204 No Content (expected 200 with the "
            "chunk's bytes)");
  EXPECT_EQ(get_outcome(answer(404)).error().explain(), "the door does not hold this chunk");
  // With no response, the note is the transport error's own text, here "connection reset".
  auto gone = get_outcome(no_answer(net::HttpError::Kind::Failed));
  EXPECT_EQ(gone.error().explain(), "the door did not answer: unreachable (connection reset)");
  // The note stays out of what the round's counters and labels look at.
  EXPECT_TRUE(counts_as_unreachable(put_outcome(answer(200, "")).error()));
}

// Attempts that fail with the scripted errors in turn, then succeed; each
// records when it started.
struct Script {
  // Errors handed out front first, one per attempt; once empty, every later attempt succeeds with
  // "bytes".
  std::deque<StoreError> failures;
  int attempts = 0;
  // One timestamp per attempt, so the pause tests can measure the gap between starts.
  std::vector<std::chrono::steady_clock::time_point> started{};

  boost::asio::awaitable<StoreResult<std::string>> attempt() {
    ++attempts;
    started.push_back(std::chrono::steady_clock::now());
    if (failures.empty()) co_return std::string("bytes");
    StoreError error = failures.front();
    failures.pop_front();
    co_return std::unexpected(error);
  }
};

// The retry's result alongside the client's two counters, read once the run has ended.
struct Outcome {
  StoreResult<std::string> result;
  std::uint64_t answered, unreachable;
};

Outcome run_retry(Script& script, DoorRetryTiming timing) {
  // The client is built without a store; the script supplies every attempt, and only the client's
  // counters are read afterwards.
  DoorClient client(nullptr);
  // with_door_retry calls this once per attempt, so each call yields a fresh coroutine from the
  // same script.
  auto make = [&script] { return script.attempt(); };
  auto runtime = rt::Runtime::create();
  auto result = runtime->run(with_door_retry<std::string>(client, make, timing));
  return {std::move(result), client.answered.load(), client.unreachable.load()};
}

// Pauses start at 1 ms and double up to 2 ms, with at most 10 attempts, so the table runs fast.
constexpr DoorRetryTiming kQuick{1ms, 2ms, 10};

// Denied, missing and refused end the loop after one attempt. Unanswered errors are retried up to
// ten attempts. answered counts only the final success, and unreachable counts time-outs and
// unreachable attempts but never server errors labelled "get". A final error after time-outs stops
// at once but keeps the time-outs it counted.
TEST(DoorRetry, WhatIsRepeatedAndWhatIsCounted) {
  const StoreError timed_out = StoreError::unanswered("timed out");
  const StoreError unreachable = StoreError::unanswered("unreachable");
  const StoreError server = StoreError::unanswered("get");
  struct Case {
    std::string name;
    std::deque<StoreError> failures;
    std::string expected;
    int attempts;
    std::uint64_t answered, unreachable;
  } cases[] = {
      {"success at once", {}, "bytes:bytes", 1, 1, 0},
      {"denied is final", {StoreError::denied()}, "the door refused the round's token", 1, 0, 0},
      {"missing is final", {StoreError::missing()}, "the door does not hold this chunk", 1, 0, 0},
      {"refused is final",
       {StoreError::refused("get answered 201 Created")},
       "the door refused this chunk: get answered 201 Created",
       1,
       0,
       0},
      {"two unreachable then success", {unreachable, unreachable}, "bytes:bytes", 3, 1, 2},
      {"server errors are repeated, not counted", {server, server, server}, "bytes:bytes", 4, 1, 0},
      {"ten time-outs give up", std::deque<StoreError>(10, timed_out),
       "the door did not answer: timed out", 10, 0, 10},
      {"ten server errors give up", std::deque<StoreError>(10, server),
       "the door did not answer: get", 10, 0, 0},
      {"success on the tenth attempt", std::deque<StoreError>(9, timed_out), "bytes:bytes", 10, 1,
       9},
      {"a final error after time-outs",
       {timed_out, StoreError::missing()},
       "the door does not hold this chunk",
       2,
       0,
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the case's failures, so each row starts from a fresh script and zero attempts.
    Script script{c.failures};
    Outcome outcome = run_retry(script, kQuick);
    EXPECT_EQ(describe(outcome.result), c.expected);
    EXPECT_EQ(script.attempts, c.attempts);
    EXPECT_EQ(outcome.answered, c.answered);
    EXPECT_EQ(outcome.unreachable, c.unreachable);
  }
}

// At the real pauses: two unreachable attempts, then the success, after
// pauses of at least 100 and 200 ms.
TEST(DoorRetry, RealPausesDoubleFromAHundredMilliseconds) {
  const StoreError unreachable = StoreError::unanswered("unreachable");
  Script script{{unreachable, unreachable}};
  // Default timing: the assertions below expect a first pause of at least 100 ms and a second of
  // at least 200 ms.
  Outcome outcome = run_retry(script, DoorRetryTiming{});
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.answered, 1u);
  EXPECT_EQ(outcome.unreachable, 2u);
  ASSERT_EQ(script.started.size(), 3u);
  // Only lower bounds are checked, since scheduling can lengthen a pause but should never shorten
  // it.
  EXPECT_GE(script.started[1] - script.started[0], 100ms);
  EXPECT_GE(script.started[2] - script.started[1], 200ms);
}

TEST(DoorRetry, PausesDoubleUpToTheirCap) {
  const StoreError unreachable = StoreError::unanswered("unreachable");
  Script script{std::deque<StoreError>(4, unreachable)};
  // Starting at 10 ms with a 25 ms cap, the pauses run 10, 20, then 40 capped to 25, and 25 again:
  // four pauses before the fifth attempt succeeds.
  Outcome outcome = run_retry(script, DoorRetryTiming{10ms, 25ms, 5});
  ASSERT_TRUE(outcome.result);
  ASSERT_EQ(script.started.size(), 5u);
  const std::vector<rt::Duration> least = {10ms, 20ms, 25ms, 25ms};
  for (std::size_t i = 0; i < least.size(); ++i)
    EXPECT_GE(script.started[i + 1] - script.started[i], least[i]) << "pause " << i;
}

}  // namespace
}  // namespace radu::sync
