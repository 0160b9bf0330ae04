/*
 * Tests the ACP link to the agent adapter: how read_adapter_line classifies each incoming line,
 * the compact sorted-key frames that are queued, and acp_request's ids, answers, timeouts and
 * failure once the agent has ended. It also covers AdapterOutput's line cutting and memory bounds,
 * and the writer and plain reader tasks. Most tests use a QueuedConnection, so the frames a
 * request sends are read back from the queue without a writer task, and drive coroutines on a
 * runtime from make_runtime. Answers come in through route_response or through a pipe read by
 * plain_reader_task. fail_pending releases waiters so that no request is left suspended when the
 * runtime goes.
 */
#include "agent/acp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "rt/detached.hpp"
#include "rt/time.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::eventually_async;
using test_support::kSoon;
using test_support::make_runtime;
using namespace std::chrono_literals;

// Writes to a pipe whose reader is gone must fail with EPIPE, as they do in
// the service (which ignores SIGPIPE), not end the test process.
const bool kSigpipeIgnored = [] {
  // Runs during static initialization, before any test, so the setting holds for the whole
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A connection whose writer queue the test reads itself (no writer task).
struct QueuedConnection {
  // Declared before connection because members are built in declaration order, and the connection
  // is given a sender of this queue.
  AcpLineQueue queue;
  std::shared_ptr<AcpConnection> connection = std::make_shared<AcpConnection>(queue.sender());

  // Drains the queue, so each call returns only the frames sent since the previous one.
  std::vector<std::string> sent() { return queue.take_all(); }
};

// The classification as one text, so that a table can state it.
std::string describe(const IncomingMessage& message) {
  // Response ids print as plain numbers and request ids as JSON text, so a table can tell a
  // numeric id from a text one. Anything that is neither a request, a notification nor a response
  // prints as "ignored".
  if (const auto* r = std::get_if<IncomingRequest>(&message))
    return "request " + r->method + " id=" + r->id.dump() + " params=" + r->params.dump();
  if (const auto* n = std::get_if<IncomingNotification>(&message))
    return "notification " + n->method + " params=" + n->params.to_nlohmann().dump();
  if (const auto* r = std::get_if<IncomingResponse>(&message)) {
    if (r->outcome) return "response " + std::to_string(r->id) + " result=" + r->outcome->dump();
    return "response " + std::to_string(r->id) + " error=\"" + r->outcome.error() + "\"";
  }
  return "ignored";
}

TEST(ReadAdapterLine, ClassifiesEveryShape) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // A line with a text "method" is a request if it has an "id" of any kind, null included, and a
  // notification otherwise. Without a method, a response needs an id that is an integer from 0 up
  // to the 64-bit maximum, with no fraction or exponent. An "error" member, even null, wins over
  // "result" and gives its text "message", or "agent error" when the message is missing or not
  // text. A missing result reads as null. Whitespace around the object is allowed, but trailing
  // content is not.
  const std::vector<Case> cases = {
      // Responses and their outcomes.
      {R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})", R"(response 3 result={"ok":true})"},
      {R"({"id":3})", "response 3 result=null"},
      {R"({"id":3,"error":null})", R"(response 3 error="agent error")"},
      {R"({"id":3,"error":{"code":-32000}})", R"(response 3 error="agent error")"},
      {R"({"id":3,"error":{"message":5}})", R"(response 3 error="agent error")"},
      {R"({"id":3,"error":"boom"})", R"(response 3 error="agent error")"},
      {R"({"id":3,"error":{"message":""}})", R"(response 3 error="")"},
      {R"({"id":3,"result":1,"error":{"message":"x"}})", R"(response 3 error="x")"},
      {R"({"method":5,"id":3,"result":2})", "response 3 result=2"},
      {R"({"id":0,"result":[]})", "response 0 result=[]"},
      {R"({"id":18446744073709551615,"result":1})", "response 18446744073709551615 result=1"},
      {"  {\"id\":7,\"result\":1}\t ", "response 7 result=1"},
      // Ids no request of ours can carry.
      {R"({"id":"3","result":1})", "ignored"},
      {R"({"id":-1,"result":1})", "ignored"},
      {R"({"id":3.0,"result":1})", "ignored"},
      {R"({"id":3e0,"result":1})", "ignored"},
      {R"({"id":18446744073709551616,"result":1})", "ignored"},
      {R"({"id":null,"result":1})", "ignored"},
      {R"({"result":1})", "ignored"},
      // Agent requests and notifications.
      {R"({"id":9,"jsonrpc":"2.0","method":"session/request_permission","params":{"a":1}})",
       R"(request session/request_permission id=9 params={"a":1})"},
      {R"({"id":null,"method":"fs/read"})", "request fs/read id=null params=null"},
      {R"({"id":"x-1","method":"m","result":1,"error":null})", R"(request m id="x-1" params=null)"},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"u":[1]}})",
       R"(notification session/update params={"u":[1]})"},
      {R"({"method":"n"})", "notification n params=null"},
      // Nothing to classify.
      {"", "ignored"},
      {"not json", "ignored"},
      {"[1,2]", "ignored"},
      {"{}", "ignored"},
      {"\"text\"", "ignored"},
      {"null", "ignored"},
      {R"({"id":1} {"id":2})", "ignored"},
      {R"({"id":1,)", "ignored"},
  };
  // The input line is streamed with any failure, so a failing row can be found.
  for (const Case& c : cases) EXPECT_EQ(describe(read_adapter_line(c.line)), c.expected) << c.line;
}

TEST(Frames, AreCompactWithSortedKeys) {
  auto rt = make_runtime();
  QueuedConnection q;
  rt.run([](QueuedConnection& q) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Requests carry 1, 2, … in the order they begin; their params as given.
    for (const char* method : {"initialize", "session/new"}) {
      // Keys given out of order, nesting, a null, non-ASCII text and escapes, to show sorting and
      // escaping in the frame.
      json params = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"text", "é\n\"q\""}};
      asio::co_spawn(ex, acp_request(q.connection, method, std::move(params), std::nullopt),
                     asio::detached);
    }
    // Both frames are queued once the queue holds two entries.
    co_await eventually_async([&] { return q.queue.size() == 2; });
    // Release both, so that nothing waits when the runtime goes.
    fail_pending(*q.connection);
    // A use count back at 1 means both request coroutines have ended and dropped their copies of
    // the connection.
    co_await eventually_async([&] { return q.connection.use_count() == 1; });
  }(q));
  // An answer to the agent's own request echoes its id as given, here a text id.
  answer_result(*q.connection, "perm-1", json{{"outcome", {{"outcome", "cancelled"}}}});
  answer_method_not_found(*q.connection, 9);
  // A null id stays null in the error frame.
  answer_method_not_found(*q.connection, nullptr);
  send_line(
      *q.connection,
      json{{"method", "session/cancel"}, {"params", {{"sessionId", "s"}}}, {"jsonrpc", "2.0"}});
  // Frames are queued without a trailing newline. Keys are sorted in every object, nested ones
  // included, and non-ASCII text is written as raw UTF-8 rather than escaped.
  const std::vector<std::string> expected = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"alpha":{"a":null,"b":true},"text":"é\n\"q\"","zeta":1}})",
      R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"alpha":{"a":null,"b":true},"text":"é\n\"q\"","zeta":1}})",
      R"({"id":"perm-1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})",
      R"({"error":{"code":-32601,"message":"method not found"},"id":9,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"})",
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})",
  };
  EXPECT_EQ(q.sent(), expected);
}

// acp_request writes its frame without building it as a JSON object first:
// the bytes must be those of the compact writer, whatever the method and
// params hold.
TEST(Frames, RequestsAreWhatTheCompactWriterWrites) {
  struct Case {
    std::string method;
    json params;
  };
  // The method names hold quotes, a backslash, a newline, a control byte and UTF-8. The params
  // cover every JSON kind, including null, a large double and the largest 64-bit unsigned value.
  const std::vector<Case> cases = {
      {"initialize", json::object()},
      {"a\"b\\c\n\x01\xc3\xa9/", json{{"z", 1}, {"a", {1.5, -2, "\x7f"}}}},
      {"", json(nullptr)},
      {"session/prompt", json::array({json::object(), json::array(), 1e20, "\t"})},
      {"x", json(18446744073709551615ull)},
  };
  auto rt = make_runtime();
  QueuedConnection q;
  rt.run([](QueuedConnection& q, const std::vector<Case>& cases) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const Case& c : cases)
      asio::co_spawn(ex, acp_request(q.connection, c.method, c.params, std::nullopt),
                     asio::detached);
    co_await eventually_async([&] { return q.queue.size() == cases.size(); });
    fail_pending(*q.connection);
    co_await eventually_async([&] { return q.connection.use_count() == 1; });
  }(q, cases));
  // The expected bytes come from frame_text on an equivalent object, with ids counting from 1 in
  // spawn order.
  std::vector<std::string> expected;
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    expected.push_back(frame_text(
        json{{"id", id++}, {"jsonrpc", "2.0"}, {"method", c.method}, {"params", c.params}}));
  }
  EXPECT_EQ(q.sent(), expected);
  EXPECT_EQ(expected[1],
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9/\","
            "\"params\":{\"a\":[1.5,-2,\"\x7f\"],\"z\":1}}");
}

// Starts acp_request(method) on `q` and waits until its frame was queued.

asio::awaitable<std::shared_ptr<std::optional<AcpReply>>> start_request(
    QueuedConnection& q, std::string method, std::optional<rt::Duration> deadline) {
  auto ex = co_await asio::this_coro::executor;
  // The reply sits in a shared_ptr, so the detached coroutine and the caller both hold it,
  // whichever ends first.
  auto out = std::make_shared<std::optional<AcpReply>>();
  // Counting the frames already queued lets the wait below notice this request's frame even when
  // earlier ones remain.
  const std::size_t before = q.queue.size();
  // The lambda captures nothing and takes everything as parameters, so the coroutine frame holds
  // its own copies rather than referring to locals of start_request.
  auto run = [](std::shared_ptr<AcpConnection> c, std::string m, std::optional<rt::Duration> d,
                std::shared_ptr<std::optional<AcpReply>> out) -> asio::awaitable<void> {
    *out = co_await acp_request(std::move(c), std::move(m), json::object(), d);
  };
  asio::co_spawn(ex, run(q.connection, std::move(method), deadline, out), asio::detached);
  // Returning only after the frame is queued means the request already has its id, so the caller
  // can answer it.
  co_await eventually_async([&] { return q.queue.size() > before; });
  co_return out;
}

TEST(AcpRequest, ReturnsWhatTheAnswerCarries) {
  struct Case {
    std::string name;
    AcpReply outcome;
  };
  const std::vector<Case> cases = {
      {"result", json{{"sessionId", "s1"}}},
      {"null result", json(nullptr)},
      {"error with message", std::unexpected(std::string("boom"))},
      {"error without message", std::unexpected(std::string("agent error"))},
  };
  for (const Case& c : cases) {
    auto rt = make_runtime();
    QueuedConnection q;
    auto got = rt.run([](QueuedConnection& q, AcpReply outcome) -> asio::awaitable<AcpReply> {
      auto reply = co_await start_request(q, "session/new", 120s);
      // The first request on a fresh connection has id 1.
      route_response(*q.connection, 1, std::move(outcome));
      co_await eventually_async([&] { return reply->has_value(); });
      co_return std::move(**reply);
    }(q, c.outcome));
    EXPECT_EQ(got, c.outcome) << c.name;
    // Answering removes the request's pending entry.
    EXPECT_TRUE(q.connection->pending.empty()) << c.name;
  }
}

TEST(AcpRequest, TimesOutAndDropsALateAnswer) {
  auto rt = make_runtime();
  QueuedConnection q;
  auto got = rt.run([](QueuedConnection& q) -> asio::awaitable<AcpReply> {
    // A 20 ms deadline, with no answer ever routed before it.
    auto reply = co_await start_request(q, "session/set_mode", 20ms);
    co_await eventually_async([&] { return reply->has_value(); });
    // Too late: nobody waits under that id any more.
    route_response(*q.connection, 1, json(1));
    co_return std::move(**reply);
  }(q));
  // The timeout reply names the method; the late answer neither replaces it nor leaves a pending
  // entry behind.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "session/set_mode timed out");
  EXPECT_TRUE(q.connection->pending.empty());
}

TEST(AcpRequest, AnAnswerReadyWhenTheTimerFiresWins) {
  auto rt = make_runtime();
  QueuedConnection q;
  auto got = rt.run([](QueuedConnection& q) -> asio::awaitable<AcpReply> {
    // A 5 ms deadline, which the sleep below overruns.
    auto reply = co_await start_request(q, "initialize", 5ms);
    // The scheduler is held past the deadline, and the answer arrives
    // before it runs again: the timer and the answer are both ready.
    std::this_thread::sleep_for(50ms);
    route_response(*q.connection, 1, json{{"protocolVersion", 1}});
    co_await eventually_async([&] { return reply->has_value(); });
    co_return std::move(**reply);
  }(q));
  // When the timer and the answer are both ready, the answer is taken.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (json{{"protocolVersion", 1}}));
}

TEST(AcpRequest, FailPendingReleasesEveryWaiterAndTheConnectionStaysUsable) {
  auto rt = make_runtime();
  QueuedConnection q;
  rt.run([](QueuedConnection& q) -> asio::awaitable<void> {
    // One request with no deadline and one with a long one; fail_pending ends both all the same.
    auto prompt = co_await start_request(q, "session/prompt", std::nullopt);
    auto steer = co_await start_request(q, "_session/steering", 120s);
    fail_pending(*q.connection);
    co_await eventually_async([&] { return prompt->has_value() && steer->has_value(); });
    for (auto* reply : {prompt.get(), steer.get()})
      EXPECT_EQ(**reply, AcpReply(std::unexpected(std::string("the agent process ended"))));
    // A later request gets the next id and its answer.
    auto again = co_await start_request(q, "session/prompt", std::nullopt);
    // Ids are not reused after fail_pending, so the third request gets 3.
    route_response(*q.connection, 3, json{{"stopReason", "end_turn"}});
    co_await eventually_async([&] { return again->has_value(); });
    EXPECT_EQ(**again, (json{{"stopReason", "end_turn"}}));
  }(q));
  std::vector<std::string> sent = q.sent();
  // Three frames: fail_pending sends nothing of its own.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].starts_with(R"({"id":3,)")) << sent[2];
}

TEST(AcpRequest, OnAClosedConnectionEndsAtOnceAndSendsNothing) {
  auto rt = make_runtime();
  QueuedConnection q;
  // The connection is closed before any request is made.
  close_connection(*q.connection);
  // Bounded only so that a request that waits fails the test instead of
  // hanging it.
  auto got = rt.run(rt::with_deadline(
      acp_request(q.connection, "session/prompt", json::object(), std::nullopt), kSoon));
  // The request returns that error without waiting; the outer optional would be empty only if the
  // bound had fired.
  EXPECT_EQ(got, std::optional<AcpReply>(std::unexpected(std::string("the agent process ended"))));
  EXPECT_TRUE(q.sent().empty());
  EXPECT_TRUE(q.connection->pending.empty());
}

// An AdapterOutput over a pipe whose write end the test holds.
struct PipeOutput {
  // Resetting write_end closes the pipe, which the output then reads as its end.
  UniqueFd write_end;
  std::optional<AdapterOutput> output;

  explicit PipeOutput(rt::Runtime& rt) {
    auto made = make_pipe();
    // A pipe failure throws, ending the test with the error text.
    if (!made) throw std::runtime_error(made.error().render());
    write_end = std::move(made->write);
    // The read end's descriptor is released into the stream, which owns it from then on.
    output.emplace(asio::posix::stream_descriptor(rt.executor(), made->read.release()));
  }
  void write(std::string_view bytes) {
    // A short or failed write fails the test.
    ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
};

// Every line until the output ends.
asio::awaitable<std::vector<std::string>> read_all(AdapterOutput& output) {
  std::vector<std::string> lines;
  while (auto line = co_await output.read_line()) lines.push_back(std::move(*line));
  co_return lines;
}

// The same through the views the session reader takes: the buffered lines
// first, then a read.
asio::awaitable<std::vector<std::string>> read_all_views(AdapterOutput& output) {
  std::vector<std::string> lines;
  for (;;) {
    // Lines already buffered come first without waiting; only when none is left does it read more.
    std::optional<std::string_view> line = output.buffered_line_view();
    if (!line) line = co_await output.read_line_view();
    if (!line) break;
    lines.emplace_back(*line);
  }
  co_return lines;
}

TEST(AdapterOutput, CutsLines) {
  // A line of 20000 bytes plus its JSON wrapping, meant to exceed the output's read buffer.
  const std::string long_line = "{\"id\":1,\"result\":\"" + std::string(20000, 'x') + "\"}";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Lines end at "\n", and one "\r" just before it is dropped; a lone "\r" stays. A last piece
  // without a newline is still a line. The first line that is not valid UTF-8, an overlong
  // encoding included, ends the reader, and lines before it are kept.
  const std::vector<Case> cases = {
      {"plain", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"lone cr kept", "a\rb\n\r\n", {"a\rb", ""}},
      {"last piece without newline", "a\nlast", {"a", "last"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"longer than the buffer", "s\n" + long_line + "\nt\n", {"s", long_line, "t"}},
      {"utf-8 kept", "é€😀\n", {"é€😀"}},
      {"invalid utf-8 ends the reader", "a\n\xff\xfe\nb\n", {"a"}},
      {"overlong encoding ends the reader", "\xc0\xaf\nb\n", {}},
      {"invalid utf-8 in the last piece", "a\n\xe2\x82", {"a"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    // Each case runs through both read styles, so the two must cut lines alike.
    for (bool views : {false, true}) {
      auto rt = make_runtime();
      PipeOutput pipe(rt);
      pipe.write(c.bytes);
      // Closing the write end after the bytes lets the reader see the end.
      pipe.write_end.reset();
      auto lines = rt.run(views ? read_all_views(*pipe.output) : read_all(*pipe.output));
      EXPECT_EQ(lines, c.lines) << c.name << (views ? " (views)" : "");
    }
  }
}

TEST(AdapterOutput, ReadsLinesAsTheyArrive) {
  auto rt = make_runtime();
  PipeOutput pipe(rt);
  rt.run([](PipeOutput& pipe) -> asio::awaitable<void> {
    pipe.write("{\"id\"");
    pipe.write(":1}\n{\"a\":");
    auto first = co_await pipe.output->read_line();
    EXPECT_EQ(first, std::optional<std::string>("{\"id\":1}"));
    pipe.write("2}\n");
    auto second = co_await pipe.output->read_line();
    EXPECT_EQ(second, std::optional<std::string>("{\"a\":2}"));
  }(pipe));
}

TEST(AdapterOutput, ALineOverTheLimitEndsTheReaderWithBoundedMemory) {
  // 1 MiB, passed to the output as its line limit.
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    std::string name;
    std::size_t length;  // of the line, written without "\n" or with one
    bool ended_line;
    std::vector<std::string> lines;
  };
  // A line of exactly the limit is accepted. One byte more ends the reader with no lines, and so
  // does a line that never ends, rather than the buffer growing.
  const std::vector<Case> cases = {
      {"at the limit", kLimit, true, {std::string(kLimit, 'x'), "after"}},
      {"one byte over", kLimit + 1, true, {}},
      {"endless", 8 * kLimit, false, {}},
  };
  for (const Case& c : cases) {
    auto rt = make_runtime();
    auto made = make_pipe();
    ASSERT_TRUE(made);
    AdapterOutput output(asio::posix::stream_descriptor(rt.executor(), made->read.release()),
                         kLimit);
    // The writer blocks on the full pipe; it ends when the reader is gone.
    std::thread writer([fd = std::move(made->write), &c]() mutable {
      std::string bytes = std::string(c.length, 'x') + (c.ended_line ? "\nafter\n" : "");
      (void)files::write_all(fd.get(), bytes);
    });
    // Read through the view calls.
    auto lines = rt.run(read_all_views(output));
    EXPECT_EQ(lines.size(), c.lines.size()) << c.name;
    EXPECT_TRUE(lines == c.lines) << c.name;
    // The buffer may exceed the limit by at most 64 KiB, whatever the writer sent; even 8 MiB
    // without a newline leaves it near 1 MiB.
    EXPECT_LE(output.buffer_capacity(), kLimit + 64 * 1024) << c.name;
    // Closing the read end makes the blocked writer's write fail with EPIPE, so join returns.
    output.stream().close();
    writer.join();
  }
}

TEST(AdapterOutput, TheBufferShrinksBackAfterALargeLine) {
  auto rt = make_runtime();
  PipeOutput pipe(rt);
  // 4 MiB does not fit in a pipe, so the write runs on its own thread while the runtime reads.
  std::thread writer([&] { pipe.write(std::string(4 << 20, 'x') + "\nsmall\n"); });
  rt.run([](PipeOutput& pipe, std::thread& writer) -> asio::awaitable<void> {
    auto large = co_await pipe.output->read_line_view();
    EXPECT_EQ(large ? large->size() : 0, std::size_t{4} << 20);
    // The buffer had to grow to hold the whole large line.
    EXPECT_GE(pipe.output->buffer_capacity(), std::size_t{4} << 20);
    // Once the large line is read, the rest fits in the pipe, so the writer can finish while the
    // runtime thread waits here.
    writer.join();
    pipe.write("next\n");
    std::vector<std::string> rest;
    for (int i = 0; i < 2; ++i)
      if (auto line = co_await pipe.output->read_line()) rest.push_back(*line);
    EXPECT_EQ(rest, (std::vector<std::string>{"small", "next"}));
    // After the large line is consumed, the buffer is cut back to at most 64 KiB.
    EXPECT_LE(pipe.output->buffer_capacity(), std::size_t{64} << 10);
  }(pipe, writer));
}

TEST(WriterTask, WritesLinesInOrderAndClosesWhenTheLastSenderGoes) {
  auto rt = make_runtime();
  auto made = make_pipe();
  ASSERT_TRUE(made);
  auto queue = std::make_unique<AcpLineQueue>();
  auto connection = std::make_shared<AcpConnection>(queue->sender());
  const std::string big(100000, 'b');  // more than a pipe holds at once
  // The adapter's side: reads until its standard input is closed.
  std::atomic<bool> done{false};
  std::string written;
  // read_to_end blocks, so it runs on a thread of its own rather than on the runtime.
  std::thread reader([&, fd = made->read.get()] {
    written = test_support::read_to_end(fd);
    done = true;
  });
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // writer_task takes the queue and the write end, so the adapter's standard input closes when
    // the task ends.
    rt::start_detached(
        ex,
        writer_task(asio::posix::stream_descriptor(ex, made->write.release()), std::move(queue)),
        "writer");
    send_line(*connection, json{{"n", 1}});
    send_line(*connection, json(big));
    send_line(*connection, json{{"n", 2}});
    // Dropping the connection drops the last sender: the writer drains the
    // queue, then closes the adapter's standard input.
    connection.reset();
    co_await eventually_async([&] { return done.load(); });
  }());
  reader.join();
  EXPECT_TRUE(done);
  // Each frame is followed by a newline, and the three arrive in the order sent, the large one
  // whole.
  EXPECT_EQ(written, "{\"n\":1}\n\"" + big + "\"\n{\"n\":2}\n");
}

TEST(WriterTask, AFailedWriteEndsItAndRequestsThenTimeOut) {
  auto rt = make_runtime();
  auto made = make_pipe();
  ASSERT_TRUE(made);
  made->read.reset();  // the adapter no longer reads: writes fail (EPIPE)
  auto queue = std::make_unique<AcpLineQueue>();
  auto connection = std::make_shared<AcpConnection>(queue->sender());
  auto got = rt.run([&]() -> asio::awaitable<AcpReply> {
    auto ex = co_await asio::this_coro::executor;
    rt::start_detached(
        ex,
        writer_task(asio::posix::stream_descriptor(ex, made->write.release()), std::move(queue)),
        "writer");
    send_line(*connection, json{{"n", 1}});
    // The failed write ends the writer task, which closes the sender side.
    co_await eventually_async([&] { return connection->writer.closed(); });
    // A failed standard input alone does not close the connection: the
    // request is queued nowhere and runs into its deadline.
    co_return co_await acp_request(connection, "session/new", json::object(), 20ms);
  }());
  // The request is queued but never written, so its 20 ms deadline gives the timeout error.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "session/new timed out");
}

TEST(PlainReaderTask, RoutesRefusesAndClosesTheConnectionAtTheEnd) {
  auto rt = make_runtime();
  QueuedConnection q;
  PipeOutput pipe(rt);
  rt.run([](QueuedConnection& q, PipeOutput& pipe) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The reader takes the output and a share of the connection.
    rt::start_detached(ex, plain_reader_task(std::move(*pipe.output), q.connection), "reader");
    auto listed = co_await start_request(q, "session/list", std::nullopt);
    auto second = co_await start_request(q, "initialize", std::nullopt);
    // Drops the two request frames, so only what the reader sends shows at the end.
    q.sent();
    // An agent request, which the reader refuses with method not found; a notification, which
    // sends no frame; an answer for id 77, which nobody waits on; and the answer to request 1.
    pipe.write(
        "{\"id\":9,\"method\":\"fs/read_text_file\",\"params\":{}}\n"
        "{\"method\":\"session/update\",\"params\":{}}\n"
        "{\"id\":77,\"result\":1}\n"
        "{\"id\":1,\"result\":{\"sessions\":[]}}\n");
    co_await eventually_async([&] { return listed->has_value(); });
    EXPECT_EQ(**listed, (json{{"sessions", json::array()}}));
    // Request 2 is still pending, since no answer carried its id.
    EXPECT_FALSE(second->has_value());
    // The end of the output releases the waiting request…
    pipe.write_end.reset();
    co_await eventually_async([&] { return second->has_value(); });
    EXPECT_EQ(**second, AcpReply(std::unexpected(std::string("the agent process ended"))));
    // …and every later one at once, without sending it.
    auto asked = rt::with_deadline(
        acp_request(q.connection, std::string("session/list"), json::object(), std::nullopt),
        kSoon);
    std::optional<AcpReply> later = co_await std::move(asked);
    EXPECT_EQ(later,
              std::optional<AcpReply>(std::unexpected(std::string("the agent process ended"))));
  }(q, pipe));
  const std::vector<std::string> expected = {
      R"({"error":{"code":-32601,"message":"method not found"},"id":9,"jsonrpc":"2.0"})"};
  // The refusal echoes the agent's id 9 and is the only frame the reader sent.
  EXPECT_EQ(q.sent(), expected);
}

}  // namespace
}  // namespace radu::agent
