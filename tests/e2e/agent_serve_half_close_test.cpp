// `agent serve` and clients that end their side of the connection: one that
// shuts its write side after its request (as `nc -N` or `socat` do) is
// answered on every route, the slow ones included (a session's creation with
// the fake adapter, the local sessions listing); one that closes or resets
// its connection still cancels its request, and the listing's adapter goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_harness.hpp"
#include "support/h2_frames.hpp"
#include "support/chunked.hpp"

namespace radu::e2e {
namespace {

namespace h2 = test_support::h2;

using nlohmann::json;
using namespace std::chrono_literals;

// Sends `request`, shuts the write side and reads until the server closes.
HttpAnswer half_closed(int port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  const std::string bytes = read_to_end(fd, 60s);
  ::close(fd);
  return read_answer(bytes);
}

std::string http_request(const std::string& method, const std::string& target,
                         const std::string& body = "", bool token = true) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) request += "Authorization: Bearer tok\r\n";
  if (!body.empty())
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

// The directory of a session whose agent takes its time to list one
// earlier session.
std::string slow_listing(AgentHome& home) {
  return home.session_dir("listed",
                          {{"methods", {{"session/list", {{"delay_ms", 500}}}}},
                           {"list_pages", {{"", {{"sessions", {{{"sessionId", "old"}}}}}}}}});
}

TEST(AgentServeHalfClose, EveryRouteAnswersAClientThatShutItsWriteSide) {
  AgentHome home;
  Served served(home.serve_args(), home.env());
  ASSERT_NE(served.port(), 0) << served.log();
  const std::string listed = slow_listing(home);
  const std::string made = home.session_dir("made");

  const HttpAnswer created =
      half_closed(served.port(), http_request("POST", "/v1/sessions", json{{"cwd", made}}.dump()));
  ASSERT_EQ(created.reply.status, 201) << created.reply.body;
  const std::string id = json::parse(created.reply.body, nullptr, false).value("id", "");
  ASSERT_FALSE(id.empty()) << created.reply.body;
  // The session's agent is up before its events are posted.
  ASSERT_TRUE(eventually(
      [&] {
        for (const json& event : served.events(id))
          if (event.dump().find("\"ready\"") != std::string::npos) return true;
        return false;
      },
      60s));

  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string in_body;  // a part of the answer's body
  };
  const std::vector<Case> cases = {
      {"the view", http_request("GET", "/v1/sessions/" + id), 200, "\"id\":\"" + id + "\""},
      {"the events page", http_request("GET", "/v1/sessions/" + id + "/events"), 200, "\"data\""},
      {"a post of events",
       http_request("POST", "/v1/sessions/" + id + "/events",
                    json{{"events", {{{"type", "user.interrupt"}}}}}.dump()),
       200, "\"accepted\""},
      {"the listing", http_request("GET", "/v1/local-sessions?cwd=" + listed), 200,
       "\"id\":\"old\""},
      {"a refused listing", http_request("GET", "/v1/local-sessions"), 400, "cwd is required"},
      {"an unknown session", http_request("GET", "/v1/sessions/nope"), 404, "not found"},
      {"a wrong method", http_request("GET", "/v1/sessions"), 405, "method not allowed"},
      {"no token", http_request("GET", "/v1/sessions", "", false), 401, "invalid bearer token"},
      {"no route", http_request("GET", "/nowhere"), 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer seen = half_closed(served.port(), c.request);
    EXPECT_EQ(seen.reply.status, c.status) << seen.reply.body;
    EXPECT_NE(seen.reply.body.find(c.in_body), std::string::npos) << seen.reply.body;
    EXPECT_LE(seen.interim, 1);
  }

  // An event stream: its frames keep coming after the half-close.
  const int fd = connect_loopback(served.port());
  ASSERT_GE(fd, 0);
  send_all(fd, http_request("GET", "/v1/sessions/" + id + "/events/stream"));
  ::shutdown(fd, SHUT_WR);
  std::string streamed;
  EXPECT_TRUE(eventually(
      [&] {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) > 0) {
          char chunk[4096];
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n > 0) streamed.append(chunk, static_cast<std::size_t>(n));
        }
        return streamed.find("\nid: 1\n") != std::string::npos ||
               streamed.find("\r\nid: 1\n") != std::string::npos;
      },
      30s))
      << streamed;
  ::close(fd);
}

TEST(AgentServeHalfClose, AnHttp2ClientThatShutItsWriteSideGetsItsListing) {
  AgentHome home;
  Served served(home.serve_args(), home.env());
  ASSERT_NE(served.port(), 0) << served.log();
  const std::string listed = slow_listing(home);
  const int fd = connect_loopback(served.port());
  ASSERT_GE(fd, 0);
  send_all(fd, h2::opening() + h2::request(1, "GET", "/v1/local-sessions?cwd=" + listed,
                                           {{"authorization", "Bearer tok"}}));
  ::shutdown(fd, SHUT_WR);
  const std::string bytes = read_to_end(fd, 60s);
  ::close(fd);
  const auto frames = h2::frames(bytes);
  const json body = json::parse(h2::body_of(frames, 1), nullptr, false);
  ASSERT_TRUE(body.is_object()) << h2::body_of(frames, 1);
  EXPECT_EQ(body["data"][0]["id"], "old");
  bool goaway = false;
  for (const auto& f : frames) goaway = goaway || f.type == h2::kGoaway;
  EXPECT_TRUE(goaway);
}

// How the client of a listing leaves while the listing waits for its agent.
enum class Leave { Http1Close, Http1Reset, Http2Close, Http2StreamReset };

TEST(AgentServeHalfClose, AClientThatLeavesStillStopsTheListingsAdapter) {
  AgentHome home;
  Served served(home.serve_args(), home.env());
  ASSERT_NE(served.port(), 0) << served.log();
  const json stuck = {{"methods", {{"initialize", {{"never", true}}}}},
                      {"grandchild", true},
                      {"record_sigterm", true}};
  const std::vector<std::pair<std::string, Leave>> cases = {
      {"HTTP/1.1 close", Leave::Http1Close},
      {"HTTP/1.1 reset", Leave::Http1Reset},
      {"HTTP/2 close", Leave::Http2Close},
      {"HTTP/2 stream reset", Leave::Http2StreamReset},
  };
  int n = 0;
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    const std::string dir = home.session_dir("stuck" + std::to_string(n++), stuck);
    const std::string target = "/v1/local-sessions?cwd=" + dir;
    const int fd = connect_loopback(served.port());
    ASSERT_GE(fd, 0);
    const bool h2 = how == Leave::Http2Close || how == Leave::Http2StreamReset;
    if (h2)
      send_all(fd,
               h2::opening() + h2::request(1, "GET", target, {{"authorization", "Bearer tok"}}));
    else send_all(fd, http_request("GET", target));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir + "/info.json"); }, 30s));
    const json info = json::parse(read_file(dir + "/info.json"));
    const pid_t pgid = info["pgid"].get<pid_t>();
    ASSERT_FALSE(live_members(pgid).empty());
    switch (how) {
      case Leave::Http1Reset: {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      case Leave::Http2StreamReset: send_all(fd, h2::reset(1)); break;
      default: break;
    }
    // The adapter and its group go at once; 10 s is a wide margin for a
    // busy machine.
    if (how != Leave::Http2StreamReset) ::close(fd);
    EXPECT_TRUE(eventually([&] { return live_members(pgid).empty(); }, 10s));
    EXPECT_TRUE(std::filesystem::exists(dir + "/sigterm"));
    if (how == Leave::Http2StreamReset) ::close(fd);
  }
  // And the service goes on.
  EXPECT_EQ(http(served.port(), "GET", "/v1/sessions/nope").status, 404);
}

}  // namespace
}  // namespace radu::e2e
