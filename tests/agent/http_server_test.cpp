// The HTTP/1.1 server in process: the endpoint runs on a runtime thread of
// its own, the tests talk to it through plain blocking sockets and read the
// bytes it writes.
#include "agent/http/server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/endpoint_fixture.hpp"
#include "agent/session/events.hpp"
#include "agent/http/stream.hpp"
#include "agent/session/manager.hpp"
#include "agent/session_fixture.hpp"
#include "base/json_write.hpp"
#include "support/runtime.hpp"

namespace radu::agent::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::kSoon;

constexpr std::string_view kAuth = "Authorization: Bearer tok\r\n";

using Endpoint = agent::testing::LoopbackEndpoint;

EndpointTiming quick_timing() {
  EndpointTiming timing;
  timing.header_timeout = 300ms;
  timing.body_timeout = 300ms;
  timing.keep_alive = 1h;
  return timing;
}

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size(); ++i)
        same = same && std::tolower(key[i]) == std::tolower(name[i]);
      if (same) return value;
    }
    return std::nullopt;
  }
};

// A blocking client connection with a small reader for what the server
// writes: heads, bodies delimited by length or by chunks, raw bytes.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = agent::testing::connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect");
  }
  // A connection whose receive buffer holds about `bytes` (set before it
  // connects, so that the window offered stays that small).
  Client(std::uint16_t port, int bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("cannot connect");
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more bytes into the pending buffer; false at the end of the
  // connection (or after kSoon without a byte).
  bool fill() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kSoon).count())) <= 0)
      return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string> take_until(std::string_view marker) {
    for (;;) {
      if (auto at = pending_.find(marker); at != std::string::npos) {
        std::string out = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> take(std::size_t n) {
    while (pending_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  // One chunk's data of a chunked body; "" for the last chunk.
  std::optional<std::string> chunk() {
    auto size_line = take_until("\r\n");
    if (!size_line) return std::nullopt;
    const std::size_t size = std::stoul(*size_line, nullptr, 16);
    auto data = take(size + 2);
    if (!data) return std::nullopt;
    return data->substr(0, size);
  }

  // The status line and fields of the next answer.
  std::optional<Reply> head() {
    auto text = take_until("\r\n\r\n");
    if (!text) return std::nullopt;
    Reply reply;
    std::string_view rest(*text);
    const std::size_t line_end = rest.find("\r\n");
    const std::string_view status_line = rest.substr(0, line_end);
    reply.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
    rest.remove_prefix(line_end + 2);
    while (!rest.empty() && !rest.starts_with("\r\n")) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      reply.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      rest.remove_prefix(end + 2);
    }
    return reply;
  }

  // A whole answer; `head_request` answers carry no body.
  std::optional<Reply> reply(bool head_request = false) {
    auto reply = head();
    if (!reply || head_request) return reply;
    if (auto length = reply->field("content-length")) {
      auto body = take(std::stoul(*length));
      if (!body) return std::nullopt;
      reply->body = std::move(*body);
    } else if (reply->field("transfer-encoding") == "chunked") {
      for (;;) {
        auto data = chunk();
        if (!data) return std::nullopt;
        if (data->empty()) break;
        reply->body += *data;
      }
    }
    return reply;
  }

  // True when the server closes the connection before sending another byte.
  bool closed_without_bytes() {
    if (!pending_.empty()) return false;
    return !fill() && pending_.empty() && at_end();
  }

  int fd() const { return fd_; }
  std::uint16_t local_port() const {
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &size);
    return ntohs(mine.sin_port);
  }

 private:
  bool at_end() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0 && errno != EAGAIN;
  }

  int fd_ = -1;
  std::string pending_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
         std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

// The expected frame of an event as the session retains it.
std::string frame_of(Session& session, std::uint64_t cursor) {
  auto events = replay_after(session, cursor - 1);
  if (!events || events->empty()) return "<no event " + std::to_string(cursor) + ">";
  return "id: " + std::to_string(cursor) + "\ndata: " + radu::json::dump(events->front().second) +
         "\n\n";
}

std::string message_of(const Reply& reply) {
  auto body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.contains("error")) return "<" + reply.body + ">";
  return body["error"].value("message", "");
}

TEST(HttpServer, BearerComesBeforeEverythingElse) {
  Endpoint endpoint(quick_timing());
  struct Case {
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 401},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n", 404},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\nAuthorization: bearer tok\r\n\r\n", 401},
      {"POST /v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", 401},
      {"DELETE /v1/sessions/s/events/stream HTTP/1.1\r\nHost: x\r\n\r\n", 401},
  };
  for (const Case& c : cases) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.reply();
    ASSERT_TRUE(reply.has_value()) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    if (c.status == 401) {
      EXPECT_EQ(message_of(*reply), "invalid bearer token");
    }
  }
}

TEST(HttpServer, UnknownPathsAndWrongStreamMethodsHaveEmptyBodies) {
  Endpoint endpoint(quick_timing());
  Client client(endpoint.port());
  // One connection serves the answers one after the other.
  ASSERT_TRUE(client.send(get("/v1/sessions/")));
  auto missing = client.reply();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body, "");
  ASSERT_TRUE(client.send(post("/v1/sessions/s/events/stream", "")));
  auto wrong = client.reply();
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->status, 405u);
  EXPECT_EQ(wrong->field("allow"), "GET,HEAD");
  EXPECT_EQ(wrong->body, "");
  // The router's own 405 keeps the error body.
  ASSERT_TRUE(
      client.send("DELETE /v1/sessions/x HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "\r\n"));
  auto routed = client.reply();
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->status, 405u);
  EXPECT_EQ(message_of(*routed), "method not allowed");
}

TEST(HttpServer, StreamFramesAreExactAndFollowNewEvents) {
  Endpoint endpoint(quick_timing());
  auto session = endpoint.add_session("sesn_a", 2);
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(get("/v1/sessions/sesn_a/events/stream")));
  auto head = client.head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->field("content-type"), "text/event-stream");
  EXPECT_EQ(head->field("cache-control"), "no-cache");
  EXPECT_EQ(head->field("transfer-encoding"), "chunked");
  auto stamp =
      replay_after(*session, std::nullopt)->front().second.at("processed_at").get<std::string>();
  EXPECT_EQ(client.chunk(),
            "id: 1\ndata: {\"cursor\":\"1\",\"id\":\"sevt_1\",\"n\":0,\"processed_at\":\"" + stamp +
                "\",\"type\":\"agent.message\"}\n\n");
  EXPECT_EQ(client.chunk(), frame_of(*session, 2));
  Endpoint::append(*session, json{{"type", "agent.message"}, {"text", "live\nline"}});
  EXPECT_EQ(client.chunk(), frame_of(*session, 3));
  // The end of the session ends the body after its last event.
  Endpoint::append(*session, json{{"type", "session.status_terminated"}}, /*end=*/true);
  EXPECT_EQ(client.chunk(), frame_of(*session, 4));
  EXPECT_EQ(client.chunk(), "");
  // The connection serves the next request.
  ASSERT_TRUE(client.send(get("/nowhere")));
  auto next = client.reply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 404u);
}

TEST(HttpServer, StreamsResumeFromTheirCursor) {
  Endpoint endpoint(quick_timing());
  auto session = endpoint.add_session("sesn_r", 4);
  struct Case {
    std::string target;
    std::string extra;
    std::uint64_t first;
  };
  const Case cases[] = {
      {"/v1/sessions/sesn_r/events/stream", "", 1},
      {"/v1/sessions/sesn_r/events/stream", "Last-Event-ID: 2\r\n", 3},
      {"/v1/sessions/sesn_r/events/stream?after=1", "Last-Event-ID: 3\r\n", 2},
      {"/v1/sessions/sesn_r/events/stream?after=%2B3", "", 4},
      {"/v1/sessions/sesn%5Fr/events/stream", "Last-Event-ID: 1\xFF\r\n", 1},
  };
  for (const Case& c : cases) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(get(c.target, c.extra)));
    auto head = client.head();
    ASSERT_TRUE(head.has_value()) << c.target;
    ASSERT_EQ(head->status, 200u) << c.target;
    EXPECT_EQ(client.chunk(), frame_of(*session, c.first)) << c.target << " " << c.extra;
  }
}

// The frames of the retained events after `cursor` as the body carries
// them: each frame "id: <n>\ndata: <compact JSON>\n\n" as its own chunk, then
// the last chunk; over HTTP/1.0 the frames back to back.
std::string body_after(Session& session, std::uint64_t cursor, bool chunked) {
  auto events = replay_after(session, cursor);
  if (!events) return "<replay failed>";
  std::string body;
  for (const auto& [seq, event] : *events) {
    const std::string frame =
        "id: " + std::to_string(seq) + "\ndata: " + radu::json::dump(event) + "\n\n";
    if (!chunked) {
      body += frame;
      continue;
    }
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
    body += size + frame + "\r\n";
  }
  if (chunked) body += "0\r\n\r\n";
  return body;
}

// Fifty readers of one session, from the start, from a cursor in the
// retained events and from the newest, over HTTP/1.1 and HTTP/1.0, get
// every frame byte for byte, whether frames came out one by one or many
// ready at once went out together: the replay of the backlog, a burst
// appended in one batch, one event larger than what one write gathers.
TEST(HttpServer, FiftyReadersGetEveryFrameByteForByte) {
  Endpoint endpoint(quick_timing());
  auto session = endpoint.add_session("sesn_many", 150);
  struct Reader {
    std::uint64_t after;
    bool chunked;
    std::unique_ptr<Client> client;
  };
  std::vector<Reader> readers;
  const std::uint64_t cursors[] = {0, 70, 150};
  for (int i = 0; i < 50; ++i) {
    Reader reader{cursors[i % 3], i % 10 != 9, std::make_unique<Client>(endpoint.port())};
    const std::string request =
        "GET /v1/sessions/sesn_many/events/stream?after=" + std::to_string(reader.after) +
        " HTTP/1." + (reader.chunked ? "1" : "0") + "\r\nHost: x\r\n" + std::string(kAuth) + "\r\n";
    ASSERT_TRUE(reader.client->send(request));
    readers.push_back(std::move(reader));
  }
  ASSERT_TRUE(eventually([&] { return session->newest_cursor.receiver_count() == 50; }));
  std::vector<json> burst;
  for (int i = 0; i < 40; ++i)
    burst.push_back(
        json{{"type", "agent.message"}, {"text", "burst \"" + std::to_string(i) + "\""}});
  burst[20]["text"] = std::string(300000, 'x') + "\u00e9";
  agent::testing::append_to(*session, std::move(burst));
  Endpoint::append(*session, json{{"type", "agent.message"}, {"text", "one\nmore"}});
  Endpoint::append(*session, json{{"type", "session.status_terminated"}}, /*end=*/true);

  for (Reader& reader : readers) {
    SCOPED_TRACE("after " + std::to_string(reader.after) + (reader.chunked ? "" : " HTTP/1.0"));
    auto head = reader.client->head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->field("transfer-encoding"),
              reader.chunked ? std::optional<std::string>("chunked") : std::nullopt);
    const std::string expected = body_after(*session, reader.after, reader.chunked);
    EXPECT_EQ(reader.client->take(expected.size()), expected);
    if (!reader.chunked) {
      EXPECT_TRUE(reader.client->closed_without_bytes());
    }
  }
}

// A reader that stops reading holds back only itself: once its socket is
// full the server waits for room instead of keeping what it has not sent,
// so when the reader reads again it finds whole frames in order up to where
// the retained buffer moved on without it, then the gone frame and the end.
TEST(HttpServer, AReaderThatStopsReadingFallsOutOfTheRetainedBuffer) {
  Endpoint endpoint(quick_timing());
  auto session = endpoint.add_session("sesn_slow", 0, /*retained=*/20);
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(get("/v1/sessions/sesn_slow/events/stream")));
  auto head = client.head();
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->status, 200u);
  ASSERT_TRUE(eventually([&] { return session->newest_cursor.receiver_count() == 1; }));
  // Far more than the socket buffers of both ends take.
  constexpr int kEvents = 400;
  for (int i = 0; i < kEvents; ++i)
    Endpoint::append(*session,
                     json{{"type", "agent.message"},
                          {"text", std::string(64 << 10, static_cast<char>('a' + i % 26))}});
  std::uint64_t next = 1;
  std::optional<std::string> data;
  for (data = client.chunk(); data && data->starts_with("id: "); data = client.chunk()) {
    // Its events have left the buffer since: the frame is checked whole.
    const std::string prefix = "id: " + std::to_string(next) + "\ndata: ";
    ASSERT_TRUE(data->starts_with(prefix) && data->ends_with("\n\n")) << next;
    const json event = json::parse(data->substr(prefix.size()), nullptr, false);
    ASSERT_TRUE(event.is_object()) << next;
    EXPECT_EQ(event.value("cursor", ""), std::to_string(next));
    EXPECT_EQ(event.value("text", ""),
              std::string(64 << 10, static_cast<char>('a' + (next - 1) % 26)));
    ++next;
  }
  ASSERT_TRUE(data.has_value());
  EXPECT_LT(next, static_cast<std::uint64_t>(kEvents));
  EXPECT_TRUE(data->starts_with("event: error\ndata: ")) << data->substr(0, 100);
  EXPECT_NE(data->find("\"type\":\"gone_error\""), std::string::npos);
  EXPECT_EQ(client.chunk(), "");
}

// A cursor beyond the newest event, up to 2^64 - 1, is a cursor like any
// other: 200 and no event frame; the body ends when the session has ended,
// at once when it had already.
TEST(HttpServer, StreamsAfterTheNewestEventEndWithTheirSession) {
  Endpoint endpoint(quick_timing());
  int made = 0;
  for (const std::string cursor : {"18446744073709551615", "18446744073709551614"}) {
    for (const bool ended_before : {true, false}) {
      SCOPED_TRACE(cursor + (ended_before ? " ended" : " live"));
      const std::string id = "sesn_" + std::to_string(++made);
      auto session = endpoint.add_session(id, 2);
      if (ended_before)
        Endpoint::append(*session, json{{"type", "session.status_terminated"}}, /*end=*/true);
      Client client(endpoint.port());
      ASSERT_TRUE(client.send(get("/v1/sessions/" + id + "/events/stream?after=" + cursor)));
      auto head = client.head();
      ASSERT_TRUE(head.has_value());
      EXPECT_EQ(head->status, 200u);
      EXPECT_EQ(head->field("content-type"), "text/event-stream");
      if (!ended_before) {
        Endpoint::append(*session, json{{"type", "agent.message"}});
        Endpoint::append(*session, json{{"type", "session.status_terminated"}}, /*end=*/true);
      }
      // The first chunk is the body's end.
      EXPECT_EQ(client.chunk(), "");
    }
  }
}

TEST(HttpServer, StreamRefusalsAnswerBeforeSubscribing) {
  Endpoint endpoint(quick_timing());
  auto session = endpoint.add_session("sesn_g", 10001, 10000);
  struct Case {
    std::string target;
    std::string extra;
    unsigned status;
    std::string content_type;
    std::string body;  // the whole body, or the error message of a JSON body
  };
  const Case cases[] = {
      {"/v1/sessions/sesn_g/events/stream?after=0", "", 410, "application/json",
       "cursor 0 is older than the retained buffer (oldest is 2)"},
      {"/v1/sessions/sesn_g/events/stream?after=", "Last-Event-ID: 5\r\n", 400, "application/json",
       "after must be a decimal cursor"},
      {"/v1/sessions/sesn_g/events/stream?after=+7", "", 400, "application/json",
       "after must be a decimal cursor"},
      {"/v1/sessions/nope/events/stream", "", 404, "application/json", "session nope not found"},
      {"/v1/sessions/sesn_g/events/stream?after=1&after=2", "", 400, "text/plain; charset=utf-8",
       "Failed to deserialize query string: duplicate field `after`"},
      {"/v1/sessions/%FF/events/stream", "", 400, "text/plain; charset=utf-8",
       "Invalid URL: Invalid UTF-8 in `id`"},
  };
  for (const Case& c : cases) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(get(c.target, c.extra)));
    auto reply = client.reply();
    ASSERT_TRUE(reply.has_value()) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
    EXPECT_EQ(reply->field("content-type"), c.content_type) << c.target;
    if (c.content_type == "application/json") {
      EXPECT_EQ(message_of(*reply), c.body) << c.target;
    } else EXPECT_EQ(reply->body, c.body) << c.target;
  }
  EXPECT_EQ(session->newest_cursor.receiver_count(), 0u);
  // Without a cursor the stream starts at the oldest event still retained.
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(get("/v1/sessions/sesn_g/events/stream")));
  auto head = client.head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(client.chunk(), frame_of(*session, 2));
}

TEST(HttpServer, AnIdleStreamWritesKeepAliveFrames) {
  EndpointTiming timing = quick_timing();
  timing.keep_alive = 50ms;
  Endpoint endpoint(timing);
  auto session = endpoint.add_session("sesn_k", 1);
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(get("/v1/sessions/sesn_k/events/stream?after=5")));
  auto head = client.head();
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->status, 200u);
  EXPECT_EQ(client.chunk(), ":\n\n");
  EXPECT_EQ(client.chunk(), ":\n\n");
  for (int i = 0; i < 5; ++i) Endpoint::append(*session, json{{"type", "agent.message"}});
  // Events beyond the cursor come out between keep-alives, none lost.
  std::optional<std::string> frame;
  do {
    frame = client.chunk();
    ASSERT_TRUE(frame.has_value());
  } while (*frame == ":\n\n");
  EXPECT_EQ(*frame, frame_of(*session, 6));
}

TEST(HttpServer, AClientThatLeavesReleasesItsSubscription) {
  Endpoint endpoint(quick_timing());  // keep-alive 1 h: only the socket read notices
  auto session = endpoint.add_session("sesn_d", 1);
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(get("/v1/sessions/sesn_d/events/stream")));
  ASSERT_TRUE(client.head().has_value());
  EXPECT_EQ(client.chunk(), frame_of(*session, 1));
  EXPECT_EQ(session->newest_cursor.receiver_count(), 1u);
  client.close();
  EXPECT_TRUE(eventually([&] { return session->newest_cursor.receiver_count() == 0; }));
}

TEST(HttpServer, HeadAnswersTheHeadAloneAndDropsTheSubscription) {
  Endpoint endpoint(quick_timing());
  auto session = endpoint.add_session("sesn_h", 1);
  Client client(endpoint.port());
  const std::string auth(kAuth);
  ASSERT_TRUE(client.send("HEAD /v1/sessions/sesn_h/events/stream HTTP/1.1\r\nHost: x\r\n" + auth +
                          "\r\n"));
  auto stream = client.reply(/*head_request=*/true);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->status, 200u);
  EXPECT_EQ(stream->field("content-type"), "text/event-stream");
  EXPECT_TRUE(eventually([&] { return session->newest_cursor.receiver_count() == 0; }));
  ASSERT_TRUE(
      client.send("HEAD /v1/sessions/nope/events/stream HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
  auto missing = client.reply(/*head_request=*/true);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404u);
  EXPECT_NE(missing->field("content-length"), "0");
  ASSERT_TRUE(client.send("HEAD /v1/sessions/sesn_h HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
  auto routed = client.reply(/*head_request=*/true);
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->status, 405u);
  // No body bytes were sent for any of them: the next answer follows at once.
  ASSERT_TRUE(client.send(get("/nowhere")));
  auto next = client.reply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 404u);
}

TEST(HttpServer, SilentClientsAreClosedWithoutAnAnswer) {
  Endpoint endpoint(quick_timing());
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing after the accept", ""},
      {"half a head", "GET /nowhere HTTP/1.1\r\nHost: x\r\n"},
      {"half a body", "POST /v1/sessions HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
                          "Content-Length: 10\r\n\r\n{\"a\""},
      {"half a chunked body", "POST /v1/sessions HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
                                  "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n"},
  };
  for (const Case& c : cases) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(c.sent));
    EXPECT_TRUE(client.closed_without_bytes()) << c.name;
  }
  // The count starts again after each answer.
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(get("/nowhere")));
  auto reply = client.reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404u);
  EXPECT_TRUE(client.closed_without_bytes());
}

TEST(HttpServer, ContinueIsSentOnlyAfterTheBearerPassed) {
  Endpoint endpoint(quick_timing());
  {
    Client client(endpoint.port());
    ASSERT_TRUE(
        client.send("POST /v1/sessions/x/events HTTP/1.1\r\nHost: x\r\n"
                    "Authorization: Bearer nope\r\nExpect: 100-continue\r\n"
                    "Content-Length: 13\r\n\r\n"));
    auto reply = client.reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 401u);
    EXPECT_EQ(reply->field("connection"), "close");
  }
  Client client(endpoint.port());
  ASSERT_TRUE(client.send("POST /v1/sessions/x/events HTTP/1.1\r\nHost: x\r\n" +
                          std::string(kAuth) +
                          "Expect: 100-continue\r\nContent-Length: 13\r\n\r\n"));
  auto go_on = client.head();
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status, 100u);
  ASSERT_TRUE(client.send("{\"events\":[]"));  // one byte short: the answer waits for it
  ASSERT_TRUE(client.send("}"));
  auto reply = client.reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->status, 100u);
  EXPECT_NE(reply->status, 400u) << reply->body;
}

TEST(HttpServer, BodiesUpToTheLimitAreReadAndOneByteMoreIsRefused) {
  // Reading 4 MiB can take longer than the quick deadline on a loaded
  // machine; the limit, not the deadline, is what answers here.
  EndpointTiming timing = quick_timing();
  timing.body_timeout = 30s;
  Endpoint endpoint(timing);
  const std::string head = "{\"events\":[]}";
  struct Case {
    std::size_t size;
    bool chunked;
    bool refused;
  };
  const Case cases[] = {
      {4194304, false, false},
      {4194305, false, true},
      {4194304, true, false},
      {4194305, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    const std::string body = head + std::string(c.size - head.size(), ' ');
    Client client(endpoint.port());
    std::string request = "POST /v1/sessions/x/events HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth);
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
        const std::string piece = body.substr(at, 1 << 20);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        request += size + piece + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // The whole request goes out before the answer is read, as a client
    // without Expect does: the server must neither stall nor reset it.
    std::thread sender([&client, request] { client.send(request); });
    auto reply = client.reply();
    sender.join();
    ASSERT_TRUE(reply.has_value());
    if (c.refused) {
      EXPECT_EQ(reply->status, 400u);
      EXPECT_EQ(message_of(*reply), "unreadable body: length limit exceeded");
      EXPECT_EQ(reply->field("connection"), "close");
    } else {
      EXPECT_NE(message_of(*reply).rfind("unreadable body", 0), 0u) << reply->body;
      EXPECT_NE(message_of(*reply).rfind("invalid JSON", 0), 0u) << reply->body;
    }
  }
}

TEST(HttpServer, BodiesAreParsedBeforeTheRouterSeesThem) {
  Endpoint endpoint(quick_timing());
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string target;
    std::string body;
    std::string message;  // the start of the answer's error message
  };
  const Case cases[] = {
      {"/v1/sessions/x/events", nested(128),
       "invalid JSON: recursion limit exceeded at line 1 column 128"},
      {"/v1/sessions", nested(127), "invalid body: "},  // parsed; the router refuses its shape
      {"/v1/sessions/x/events", "{",
       "invalid JSON: EOF while parsing an object at line 1 column 1"},
      {"/v1/sessions/x/events", " ", "invalid JSON: EOF while parsing a value at line 1 column 1"},
      {"/v1/sessions/x/events", "", "a JSON body is required"},
      {"/v1/nowhere-json?x", "{", ""},  // not a JSON path: 404 before any body is read
      {"/v1/sessions/x/events/stream", "{", ""},
  };
  for (const Case& c : cases) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(post(c.target, c.body)));
    auto reply = client.reply();
    ASSERT_TRUE(reply.has_value()) << c.target;
    if (c.message.empty()) {
      EXPECT_TRUE(reply->status == 404u || reply->status == 405u) << c.target;
      EXPECT_EQ(reply->body, "");
      continue;
    }
    EXPECT_EQ(reply->status, 400u) << c.body.substr(0, 10);
    EXPECT_EQ(message_of(*reply).substr(0, c.message.size()), c.message) << c.body.substr(0, 10);
  }
  // A chunked body whose framing breaks is unreadable, and the connection
  // ends with the answer.
  Client client(endpoint.port());
  ASSERT_TRUE(client.send("POST /v1/sessions HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
                          "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\nzz\r\n"));
  auto reply = client.reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 400u);
  EXPECT_TRUE(message_of(*reply).starts_with("unreadable body: ")) << reply->body;
  EXPECT_EQ(reply->field("connection"), "close");
}

// A session whose events page is far larger than one piece of it: 40
// messages of 50,000 bytes, each its own letter.
std::shared_ptr<Session> large_page_session(Endpoint& endpoint, const std::string& id) {
  auto session = endpoint.add_session(id);
  for (int i = 0; i < 40; ++i)
    Endpoint::append(*session, json{{"type", "agent.message"},
                                    {"text", std::string(50000, static_cast<char>('a' + i % 26))}});
  return session;
}

// A large events page is written as the socket takes it, yet the reader
// gets what a page built whole gave: the same head with its length, and the
// same bytes after it; the connection serves on (or closes, as asked).
TEST(HttpServer, ALargeEventsPageIsTheWholePageByteForByte) {
  Endpoint endpoint(quick_timing());
  auto large = large_page_session(endpoint, "sesn_large");
  auto small = endpoint.add_session("sesn_small", 3);
  const std::string large_page = Endpoint::page_of(*large);
  const std::string small_page = Endpoint::page_of(*small);
  ASSERT_GT(large_page.size(), std::size_t{1} << 20);
  const auto answer = [](std::string_view version, const std::string& page,
                         std::string_view connection) {
    return std::string(version) + " 200 OK\r\ncontent-type: application/json\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n" + std::string(connection) + "\r\n" + page;
  };
  {
    // Kept alive: the large page, the small one, and a later request.
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(get("/v1/sessions/sesn_large/events")));
    const std::string expected = answer("HTTP/1.1", large_page, "");
    EXPECT_EQ(client.take(expected.size()), expected);
    ASSERT_TRUE(client.send(get("/v1/sessions/sesn_small/events")));
    const std::string expected_small = answer("HTTP/1.1", small_page, "");
    EXPECT_EQ(client.take(expected_small.size()), expected_small);
    ASSERT_TRUE(client.send(get("/nowhere")));
    auto next = client.reply();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 404u);
  }
  struct Case {
    std::string request;
    std::string expected;
  };
  const Case cases[] = {
      {"GET /v1/sessions/sesn_large/events HTTP/1.0\r\nConnection: keep-alive\r\n" +
           std::string(kAuth) + "\r\n",
       answer("HTTP/1.0", large_page, "Connection: keep-alive\r\n")},
      {get("/v1/sessions/sesn_large/events", "Connection: close\r\n"),
       answer("HTTP/1.1", large_page, "Connection: close\r\n")},
  };
  for (const Case& c : cases) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(c.request));
    EXPECT_EQ(client.take(c.expected.size()), c.expected) << c.request;
    if (c.expected.find("close") != std::string::npos) {
      EXPECT_TRUE(client.closed_without_bytes());
    }
  }
}

// A client that takes none of its answer for the send time-out has its
// connection closed, whatever the answer (a large page, an event stream
// with frames waiting); one that keeps taking bytes, however slowly, gets
// its whole answer, however long that takes.
TEST(HttpServer, AnAnswerThatMakesNoProgressClosesItsConnection) {
  EndpointTiming timing = quick_timing();
  timing.send_timeout = 1s;
  Endpoint endpoint(timing);
  auto session = endpoint.add_session("sesn_big");
  // 10 MB of events: more than the socket buffers on either side hold.
  for (int i = 0; i < 40; ++i)
    Endpoint::append(*session, json{{"type", "agent.message"}, {"text", std::string(250000, 'x')}});
  for (const std::string target :
       {"/v1/sessions/sesn_big/events", "/v1/sessions/sesn_big/events/stream"}) {
    SCOPED_TRACE(target);
    Client client(endpoint.port(), 4096);
    ASSERT_TRUE(client.send(get(target)));
    const auto held = [&] {
      return !agent::testing::own_tcp_sockets(endpoint.port(), client.local_port()).empty();
    };
    ASSERT_TRUE(eventually(held));
    EXPECT_TRUE(eventually([&] { return !held(); }));
  }

  const std::string page = Endpoint::page_of(*session);
  Client slow(endpoint.port(), 65536);
  ASSERT_TRUE(slow.send(get("/v1/sessions/sesn_big/events")));
  const auto began = std::chrono::steady_clock::now();
  // Eight reads at a time, then a pause well within the limit, until the
  // whole page is in or the server closed the connection.
  std::string got;
  std::vector<char> chunk(65536);
  for (bool open = true; open;) {
    for (int i = 0; i < 8 && open; ++i) {
      const ssize_t n = ::recv(slow.fd(), chunk.data(), chunk.size(), 0);
      open = n > 0;
      if (open) got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    const std::size_t at = got.find("\r\n\r\n");
    if (at != std::string::npos && got.size() - at - 4 >= page.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - began, timing.send_timeout);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), page);
}

// A request whose framing or authorization is ambiguous is refused before
// its token is looked at: more than one authorization field with 400; a
// transfer coding other than chunked alone with 400 (501 for a coding the
// server does not know), and the connection closes after it since the
// next request cannot be found.
TEST(HttpServer, AmbiguousAuthorizationAndTransferCodingsAreRefused) {
  Endpoint endpoint(quick_timing());
  struct Case {
    std::string fields;
    unsigned status;
    std::string body;
    bool closes;
  };
  const std::string chunked_alone = "a request body's transfer coding must be chunked alone";
  const std::string chunk = "2\r\n{}\r\n0\r\n\r\n";
  const Case cases[] = {
      {"Authorization: Bearer tok\r\nAuthorization: Bearer nope\r\n", 400,
       "more than one authorization header", false},
      {"Authorization: Bearer nope\r\nauthorization: Bearer tok\r\n", 400,
       "more than one authorization header", false},
      {std::string(kAuth) + "Transfer-Encoding: gzip, chunked\r\n", 400, chunked_alone, true},
      {std::string(kAuth) + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400,
       chunked_alone, true},
      {std::string(kAuth) + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400,
       chunked_alone, true},
      {std::string(kAuth) + "Transfer-Encoding: chunked, chunked\r\n", 400, chunked_alone, true},
      {std::string(kAuth) + "Transfer-Encoding: chunked, gzip\r\n", 400, chunked_alone, true},
      {std::string(kAuth) + "Transfer-Encoding: gzip\r\n", 400, chunked_alone, true},
      {std::string(kAuth) + "Transfer-Encoding: x-rot13;q=1, chunked\r\n", 501,
       "unknown transfer coding: x-rot13", true},
      {"Transfer-Encoding: gzip, chunked\r\n", 400, chunked_alone, true},  // no token
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Client client(endpoint.port());
    ASSERT_TRUE(client.send("POST /v1/sessions/x/events HTTP/1.1\r\nHost: x\r\n" + c.fields +
                            (c.fields.find("Transfer-Encoding") == std::string::npos
                                 ? "Content-Length: 2\r\n\r\n{}"
                                 : "\r\n" + chunk)));
    auto reply = client.reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->field("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, c.body);
    if (c.closes) {
      EXPECT_EQ(reply->field("connection"), "close");
      EXPECT_TRUE(client.closed_without_bytes());
    }
  }
  // Chunked alone, in any letter case, is read.
  Client client(endpoint.port());
  ASSERT_TRUE(client.send("POST /v1/sessions/x/events HTTP/1.1\r\nHost: x\r\n" +
                          std::string(kAuth) + "Transfer-Encoding: Chunked\r\n\r\n" + chunk));
  auto reply = client.reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 400u);
  EXPECT_EQ(message_of(*reply), "invalid body: missing field `events`");
}

}  // namespace
}  // namespace radu::agent::http
