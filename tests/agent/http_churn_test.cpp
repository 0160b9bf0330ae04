// The endpoint under churn, in process and meant for the sanitizer build:
// requests reset or dropped before, during and after their answer, on both
// transports, with and without the token. Whatever a client does, the
// server keeps serving, and every handler's state outlives the handler (a
// fault here shows as a sanitizer report, or as a crash).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/access.hpp"
#include "agent/endpoint_fixture.hpp"
#include "agent/fake_adapter_fixture.hpp"
#include "agent/lifetime.hpp"
#include "agent/h2_client.hpp"
#include "agent/session/manager.hpp"
#include "rt/blocking.hpp"
#include "support/files.hpp"
#include "support/h2_frames.hpp"
#include "support/runtime.hpp"

namespace radu::agent::http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using agent::testing::FieldList;
using agent::testing::H2Client;
using agent::testing::with_token;
using test_support::eventually;

// A manager whose lookups of sessions it does not hold wait a moment on the
// blocking pool before finding nothing, as a ledger read does: the handlers
// of those requests are still running when the client moves on.
std::shared_ptr<SessionManager> slow_lookups() {
  RestoreHook restore = [](SessionManager&,
                           std::string) -> asio::awaitable<std::shared_ptr<Session>> {
    co_await rt::run_blocking([] { std::this_thread::sleep_for(2ms); });
    co_return nullptr;
  };
  return SessionManager::create(AgentConfig{}, std::move(restore));
}

struct ChurnEndpoint : agent::testing::LoopbackEndpoint {
  ChurnEndpoint() : LoopbackEndpoint(timing(), slow_lookups()) {
    session = add_session("sesn_a", 3);
  }
  static EndpointTiming timing() {
    EndpointTiming t;
    t.keep_alive = 1h;
    return t;
  }
  std::shared_ptr<Session> session;
};

// The server still answers: a fresh HTTP/2 connection and a fresh HTTP/1.1
// one each get a whole answer.
void expect_still_serving(std::uint16_t port) {
  H2Client client(port);
  const auto reply = client.fetch("GET", "/v1/sessions/sesn_a");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body, nullptr, false).value("id", ""), "sesn_a");
  const auto answer = agent::testing::http_exchange(
      port,
      "GET /nowhere HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(answer.status, 404);
}

// With the token, HEADERS of a request that is answered at once, then
// RST_STREAM for it, over and over: GET /v1/sessions (405, answered by its
// handler) and a method the stream path refuses (405 at once). Raw frames
// written in batches of 8 KiB, so that the server takes many pairs in one
// read; 3000 pairs of each, 500 on a connection (libnghttp2 ends a
// connection after 1000 quick resets).
TEST(Http2Churn, RequestsResetRightAfterTheirHeadersRepeatedly) {
  namespace h2 = test_support::h2;
  ChurnEndpoint endpoint;
  struct Case {
    std::string method, path;
  };
  const std::vector<Case> cases = {{"GET", "/v1/sessions"},
                                   {"POST", "/v1/sessions/sesn_a/events/stream"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    for (int connection = 0; connection < 6; ++connection) {
      const int fd = agent::testing::connect_loopback(endpoint.port());
      ASSERT_GE(fd, 0);
      std::string out = h2::opening();
      for (std::uint32_t i = 0; i < 500; ++i) {
        const std::uint32_t stream = 2 * i + 1;
        out += h2::request(stream, c.method, c.path, {{"authorization", "Bearer tok"}});
        out += h2::reset(stream);
        if (out.size() >= 8192) {
          ASSERT_TRUE(test_support::send_all(fd, out));
          out.clear();
          char chunk[65536];
          while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
          }
        }
      }
      ASSERT_TRUE(test_support::send_all(fd, out));
      ::close(fd);
    }
  }
  expect_still_serving(endpoint.port());
}

// Many requests whose handlers run at once on one connection, answered in
// full and never reset: each round's hundred requests arrive in one write,
// so that streams close, and are taken up again by the next round, while
// the handlers of others are still ending.
TEST(Http2Churn, ConcurrentRequestsOnOneConnectionAreAllAnswered) {
  ChurnEndpoint endpoint;
  H2Client client(endpoint.port());
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<std::int32_t, int>> ids;
    for (int i = 0; i < 99; ++i) {
      switch (i % 3) {
        case 0: ids.emplace_back(client.request("GET", "/v1/sessions"), 405); break;
        case 1: ids.emplace_back(client.request("GET", "/v1/sessions/missing"), 404); break;
        default: ids.emplace_back(client.request("GET", "/v1/sessions/sesn_a/events"), 200); break;
      }
    }
    ASSERT_TRUE(client.run_until([&] {
      for (const auto& [id, status] : ids)
        if (!client.reply(id).closed) return false;
      return true;
    }));
    for (const auto& [id, status] : ids) EXPECT_EQ(client.reply(id).status, status) << id;
  }
  expect_still_serving(endpoint.port());
}

// Where a stream's client gives up on it.
enum class ResetAt { Never, WithHeaders, AfterHeaders, MidBody, AfterAnswerBegan };
// How a connection ends once its streams are sent.
enum class Ending { Goaway, Close, Abort, HalfClose };

void abort_connection(int fd) {
  const linger hard{1, 0};  // close with a reset, not a FIN
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Thousands of streams over several routes, each reset at a random point
// or left to finish, on connections that end with GOAWAY, a close, a reset
// or a half-close while handlers still run; with the token and without.
TEST(Http2Churn, StreamsResetAtRandomPointsAndConnectionsDroppedMidHandler) {
  ChurnEndpoint endpoint;
  struct Route {
    std::string method, path;
    bool body;  // sends a body larger than the stream window
  };
  const std::vector<Route> routes = {
      {"GET", "/v1/sessions", false},
      {"GET", "/v1/sessions/sesn_a", false},
      {"GET", "/v1/sessions/missing", false},
      {"GET", "/v1/sessions/missing/events", false},
      {"GET", "/v1/sessions/sesn_a/events", false},
      {"GET", "/v1/sessions/sesn_a/events/stream", false},
      {"GET", "/v1/sessions/missing/events/stream", false},
      {"POST", "/v1/sessions/missing/events", true},
      {"POST", "/v1/sessions", true},
      {"POST", "/v1/sessions/sesn_a/events/stream", false},
  };
  std::mt19937 random(20240611);
  const std::string big_body(200000, ' ');
  int streams = 0;
  for (int connection = 0; connection < 40; ++connection) {
    const bool token = connection % 4 != 3;
    const auto ending = static_cast<Ending>(connection % 4);
    SCOPED_TRACE("connection " + std::to_string(connection));
    H2Client client(endpoint.port());
    std::vector<std::pair<std::int32_t, ResetAt>> open;
    for (int i = 0; i < 80; ++i, ++streams) {
      const Route& route = routes[random() % routes.size()];
      const auto at = static_cast<ResetAt>(random() % 5);
      const FieldList fields = token ? with_token() : FieldList{};
      std::optional<std::string> body;
      if (route.body) body = big_body;
      const std::int32_t id = client.request(route.method, route.path, fields, body);
      if (at == ResetAt::WithHeaders) {
        client.reset(id);
        continue;
      }
      open.emplace_back(id, at);
      client.flush();
      client.drain();
      // Some are reset once part of what they wait for has come.
      for (auto& [sid, point] : open) {
        const auto& reply = client.reply(sid);
        if (reply.closed) continue;
        const bool due = (point == ResetAt::AfterHeaders) ||
                         (point == ResetAt::MidBody && random() % 2 == 0) ||
                         (point == ResetAt::AfterAnswerBegan && reply.status != 0);
        if (due) {
          client.reset(sid);
          point = ResetAt::Never;
        }
      }
      if (i % 20 == 19)
        agent::testing::LoopbackEndpoint::append(*endpoint.session,
                                                 json{{"type", "agent.message"}});
    }
    client.drain();
    switch (ending) {
      case Ending::Goaway: client.goaway(); break;
      case Ending::Close: break;
      case Ending::Abort: abort_connection(client.fd()); break;
      case Ending::HalfClose: ::shutdown(client.fd(), SHUT_WR); break;
    }
    client.close();
  }
  EXPECT_GE(streams, 3000);
  expect_still_serving(endpoint.port());
  // Every stream's subscription went with its stream or its connection.
  EXPECT_TRUE(eventually([&] { return endpoint.session->newest_cursor.receiver_count() == 0; }));
}

// HTTP/1.1 clients that hang up before, during and after their answer:
// before the head is complete, with a body half sent, while the handler
// waits, while an event stream runs; by a close, a reset or a half-close
// followed by a close.
TEST(Http1Churn, ClientsHangingUpMidHandler) {
  ChurnEndpoint endpoint;
  const std::vector<std::string> requests = {
      "GET /v1/sessions/missing HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n",
      "GET /v1/sessions/missing/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n",
      "GET /v1/sessions/sesn_a/events/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
      "tok\r\n\r\n",
      "GET /v1/sessions/missing/events/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
      "tok\r\n\r\n",
      "POST /v1/sessions/missing/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
      "Content-Length: 100000\r\n\r\n{\"events\":",
      "GET /v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n",
      "GET /v1/sessions/missing HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  std::mt19937 random(7);
  for (int i = 0; i < 600; ++i) {
    const std::string& request = requests[random() % requests.size()];
    const int fd = agent::testing::connect_loopback(endpoint.port());
    ASSERT_GE(fd, 0);
    // All of the request, or part of its head.
    const std::size_t cut = random() % 4 == 0 ? random() % request.size() : request.size();
    test_support::send_all(fd, request.substr(0, cut));
    // The handler is given a moment to start, or none.
    if (random() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    switch (random() % 3) {
      case 0: abort_connection(fd); break;
      case 1: ::shutdown(fd, SHUT_WR); break;
      default: break;
    }
    ::close(fd);
  }
  expect_still_serving(endpoint.port());
  EXPECT_TRUE(eventually([&] { return endpoint.session->newest_cursor.receiver_count() == 0; }));
}

// ---- Creations whose clients give up on them -----------------------------------

// The fake adapter's directory, registered with a manager whose creations
// can be held in their read probe while `hold` is set.
struct CreationRig {
  CreationRig() {
    AgentConfig config = agent::testing::fake_config();
    config.dirs = {std::filesystem::canonical(dir.path()).string()};
    AgentTiming timing;
    timing.probe.read = [this](const std::string& path) {
      ++probes;
      for (int i = 0; i < 200 && hold; ++i) std::this_thread::sleep_for(5ms);
      probe_directory(path);
    };
    manager = SessionManager::create(std::move(config), {}, std::move(timing));
    body = json{{"cwd", manager->config().dirs[0]}}.dump();
  }
  // The sessions the manager holds that have not ended.
  std::vector<std::string> live_sessions() const {
    std::vector<std::string> live;
    for (const std::string& id : list_session_ids(*manager)) {
      auto session = manager->find_session(id);
      if (!session) continue;
      std::lock_guard guard(session->lock);
      if (!session->state.events.ended()) live.push_back(id);
    }
    return live;
  }

  agent::testing::FakeDir dir;
  std::atomic<bool> hold = false;
  std::atomic<int> probes = 0;
  std::shared_ptr<SessionManager> manager;
  std::string body;
};

// A client that gives up while its creation is still in its probe cancels
// the creation: no adapter starts and no session is made, over either
// transport.
TEST(CreationChurn, AClientGoneBeforeTheSessionExistsCancelsItsCreation) {
  CreationRig rig;
  agent::testing::LoopbackEndpoint endpoint(ChurnEndpoint::timing(), rig.manager);
  rig.hold = true;
  {
    const int fd = agent::testing::connect_loopback(endpoint.port());
    ASSERT_GE(fd, 0);
    test_support::send_all(fd,
                           "POST /v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                           "tok\r\nContent-Length: " +
                               std::to_string(rig.body.size()) + "\r\n\r\n" + rig.body);
    ASSERT_TRUE(eventually([&] { return rig.probes == 1; }));
    abort_connection(fd);
    ::close(fd);
  }
  {
    H2Client client(endpoint.port());
    const auto id = client.request("POST", "/v1/sessions", with_token(), rig.body);
    client.flush();
    ASSERT_TRUE(eventually([&] { return rig.probes == 2; }));
    client.reset(id);
    ASSERT_TRUE(client.run_until([&] { return client.reply(id).closed; }));
  }
  rig.hold = false;
  ASSERT_TRUE(eventually([&] { return rig.manager->creations_in_flight() == 0; }));
  EXPECT_TRUE(list_session_ids(*rig.manager).empty());
  EXPECT_FALSE(rig.dir.started());
}

// Creations over HTTP/2 reset at every moment of their course, the ids of
// their answers collected from every byte the server wrote: no session is
// left live whose id nobody was sent.
TEST(CreationChurn, CreationsResetAtAnyMomentLeaveNoUnknownSessionLive) {
  namespace h2 = test_support::h2;
  CreationRig rig;
  agent::testing::LoopbackEndpoint endpoint(ChurnEndpoint::timing(), rig.manager);
  std::set<std::string> sent;  // the ids of the answers the server wrote
  for (int connection = 0; connection < 2; ++connection) {
    const int fd = agent::testing::connect_loopback(endpoint.port());
    ASSERT_GE(fd, 0);
    std::string received;
    const auto take = [&] {
      char chunk[65536];
      for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
        received.append(chunk, static_cast<std::size_t>(n));
    };
    ASSERT_TRUE(test_support::send_all(fd, h2::opening()));
    for (std::uint32_t i = 0; i < 24; ++i) {
      const std::uint32_t stream = 2 * i + 1;
      ASSERT_TRUE(test_support::send_all(
          fd, h2::request(stream, "POST", "/v1/sessions",
                          {{"authorization", "Bearer tok"},
                           {"content-length", std::to_string(rig.body.size())}},
                          /*body_follows=*/true) +
                  h2::frame(h2::kData, h2::kEndStream, stream, rig.body)));
      // From no pause at all to longer than a creation takes.
      std::this_thread::sleep_for(std::chrono::microseconds(i * i * 100));
      ASSERT_TRUE(test_support::send_all(fd, h2::reset(stream)));
      take();
    }
    // Whatever the server still writes, until it has nothing more to say.
    ASSERT_TRUE(test_support::send_all(fd, h2::frame(h2::kGoaway, 0, 0, std::string(8, '\0'))));
    ASSERT_TRUE(eventually([&] { return rig.manager->creations_in_flight() == 0; }));
    std::this_thread::sleep_for(100ms);
    take();
    ::close(fd);
    for (const h2::Frame& frame : h2::frames(received)) {
      if (frame.type != h2::kData) continue;
      const json view = json::parse(frame.payload, nullptr, false);
      if (view.is_object() && view.contains("id")) sent.insert(view["id"].get<std::string>());
    }
  }
  // Sessions nobody was told of end and go; those whose answer went out live on.
  EXPECT_TRUE(eventually([&] {
    for (const std::string& id : rig.live_sessions())
      if (!sent.contains(id)) return false;
    return true;
  }));
  for (const std::string& id : sent) EXPECT_NE(rig.manager->find_session(id), nullptr) << id;
  RecordProperty("answered", static_cast<int>(sent.size()));
  // The live ones end, so that their adapters stop with the test.
  for (const std::string& id : rig.live_sessions()) end_session(*rig.manager->find_session(id), {});
}

}  // namespace
}  // namespace radu::agent::http
