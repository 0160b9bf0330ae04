// `agent serve` over both transports on one port: the same requests sent
// through curl over HTTP/1.1 and over plain-text HTTP/2 (prior knowledge)
// get the same status, the same allow, content-type and cache-control
// fields and byte-identical bodies; the body limit counted over DATA.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_harness.hpp"
#include "support/h2_frames.hpp"

namespace radu::e2e {
namespace {

namespace h2 = test_support::h2;

// One answer as curl saw it.
struct Seen {
  std::string version;  // "HTTP/1.1" or "HTTP/2"
  std::string status;
  std::map<std::string, std::string> fields;  // names in lower case
  std::string body;
};

// One request through curl, over HTTP/2 with prior knowledge when `h2`;
// the head and body are written to files in `home`.
Seen fetch(const AgentHome& home, const Served& served, bool h2,
           const std::vector<std::string>& request, const std::string& path) {
  const std::string head_file = home.path(h2 ? "h2.head" : "h1.head");
  const std::string body_file = home.path(h2 ? "h2.body" : "h1.body");
  std::vector<std::string> args = {"-D", head_file, "-o", body_file};
  if (h2) args.push_back("--http2-prior-knowledge");
  args.insert(args.end(), request.begin(), request.end());
  args.push_back(served.url(path));
  write_file(head_file, "");
  write_file(body_file, "");
  RunResult r = curl(args);
  EXPECT_EQ(r.status, 0) << r.err;
  Seen seen;
  const std::string head = read_file(head_file);
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    if (first) {
      seen.version = line.substr(0, line.find(' '));
      seen.status = line.substr(line.find(' ') + 1, 3);
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.erase(0, 1);
    seen.fields[name] = value;
  }
  seen.body = read_file(body_file);
  // With -I curl writes the head to the output too: what follows it is the
  // body, which must be empty.
  if (std::find(request.begin(), request.end(), "-I") != request.end()) {
    const std::size_t end = seen.body.find("\r\n\r\n");
    seen.body = end == std::string::npos ? "<no head>" : seen.body.substr(end + 4);
  }
  return seen;
}

std::optional<std::string> field(const Seen& seen, const std::string& name) {
  auto it = seen.fields.find(name);
  if (it == seen.fields.end()) return std::nullopt;
  return it->second;
}

TEST(AgentServeH2, BothTransportsGiveTheSameAnswers) {
  AgentHome home;
  Served served(home.serve_args());
  ASSERT_FALSE(served.address().empty()) << served.log();
  const std::string tok = "Authorization: Bearer tok";
  struct Case {
    std::vector<std::string> request;
    std::string path;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{"-H", tok}, "/v1/sessions/nope", "404"},
      {{"-H", "Authorization: bearer tok"}, "/v1/sessions/nope", "401"},
      {{"-H", "Authorization: Bearer  tok"}, "/v1/sessions/nope", "401"},
      {{"-H", "Authorization: Bearer:tok"}, "/v1/sessions/nope", "401"},
      {{"-H", "Authorization: Bearer"}, "/v1/sessions/nope", "401"},
      {{}, "/v1/sessions/nope", "401"},
      {{}, "/unknown", "401"},
      {{"-H", tok}, "/unknown", "404"},
      {{"-H", tok}, "/v1/sessions/", "404"},
      {{"-H", tok, "-X", "POST"}, "/v1/sessions/s/events/stream", "405"},
      {{"-H", tok, "-X", "DELETE"}, "/v1/sessions/x", "405"},
      {{"-H", tok, "--data-binary", "{"}, "/v1/sessions", "400"},
      {{"-H", tok, "--data-binary", " "}, "/v1/sessions", "400"},
      {{"-H", tok, "--data-binary", R"({"events":[]})"}, "/v1/sessions/x/events", "404"},
      {{"-H", tok}, "/v1/local-sessions", "400"},
      {{"-H", tok}, "/v1/sessions", "405"},
      {{"-H", tok}, "/v1/sessions/x/events?after=abc", "400"},
      {{"-H", tok}, "/v1/sessions/x/events/stream?after=1&after=2", "400"},
      {{"-H", tok}, "/v1/sessions/%FF/events/stream", "400"},
      {{"-H", tok}, "/v1/sessions/x/events/stream?after=x", "400"},
      {{"-H", tok}, "/v1/sessions/x/events/stream", "404"},
      {{"-H", tok, "-I"}, "/v1/sessions/x/events/stream", "404"},
      {{"-H", tok, "-I"}, "/v1/sessions/nope", "405"},
  };
  for (const Case& c : cases) {
    std::string label = c.path;
    for (const auto& a : c.request) label += " " + a;
    SCOPED_TRACE(label);
    const Seen h1 = fetch(home, served, false, c.request, c.path);
    const Seen h2 = fetch(home, served, true, c.request, c.path);
    EXPECT_EQ(h1.version, "HTTP/1.1");
    EXPECT_EQ(h2.version, "HTTP/2");
    EXPECT_EQ(h1.status, c.status);
    EXPECT_EQ(h2.status, h1.status);
    for (const std::string name : {"allow", "content-type", "cache-control"})
      EXPECT_EQ(field(h2, name), field(h1, name)) << name;
    EXPECT_EQ(h2.body, h1.body);
  }
}

// nghttp, not curl: curl 7.88 reports an answer that comes before its upload
// ended, followed by RST_STREAM NO_ERROR, as a stream error instead of
// showing it.
TEST(AgentServeH2, BodyLimitOverHttp2) {
  AgentHome home;
  Served served(home.serve_args());
  ASSERT_FALSE(served.address().empty()) << served.log();
  const std::string head = R"({"events":[]})";
  const std::string har = home.path("answer.har");
  for (std::size_t size : {std::size_t{4194304}, std::size_t{4194305}}) {
    SCOPED_TRACE(size);
    const std::string file = home.path("body.json");
    write_file(file, head + std::string(size - head.size(), ' '));
    RunResult r = run({"-H", "authorization: Bearer tok", "-d", file, "--har=" + har,
                       served.url("/v1/sessions/x/events")},
                      {}, "/usr/bin/nghttp");
    ASSERT_EQ(r.status, 0) << r.err;
    auto log = nlohmann::json::parse(read_file(har), nullptr, false);
    ASSERT_FALSE(log.is_discarded());
    const auto status = log["log"]["entries"][0]["response"]["status"];
    auto answer = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << r.out;
    const std::string message = answer["error"].value("message", "");
    if (size == 4194305) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(message, "unreadable body: length limit exceeded");
    } else {
      // Read whole and parsed: the session lookup answers.
      EXPECT_EQ(status, 404);
      EXPECT_EQ(message, "session x not found");
    }
  }
}

// Reads whatever has arrived, without waiting.
void drain(int fd) {
  char chunk[65536];
  while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
}

// With the token, the HEADERS of GET /v1/sessions (405, answered by its
// handler) followed at once by RST_STREAM for it, 3000 times over, 500 on a
// connection (libnghttp2 ends a connection after 1000 quick resets): the
// service lives on and answers a normal request on either transport.
TEST(AgentServeH2, RequestsResetRightAfterTheirHeadersLeaveTheServiceServing) {
  AgentHome home;
  Served served(home.serve_args());
  ASSERT_FALSE(served.address().empty()) << served.log();
  for (int connection = 0; connection < 6; ++connection) {
    const int fd = connect_loopback(served.port());
    ASSERT_GE(fd, 0);
    std::string out = h2::opening();
    for (std::uint32_t i = 0; i < 500; ++i) {
      const std::uint32_t stream = 2 * i + 1;
      out += h2::request(stream, "GET", "/v1/sessions", {{"authorization", "Bearer tok"}});
      out += h2::reset(stream);
      if (out.size() >= 8192) {
        send_all(fd, out);
        out.clear();
        drain(fd);
      }
    }
    send_all(fd, out);
    drain(fd);
    ::close(fd);
  }
  EXPECT_EQ(http(served.port(), "GET", "/v1/sessions/nope").status, 404)
      << served.log().substr(0, 8192);
  EXPECT_EQ(::waitpid(served.pid(), nullptr, WNOHANG), 0);
  const Seen h2 =
      fetch(home, served, true, {"-H", "Authorization: Bearer tok"}, "/v1/sessions/nope");
  EXPECT_EQ(h2.status, "404");
}

// An HTTP/2 connection that opens no stream is sent GOAWAY (NO_ERROR, no
// stream taken) once the header time-out has passed, and then closed; the
// time-out is shortened to a second through the test build's timing hook
// (the real one is 30 s).
TEST(AgentServeH2, AConnectionWithoutAStreamGetsGoawayThenIsClosed) {
  AgentHome home;
  EnvChanges env = home.env();
  env["TANDOR_RADU_TEST_ENDPOINT_TIMING_MS"] = "1000";
  Served served(home.serve_args(), env);
  ASSERT_NE(served.port(), 0) << served.log();
  const int fd = connect_loopback(served.port());
  ASSERT_GE(fd, 0);
  const auto opened = std::chrono::steady_clock::now();
  send_all(fd, h2::opening());
  const std::string seen = read_to_end(fd, std::chrono::seconds(20));
  const auto closed_after = std::chrono::steady_clock::now() - opened;
  ::close(fd);
  const std::vector<h2::Frame> frames = h2::frames(seen);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().type, h2::kSettings);
  const h2::Frame& last = frames.back();
  ASSERT_EQ(last.type, h2::kGoaway);
  EXPECT_EQ(last.stream, 0u);
  EXPECT_EQ(last.payload, std::string(8, '\0'));  // last stream 0, NO_ERROR
  EXPECT_GE(closed_after, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace radu::e2e
