// Plain-text HTTP/2 on the endpoint's port, in process: the server runs on a
// runtime thread of its own; the tests drive a libnghttp2 client session
// over a blocking socket, or curl and nghttp as child processes, and compare
// what arrives byte for byte.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/endpoint_fixture.hpp"
#include "agent/session/events.hpp"
#include "agent/h2_client.hpp"
#include "agent/http/h2.hpp"
#include "agent/http/server.hpp"
#include "agent/http/stream.hpp"
#include "agent/session/manager.hpp"
#include "agent/session_fixture.hpp"
#include "rt/process.hpp"
#include "support/files.hpp"
#include "support/h2_frames.hpp"
#include "support/runtime.hpp"

namespace radu::agent::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using agent::testing::closed_by_peer;
using agent::testing::connect_to;
using agent::testing::H2Client;
using agent::testing::H2Reply;
using test_support::eventually;
using test_support::kSoon;

// The endpoint keeps idle HTTP/2 connections for the length of a test.
struct Endpoint : agent::testing::LoopbackEndpoint {
  explicit Endpoint(EndpointTiming timing = {}) : LoopbackEndpoint(keep_alive_long(timing)) {}
  static EndpointTiming keep_alive_long(EndpointTiming timing) {
    timing.keep_alive = 1h;
    return timing;
  }
};

// A command-line client run to its end with its standard output in a file.
struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
};

class Tool {
 public:
  explicit Tool(std::vector<std::string> argv) {
    char name[] = "/tmp/radu-h2-tool-XXXXXX";
    out_ = ::mkostemp(name, O_CLOEXEC);
    if (out_ < 0) throw std::runtime_error("mkostemp failed");
    ::unlink(name);
    rt::SpawnOptions options;
    options.program = argv.front();
    options.argv = std::move(argv);
    options.stdin_mode = rt::Stdio::null();
    options.stdout_mode = rt::Stdio::from_fd(out_);
    auto child = rt::spawn_process(options);
    if (!child) throw std::runtime_error(child.error().render());
    pid_ = child->pid;
  }
  ~Tool() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // Waits for the tool's end (each tool is given its own time bound).
  ToolRun wait() {
    ToolRun run;
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) == pid_ && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
    pid_ = -1;
    char chunk[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(out_, chunk, sizeof chunk, at);
      if (n <= 0) break;
      run.out.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return run;
  }

 private:
  int out_ = -1;
  pid_t pid_ = -1;
};

std::string stream_url(std::uint16_t port, std::string_view id) {
  return "http://127.0.0.1:" + std::to_string(port) + "/v1/sessions/" + std::string(id) +
         "/events/stream";
}

// The DATA of each stream in the output of `nghttp -v`, where a frame's
// payload is written just before the line that reports the frame.
std::map<int, std::string> nghttp_bodies(const std::string& out) {
  static const std::regex frame(
      R"(\[\s*[0-9.]+\] recv DATA frame <length=([0-9]+), flags=0x[0-9a-f]+, stream_id=([0-9]+)>)");
  std::map<int, std::string> bodies;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), frame); it != std::sregex_iterator();
       ++it) {
    const std::size_t length = std::stoul((*it)[1]);
    const auto at = static_cast<std::size_t>(it->position());
    if (length > at) continue;
    bodies[std::stoi((*it)[2])] += out.substr(at - length, length);
  }
  return bodies;
}

std::string error_json(std::string_view type, std::string_view message) {
  return json{{"error", {{"message", message}, {"type", type}}}, {"type", "error"}}.dump();
}

TEST(Http2, AnswersTheEndpointsOwnAnswersPerStream) {
  Endpoint endpoint;
  H2Client client(endpoint.port());
  struct Case {
    std::string method, path;
    bool with_token;
    int status;
    std::optional<std::string> allow, content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/nowhere", false, 401, std::nullopt, "application/json",
       error_json("authentication_error", "invalid bearer token")},
      {"GET", "/nowhere", true, 404, std::nullopt, std::nullopt, ""},
      {"GET", "/v1/sessions/", true, 404, std::nullopt, std::nullopt, ""},
      {"POST", "/v1/sessions/x/events/stream", true, 405, "GET,HEAD", std::nullopt, ""},
      {"HEAD", "/v1/sessions/x/events/stream", true, 404, std::nullopt, "application/json", ""},
      {"GET", "/v1/sessions/x/events/stream", true, 404, std::nullopt, "application/json",
       error_json("not_found_error", "session x not found")},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (c.with_token) fields.emplace_back("authorization", "Bearer tok");
    const H2Reply reply = client.fetch(c.method, c.path, fields);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.field("allow"), c.allow);
    EXPECT_EQ(reply.field("content-type"), c.content_type);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(Http2, EventStreamCarriesTheFramesByteForByte) {
  Endpoint endpoint;
  auto session = endpoint.add_session("sesn_a", 3);
  H2Client client(endpoint.port());
  const auto id = client.request("GET", "/v1/sessions/sesn_a/events/stream");
  ASSERT_TRUE(client.run_until([&] { return client.reply(id).body.size() > 0; }));
  EXPECT_EQ(client.reply(id).status, 200);
  EXPECT_EQ(client.reply(id).field("content-type"), "text/event-stream");
  EXPECT_EQ(client.reply(id).field("cache-control"), "no-cache");
  Endpoint::append(*session, json{{"type", "agent.message"}, {"n", "last"}}, /*end=*/true);
  ASSERT_TRUE(client.run_until([&] { return client.reply(id).closed; }));
  EXPECT_EQ(client.reply(id).close_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.reply(id).body, Endpoint::frames_of(*session));
}

TEST(Http2, FiftyStreamsOnOneConnectionEachGetEveryEvent) {
  Endpoint endpoint;
  auto session = endpoint.add_session("sesn_a", 2);
  H2Client client(endpoint.port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 50; ++i)
    ids.push_back(client.request("GET", "/v1/sessions/sesn_a/events/stream"));
  ASSERT_TRUE(client.run_until([&] { return session->newest_cursor.receiver_count() >= 50; }));
  for (int i = 0; i < 20; ++i)
    Endpoint::append(*session, json{{"type", "agent.message"}, {"i", i}});
  Endpoint::append(*session, json{{"type", "session.ended"}}, /*end=*/true);
  ASSERT_TRUE(client.run_until([&] {
    for (auto id : ids)
      if (!client.reply(id).closed) return false;
    return true;
  }));
  const std::string expected = Endpoint::frames_of(*session);
  for (auto id : ids) EXPECT_EQ(client.reply(id).body, expected) << "stream " << id;
}

// Streams on one connection from their own cursors, replaying the backlog
// and following a burst with one frame larger than a DATA frame and than
// what a stream holds, each get the frames after their cursor byte for
// byte.
TEST(Http2, StreamsFromTheirCursorsGetEveryFrameByteForByte) {
  Endpoint endpoint;
  auto session = endpoint.add_session("sesn_a", 120);
  H2Client client(endpoint.port());
  const std::uint64_t cursors[] = {0, 60, 120};
  std::vector<std::pair<std::int32_t, std::uint64_t>> streams;
  for (int i = 0; i < 12; ++i) {
    const std::uint64_t after = cursors[i % 3];
    streams.emplace_back(
        client.request("GET", "/v1/sessions/sesn_a/events/stream?after=" + std::to_string(after)),
        after);
  }
  ASSERT_TRUE(client.run_until([&] { return session->newest_cursor.receiver_count() == 12; }));
  std::vector<json> burst;
  for (int i = 0; i < 30; ++i) burst.push_back(json{{"type", "agent.message"}, {"i", i}});
  burst[10]["text"] = std::string(100000, 'y');
  agent::testing::append_to(*session, std::move(burst));
  Endpoint::append(*session, json{{"type", "session.ended"}}, /*end=*/true);
  ASSERT_TRUE(client.run_until([&] {
    for (const auto& [id, after] : streams)
      if (!client.reply(id).closed) return false;
    return true;
  }));
  for (const auto& [id, after] : streams) {
    auto events = replay_after(*session, after);
    ASSERT_TRUE(events.has_value());
    std::string expected;
    for (const auto& [seq, event] : *events) expected += event_frame(seq, event);
    EXPECT_EQ(client.reply(id).body, expected) << "stream " << id << " after " << after;
  }
}

TEST(Http2, AResetStreamReleasesItsSubscriptionWhileSiblingsGoOn) {
  Endpoint endpoint;
  auto session = endpoint.add_session("sesn_a", 1);
  H2Client client(endpoint.port());
  const auto kept = client.request("GET", "/v1/sessions/sesn_a/events/stream");
  const auto dropped = client.request("GET", "/v1/sessions/sesn_a/events/stream");
  const auto other = client.request("GET", "/v1/sessions/sesn_a/events/stream");
  ASSERT_TRUE(client.run_until([&] { return session->newest_cursor.receiver_count() == 3; }));
  client.reset(dropped);
  ASSERT_TRUE(client.run_until([&] { return session->newest_cursor.receiver_count() == 2; }));
  Endpoint::append(*session, json{{"type", "agent.message"}, {"n", "after"}}, /*end=*/true);
  ASSERT_TRUE(
      client.run_until([&] { return client.reply(kept).closed && client.reply(other).closed; }));
  EXPECT_EQ(client.reply(kept).body, Endpoint::frames_of(*session));
  EXPECT_EQ(client.reply(other).body, Endpoint::frames_of(*session));
}

TEST(Http2, CurlWithPriorKnowledgeReadsTheFramesByteForByte) {
  Endpoint endpoint;
  auto session = endpoint.add_session("sesn_a", 2);
  char head_name[] = "/tmp/radu-h2-head-XXXXXX";
  const int head_fd = ::mkostemp(head_name, O_CLOEXEC);
  ASSERT_GE(head_fd, 0);
  ::close(head_fd);
  Tool curl({"/usr/bin/curl", "-sS", "-N", "--http2-prior-knowledge", "--max-time", "20", "-D",
             head_name, "-H", "Authorization: Bearer tok", stream_url(endpoint.port(), "sesn_a")});
  ASSERT_TRUE(eventually([&] { return session->newest_cursor.receiver_count() == 1; }));
  Endpoint::append(*session, json{{"type", "agent.message"}, {"text", "line\nbreak"}});
  Endpoint::append(*session, json{{"type", "session.ended"}}, /*end=*/true);
  const ToolRun run = curl.wait();
  const std::string head = test_support::read_file(head_name);
  ::unlink(head_name);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(head.starts_with("HTTP/2 200")) << head;
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_EQ(run.out, Endpoint::frames_of(*session));
}

TEST(Http2, NghttpFiftyStreamsOnOneConnectionEachGetEveryEvent) {
  Endpoint endpoint;
  auto session = endpoint.add_session("sesn_a", 3);
  Tool nghttp({"/usr/bin/nghttp", "-v", "-m", "50", "-t", "20", "-H", "authorization: Bearer tok",
               stream_url(endpoint.port(), "sesn_a")});
  ASSERT_TRUE(eventually([&] { return session->newest_cursor.receiver_count() == 50; }));
  for (int i = 0; i < 10; ++i)
    Endpoint::append(*session, json{{"type", "agent.message"}, {"i", i}});
  Endpoint::append(*session, json{{"type", "session.ended"}}, /*end=*/true);
  const ToolRun run = nghttp.wait();
  EXPECT_EQ(run.status, 0);
  const auto bodies = nghttp_bodies(run.out);
  ASSERT_EQ(bodies.size(), 50u) << run.out.substr(0, 4096);
  const std::string expected = Endpoint::frames_of(*session);
  for (const auto& [id, body] : bodies) EXPECT_EQ(body, expected) << "stream " << id;
}

// A client that sends 101 requests before it has read the server's
// SETTINGS: the first 100 are served, the 101st is refused.
TEST(Http2, AtMostOneHundredStreamsAreOpenAtOnce) {
  Endpoint endpoint;
  auto session = endpoint.add_session("sesn_a", 1);
  H2Client client(endpoint.port(), /*assumed_streams=*/1000);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 101; ++i)
    ids.push_back(client.request("GET", "/v1/sessions/sesn_a/events/stream"));
  ASSERT_TRUE(client.run_until([&] { return client.reply(ids.back()).closed; }));
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
  EXPECT_TRUE(client.reply(ids.back()).reset_received);
  EXPECT_EQ(client.reply(ids.back()).reset_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(client.reply(ids.back()).status, 0);
  ASSERT_TRUE(client.run_until([&] { return session->newest_cursor.receiver_count() == 100; }));
  Endpoint::append(*session, json{{"type", "session.ended"}}, /*end=*/true);
  ASSERT_TRUE(client.run_until([&] {
    for (std::size_t i = 0; i < 100; ++i)
      if (!client.reply(ids[i]).closed) return false;
    return true;
  }));
  const std::string expected = Endpoint::frames_of(*session);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(client.reply(ids[i]).status, 200);
    EXPECT_EQ(client.reply(ids[i]).body, expected);
  }
}

// Once `flowing` has ended: it got all of `expected`, while `held`, whose
// window the client held, got no more than that window of it, and then the
// rest once released.
void expect_held_back_then_whole(H2Client& client, std::int32_t held, std::int32_t flowing,
                                 const std::string& expected) {
  EXPECT_EQ(client.reply(flowing).body, expected);
  const std::string& partial = client.reply(held).body;
  EXPECT_FALSE(client.reply(held).closed);
  EXPECT_LE(partial.size(), 65535u);
  EXPECT_EQ(partial, expected.substr(0, partial.size()));
  client.release(held);
  ASSERT_TRUE(client.run_until([&] { return client.reply(held).closed; }));
  EXPECT_EQ(client.reply(held).body, expected);
}

TEST(Http2, AStreamWithAStalledWindowHoldsBackOnlyItself) {
  Endpoint endpoint;
  auto session = endpoint.add_session("sesn_a");
  H2Client client(endpoint.port());
  const auto held = client.request("GET", "/v1/sessions/sesn_a/events/stream");
  const auto flowing = client.request("GET", "/v1/sessions/sesn_a/events/stream");
  client.hold(held);
  ASSERT_TRUE(client.run_until([&] { return session->newest_cursor.receiver_count() == 2; }));
  // About 200 KiB of frames, three times a stream's 64 KiB window.
  for (int i = 0; i < 200; ++i)
    Endpoint::append(*session, json{{"type", "agent.message"}, {"text", std::string(1000, 'x')}});
  Endpoint::append(*session, json{{"type", "session.ended"}}, /*end=*/true);
  ASSERT_TRUE(client.run_until([&] { return client.reply(flowing).closed; }));
  expect_held_back_then_whole(client, held, flowing, Endpoint::frames_of(*session));
}

// A large events page goes out as its stream's window takes it, with the
// length and bytes of the page built whole; one whose window is held takes
// nothing beyond it until released, and its sibling is served meanwhile.
TEST(Http2, ALargeEventsPageIsTheWholePageByteForByte) {
  Endpoint endpoint;
  auto session = endpoint.add_session("sesn_large");
  for (int i = 0; i < 40; ++i)
    Endpoint::append(*session, json{{"type", "agent.message"},
                                    {"text", std::string(50000, static_cast<char>('a' + i % 26))}});
  const std::string page = Endpoint::page_of(*session);
  H2Client client(endpoint.port());
  const auto held = client.request("GET", "/v1/sessions/sesn_large/events");
  const auto flowing = client.request("GET", "/v1/sessions/sesn_large/events");
  client.hold(held);
  ASSERT_TRUE(client.run_until([&] { return client.reply(flowing).closed; }));
  for (const auto id : {flowing, held}) {
    EXPECT_EQ(client.reply(id).status, 200);
    EXPECT_EQ(client.reply(id).field("content-type"), "application/json");
    EXPECT_EQ(client.reply(id).field("content-length"), std::to_string(page.size()));
  }
  EXPECT_EQ(client.reply(flowing).close_code, NGHTTP2_NO_ERROR);
  expect_held_back_then_whole(client, held, flowing, page);
}

TEST(Http2, BodyLimitCountsDataBytes) {
  Endpoint endpoint;
  H2Client client(endpoint.port());
  const std::string limit_message =
      error_json("invalid_request_error", "unreadable body: length limit exceeded");
  // A body of exactly the limit is read and parsed: the session lookup
  // answers it, not the body reader.
  const std::string head = R"({"events":[]})";
  const std::string at_limit = head + std::string(kBodyLimit - head.size(), ' ');
  const H2Reply accepted =
      client.fetch("POST", "/v1/sessions/x/events", {{"authorization", "Bearer tok"}}, at_limit);
  EXPECT_EQ(accepted.status, 404);
  EXPECT_EQ(accepted.body, error_json("not_found_error", "session x not found"));
  const H2Reply over = client.fetch("POST", "/v1/sessions/x/events",
                                    {{"authorization", "Bearer tok"}}, at_limit + " ");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, limit_message);
  // Beyond the limit, the answer comes before the upload ends, and the
  // upload is ended with RST_STREAM NO_ERROR.
  const auto big = client.request("POST", "/v1/sessions", {{"authorization", "Bearer tok"}},
                                  std::string(kBodyLimit + (1u << 20), ' '));
  ASSERT_TRUE(client.run_until([&] { return client.reply(big).closed; }));
  EXPECT_EQ(client.reply(big).status, 400);
  EXPECT_EQ(client.reply(big).body, limit_message);
  EXPECT_TRUE(client.reply(big).reset_received);
  EXPECT_EQ(client.reply(big).reset_code, NGHTTP2_NO_ERROR);
  // The connection goes on.
  EXPECT_EQ(client.fetch("GET", "/nowhere").status, 404);
}

TEST(Http2, ARefusedRequestKeepsNoneOfItsData) {
  Endpoint endpoint;
  H2Client client(endpoint.port());
  const auto id = client.request("POST", "/v1/sessions", {{"authorization", "Bearer wrong"}},
                                 std::string(2 * kBodyLimit, 'x'));
  ASSERT_TRUE(client.run_until([&] { return client.reply(id).closed; }));
  EXPECT_EQ(client.reply(id).status, 401);
  EXPECT_TRUE(client.reply(id).reset_received);
}

EndpointTiming short_timing() {
  EndpointTiming timing;
  timing.header_timeout = 300ms;
  timing.body_timeout = 300ms;
  timing.send_timeout = 300ms;
  return timing;
}

// A HEADERS frame on stream 1 whose block never ends (no END_HEADERS, and
// no CONTINUATION follows): ":method GET", ":path /" and, with a token, a
// literal authorization field.
std::string unfinished_headers(bool with_token) {
  std::string block = "\x82\x84";
  if (with_token) {
    const std::string name = "authorization", value = "Bearer tok";
    block += '\x00';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  std::string frame(9, '\0');
  frame[2] = static_cast<char>(block.size());
  frame[3] = NGHTTP2_HEADERS;
  frame[4] = NGHTTP2_FLAG_END_STREAM;  // END_HEADERS left out
  frame[8] = 1;
  return std::string(kH2Preface) + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) + frame +
         block;
}

// Neither a header block that never ends nor an answer the client never
// takes (its window held at 0) keeps a connection open past its limit,
// with the token or without; a token holder is served meanwhile.
TEST(Http2, ConnectionsThatDoNotMoveAreClosedAtTheirLimits) {
  Endpoint endpoint(short_timing());
  for (bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "with the token" : "without the token");
    const int unfinished = connect_to(endpoint.port());
    const std::string bytes = unfinished_headers(with_token);
    ASSERT_EQ(::send(unfinished, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));

    H2Client shut(endpoint.port(), 100, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    std::vector<std::pair<std::string, std::string>> fields;
    if (with_token) fields = {{"authorization", "Bearer tok"}};
    const auto id = shut.request("GET", "/v1/sessions/sesn_none", fields);
    ASSERT_TRUE(shut.run_until([&] { return shut.reply(id).status != 0; }));
    EXPECT_EQ(shut.reply(id).status, with_token ? 404 : 401);

    H2Client holder(endpoint.port());
    EXPECT_EQ(holder.fetch("GET", "/nowhere").status, 404);

    EXPECT_TRUE(closed_by_peer(unfinished));
    ::close(unfinished);
    EXPECT_FALSE(shut.run_until([] { return false; }));
    EXPECT_TRUE(shut.peer_closed());
    EXPECT_EQ(shut.reply(id).body, "");
    // (The holder's own idle connection has met its limit by now too.)
    H2Client later(endpoint.port());
    EXPECT_EQ(later.fetch("GET", "/nowhere").status, 404);
  }
}

TEST(Http2, HalfAPrefaceAndThenNothingIsClosed) {
  Endpoint endpoint(short_timing());
  const int fd = connect_to(endpoint.port());
  const std::string_view half = kH2Preface.substr(0, 12);
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  std::string seen;
  EXPECT_TRUE(closed_by_peer(fd, &seen));
  EXPECT_EQ(seen, "");
  ::close(fd);
}

TEST(Http2, ABodyThatStallsIsResetWithoutAnAnswer) {
  Endpoint endpoint(short_timing());
  H2Client client(endpoint.port());
  const auto id = client.request("POST", "/v1/sessions", {{"authorization", "Bearer tok"}},
                                 std::nullopt, /*stalled=*/true);
  ASSERT_TRUE(client.run_until([&] { return client.reply(id).closed; }));
  EXPECT_EQ(client.reply(id).status, 0);
  EXPECT_TRUE(client.reply(id).reset_received);
  EXPECT_EQ(client.reply(id).reset_code, NGHTTP2_CANCEL);
}

// A connection without an open stream for the header time-out, whether it
// never opened one (with the token or not) or its last one has ended, is
// sent GOAWAY (NO_ERROR, naming the last stream it took) and then closed.
TEST(Http2, AnIdleConnectionGetsGoawayAndIsClosed) {
  namespace h2 = test_support::h2;
  Endpoint endpoint(short_timing());
  for (const bool with_stream : {false, true}) {
    SCOPED_TRACE(with_stream ? "after a stream" : "without a stream");
    const int fd = connect_to(endpoint.port());
    std::string bytes = h2::opening();
    if (with_stream) bytes += h2::request(1, "GET", "/nowhere", {{"authorization", "Bearer tok"}});
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    std::string seen;
    EXPECT_TRUE(closed_by_peer(fd, &seen));
    ::close(fd);
    const std::vector<h2::Frame> frames = h2::frames(seen);
    ASSERT_FALSE(frames.empty());
    const h2::Frame& last = frames.back();
    ASSERT_EQ(last.type, h2::kGoaway);
    ASSERT_EQ(last.payload.size(), 8u);
    EXPECT_EQ(last.payload.substr(0, 4), std::string("\0\0\0", 3) + (with_stream ? '\1' : '\0'));
    EXPECT_EQ(last.payload.substr(4), std::string(4, '\0'));  // NO_ERROR
  }
}

// A frame the session cannot take (a SETTINGS frame of 5 bytes) ends the
// connection with GOAWAY FRAME_SIZE_ERROR, then the close.
TEST(Http2, AConnectionErrorIsAnsweredWithGoawayBeforeTheClose) {
  Endpoint endpoint;
  const int fd = connect_to(endpoint.port());
  std::string bytes(kH2Preface);
  bytes += std::string("\x00\x00\x05\x04\x00\x00\x00\x00\x00", 9) + std::string(5, '\0');
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  std::string seen;
  EXPECT_TRUE(closed_by_peer(fd, &seen));
  ::close(fd);
  std::optional<std::uint32_t> goaway_code;
  for (std::size_t at = 0; at + 9 <= seen.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(seen[at + i]); };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (byte(3) == NGHTTP2_GOAWAY && at + 9 + length <= seen.size() && length >= 8)
      goaway_code = (std::uint32_t{byte(13)} << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16);
    at += 9 + length;
  }
  EXPECT_EQ(goaway_code, std::optional<std::uint32_t>(NGHTTP2_FRAME_SIZE_ERROR));
}

TEST(Http2, Http1StillServedBesideIt) {
  Endpoint endpoint;
  {
    H2Client client(endpoint.port());
    EXPECT_EQ(client.fetch("GET", "/nowhere").status, 404);
  }
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"},
      // An upgrade offer is not taken: the answer comes over HTTP/1.1.
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: Upgrade, "
       "HTTP2-Settings, close\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"},
      // A first byte that matches the preface ("P") is not yet HTTP/2.
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n"},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(endpoint.port());
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    std::string seen;
    EXPECT_TRUE(closed_by_peer(fd, &seen));
    EXPECT_TRUE(seen.starts_with(c.status_line)) << seen;
    ::close(fd);
  }
}

// Over HTTP/2 too, more than one authorization field is refused with 400
// before the token is looked at; a transfer-encoding field, which HTTP/2
// does not allow, has the framing layer reset the stream.
TEST(Http2, AmbiguousAuthorizationAndTransferCodingsAreRefused) {
  Endpoint endpoint;
  H2Client client(endpoint.port());
  const H2Reply twice = client.fetch(
      "GET", "/v1/sessions/x", {{"authorization", "Bearer tok"}, {"authorization", "Bearer nope"}});
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "more than one authorization header");
  const auto coded = client.request(
      "POST", "/v1/sessions/x/events",
      {{"authorization", "Bearer tok"}, {"transfer-encoding", "chunked"}}, std::string("{}"));
  ASSERT_TRUE(client.run_until([&] { return client.reply(coded).closed; }));
  EXPECT_EQ(client.reply(coded).status, 0);
  EXPECT_TRUE(client.reply(coded).reset_received);
  EXPECT_EQ(client.reply(coded).reset_code, NGHTTP2_PROTOCOL_ERROR);
}

}  // namespace
}  // namespace radu::agent::http
