// `agent serve` answering the events page of a session that retains a great
// deal of text: readers that never read cost the service their sockets'
// buffers, not the page's size, and the HTTP/1.1 ones are let go once their
// answer makes no progress for the send limit (HTTP/2 streams are let go by
// theirs); a token holder is answered throughout; a reader that reads gets
// the whole page byte for byte while others are answered.
//
// Scale: the sanitizer build holds kRetainedMiB of text (the benchmark holds
// 200 MiB through the release build, bench/page_bench.cpp), and the send
// limit is shortened to kSendLimit through the test build's timing hook
// (the real one is 30 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_harness.hpp"
#include "support/h2_frames.hpp"
#include "support/tcp_peers.hpp"

namespace radu::e2e {
namespace {

namespace h2 = test_support::h2;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRetainedMiB = 96;
constexpr auto kSendLimit = 3s;
constexpr int kHttp1Readers = 8;
constexpr int kH2Connections = 2;
constexpr int kStreamsPerConnection = 4;

// The environment of `agent serve` for these tests: the send limit
// shortened, and the header limit too, which is when an HTTP/2 connection
// first looks at its limits; the sanitizer's quarantine small so that its
// resident memory is the program's own.
EnvChanges serve_env(const AgentHome& home) {
  EnvChanges env = small_quarantine(home.env());
  const auto send_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kSendLimit).count();
  env["TANDOR_RADU_TEST_ENDPOINT_TIMING_MS"] = "5000,0," + std::to_string(send_ms);
  return env;
}

// The cursor of an event.
std::uint64_t cursor_of(const json& event) {
  return std::stoull(event.value("cursor", std::string("0")));
}

// A session of `served` whose adapter sent `mib` MiB of one message, which
// the service retains in parts of 8 MiB, and then a title: its id and the
// cursor of the title, its last event.
struct FilledSession {
  std::string id;
  std::uint64_t last = 0;
};
FilledSession fill_session(const AgentHome& home, const Served& served, int mib) {
  const std::string dir = home.session_dir(
      "big",
      json{{"start",
            json::array(
                {{{"wait_file", "go"}},
                 {{"chunks", {{"count", mib}, {"bytes", 1 << 20}, {"message_id", "m"}}}},
                 {{"update", {{"sessionUpdate", "session_info_update"}, {"title", "filled"}}}}})}});
  const Reply created = served.create({{"cwd", dir}});
  EXPECT_EQ(created.status, 201) << created.body;
  FilledSession filled{created.value().value("id", ""), 0};
  EXPECT_TRUE(eventually(
      [&] {
        for (const json& e : served.events(filled.id))
          if (e.value("stage", "") == "ready") return true;
        return false;
      },
      60s));
  write_file(dir + "/go", "");
  // The title comes last; small pages after the cursors seen find it.
  std::uint64_t seen = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const Reply page =
            http(served.port(), "GET",
                 "/v1/sessions/" + filled.id + "/events?after=" + std::to_string(seen));
        for (const json& e : page.value().value("data", json::array())) {
          seen = cursor_of(e);
          if (e.value("type", "") == "session.title_updated") filled.last = seen;
        }
        return filled.last != 0;
      },
      300s));
  return filled;
}

// The bytes of one request for the page, over HTTP/1.1.
std::string page_request(const std::string& id) {
  return "GET /v1/sessions/" + id +
         "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Authorization: Bearer tok\r\n\r\n";
}

// An HTTP/2 connection whose streams' windows are 0 from the start, with
// `streams` requests for the page: the service may send their heads and
// nothing of their bodies.
int zero_window_connection(int port, const std::string& id, int streams) {
  const int fd = connect_loopback(port);
  if (fd < 0) return fd;
  // SETTINGS_INITIAL_WINDOW_SIZE (4) = 0.
  std::string bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                      h2::frame(h2::kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  for (int i = 0; i < streams; ++i)
    bytes += h2::request(static_cast<std::uint32_t>(2 * i + 1), "GET",
                         "/v1/sessions/" + id + "/events", {{"authorization", "Bearer tok"}});
  send_all(fd, bytes);
  return fd;
}

// The time one token holder's request takes to be answered (a view of the
// session, on a connection of its own), and its status.
std::pair<Clock::duration, int> timed_view(int port, const std::string& id) {
  const auto asked = Clock::now();
  const Reply view = http(port, "GET", "/v1/sessions/" + id);
  return {Clock::now() - asked, view.status};
}

std::string ms_text(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// `agent serve` with a session of kRetainedMiB of text.
class AgentServePage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(served.port(), 0) << served.log();
    session = fill_session(home, served, kRetainedMiB);
    ASSERT_NE(session.last, 0u) << served.log().substr(0, 4096);
  }

  AgentHome home;
  Served served{home.serve_args(), serve_env(home)};
  FilledSession session;
};

TEST_F(AgentServePage, ReadersThatDoNotReadCostTheirSocketsAndAreLetGo) {
  const long before_kib = status_kib(served.pid(), "VmRSS");

  std::vector<int> http1;
  std::set<int> http1_ports;
  for (int i = 0; i < kHttp1Readers; ++i) {
    // It takes a few KiB into its receive buffer and never reads them.
    const int fd = connect_loopback(served.port(), 4096);
    ASSERT_GE(fd, 0);
    send_all(fd, page_request(session.id));
    http1.push_back(fd);
    http1_ports.insert(test_support::local_port(fd));
  }
  std::vector<int> streams;
  std::set<int> h2_ports;
  for (int i = 0; i < kH2Connections; ++i) {
    const int fd = zero_window_connection(served.port(), session.id, kStreamsPerConnection);
    ASSERT_GE(fd, 0);
    streams.push_back(fd);
    h2_ports.insert(test_support::local_port(fd));
  }
  const auto opened = Clock::now();
  // Every connection taken in by the service first.
  ASSERT_TRUE(eventually([&] {
    const std::set<int> held = test_support::tcp_peer_ports(served.pid());
    const auto all_held = [&](const std::set<int>& ports) {
      return std::all_of(ports.begin(), ports.end(), [&](int p) { return held.contains(p); });
    };
    return all_held(http1_ports) && all_held(h2_ports);
  }));

  // Until every one of them is let go (and a while beyond the limit at
  // most): the token holder is answered at once, and the service's memory
  // stays about where it was.
  Clock::duration slowest{};
  long peak_kib = before_kib;
  std::optional<Clock::duration> http1_gone, h2_gone;
  while (Clock::now() - opened < kSendLimit + 30s && !(http1_gone && h2_gone)) {
    const auto [took, status] = timed_view(served.port(), session.id);
    EXPECT_EQ(status, 200);
    slowest = std::max(slowest, took);
    peak_kib = std::max(peak_kib, status_kib(served.pid(), "VmRSS"));
    const std::set<int> held = test_support::tcp_peer_ports(served.pid());
    const auto none_held = [&](const std::set<int>& ports) {
      return std::none_of(ports.begin(), ports.end(), [&](int p) { return held.contains(p); });
    };
    if (!http1_gone && none_held(http1_ports)) http1_gone = Clock::now() - opened;
    if (!h2_gone && none_held(h2_ports)) h2_gone = Clock::now() - opened;
    std::this_thread::sleep_for(100ms);
  }
  RecordProperty("slowest_view_ms", static_cast<int>(slowest / 1ms));
  RecordProperty("rss_growth_kib", static_cast<int>(peak_kib - before_kib));
  std::cout << "slowest view " << ms_text(slowest) << ", memory grew by "
            << (peak_kib - before_kib) / 1024 << " MiB, HTTP/1.1 let go after "
            << (http1_gone ? ms_text(*http1_gone) : "-") << ", HTTP/2 after "
            << (h2_gone ? ms_text(*h2_gone) : "-") << "\n";
  EXPECT_LT(slowest, 1s);
  EXPECT_LE(peak_kib - before_kib, 64 * 1024) << before_kib << " KiB before the readers";
  ASSERT_TRUE(http1_gone) << "the HTTP/1.1 readers were not let go";
  EXPECT_GE(*http1_gone, kSendLimit - 100ms);
  EXPECT_LT(*http1_gone, kSendLimit + 10s);
  ASSERT_TRUE(h2_gone) << "the HTTP/2 readers were not let go";
  for (int fd : http1) ::close(fd);
  for (int fd : streams) ::close(fd);
}

// The events page rebuilt from the session's event stream: the event texts
// its frames carry, joined as a page.
std::string page_from_stream(int port, const std::string& id, std::uint64_t last) {
  const int fd = connect_loopback(port);
  send_all(fd,
           "GET /v1/sessions/" + id +
               "/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n\r\n");
  std::string raw;
  const std::string last_frame = "id: " + std::to_string(last) + "\ndata: ";
  char chunk[1 << 16];
  for (;;) {
    const std::size_t at = raw.find(last_frame);
    if (at != std::string::npos && raw.find("\n\n", at) != std::string::npos) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string body = read_answer(raw).reply.body;
  std::string page = "{\"data\":[";
  bool first = true;
  for (std::size_t at = 0; (at = body.find("\ndata: ", at)) != std::string::npos;) {
    at += 7;
    const std::size_t end = body.find('\n', at);
    if (!first) page += ',';
    first = false;
    page.append(body, at, end - at);
    at = end;
  }
  return page + "],\"next_page\":null}";
}

TEST_F(AgentServePage, AReaderGetsTheWholePageWhileOthersAreAnswered) {
  const std::string expected = page_from_stream(served.port(), session.id, session.last);
  ASSERT_GT(expected.size(), static_cast<std::size_t>(kRetainedMiB) << 20);

  // Token holders ask meanwhile, one after another.
  std::atomic<bool> reading = true;
  Clock::duration slowest{};
  int asked = 0;
  std::thread others([&] {
    while (reading) {
      const auto [took, status] = timed_view(served.port(), session.id);
      EXPECT_EQ(status, 200);
      slowest = std::max(slowest, took);
      ++asked;
      std::this_thread::sleep_for(20ms);
    }
  });
  const int fd = connect_loopback(served.port());
  send_all(fd, page_request(session.id));
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: " +
                           std::to_string(expected.size()) + "\r\n\r\n";
  std::string got;
  got.reserve(head.size() + expected.size());
  std::vector<char> chunk(1 << 20);
  while (got.size() < head.size() + expected.size()) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
  reading = false;
  others.join();
  ::close(fd);
  RecordProperty("slowest_view_ms", static_cast<int>(slowest / 1ms));
  std::cout << asked << " views while the page was read, the slowest " << ms_text(slowest) << "\n";
  ASSERT_EQ(got.size(), head.size() + expected.size());
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_TRUE(got.compare(head.size(), std::string::npos, expected) == 0)
      << "the page differs from the events' texts";
  EXPECT_GT(asked, 0);
  EXPECT_LT(slowest, 250ms);
}

}  // namespace
}  // namespace radu::e2e
