// `agent serve` under a flood of connections that never show the token:
// the token holder is still answered, its own connection is never the one
// let go, and the service's memory stays bounded.
//
// Scale: the service runs with a descriptor limit of kDescriptors (its own
// is 20,000 here, which a flood of some 19,000 idle connections used to
// fill) and is sent kFlood idle connections, half HTTP/1.1 sending nothing,
// half an HTTP/2 preface and SETTINGS: more than its limit lets it hold at
// once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/agent_harness.hpp"
#include "support/h2_frames.hpp"

namespace radu::e2e {
namespace {

namespace h2 = test_support::h2;

using namespace std::chrono_literals;

constexpr int kDescriptors = 1024;
constexpr int kFlood = 2000;

// The status of the next answer on a kept-alive connection; 0 when none
// came.
int next_status(int fd) {
  std::string seen;
  char chunk[4096];
  while (seen.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  return seen.starts_with("HTTP/1.1 ") ? std::stoi(seen.substr(9, 3)) : 0;
}

TEST(AgentServeFlood, TheTokenHolderIsAnsweredDuringAFloodOfIdleConnections) {
  AgentHome home;
  std::vector<std::string> args = {
      "-c", "ulimit -n " + std::to_string(kDescriptors) + " && exec \"$0\" \"$@\"", RADU_BINARY};
  for (const std::string& arg : home.serve_args()) args.push_back(arg);
  Served served(args, small_quarantine(home.env()), "/bin/sh");
  ASSERT_NE(served.port(), 0) << served.log();
  const std::string ask =
      "GET /v1/sessions/nope HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n\r\n";

  // The token holder's connection from before the flood: it showed the
  // token, so it is never the one let go.
  const int kept = connect_loopback(served.port());
  ASSERT_GE(kept, 0);
  send_all(kept, ask);
  ASSERT_EQ(next_status(kept), 404);
  const long before_kib = status_kib(served.pid(), "VmRSS");

  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connect_loopback(served.port());
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 1) send_all(fd, h2::opening());
    flood.push_back(fd);
  }

  // A new connection of the token holder's, while the flood holds on.
  const auto asked = std::chrono::steady_clock::now();
  const Reply fresh = http(served.port(), "GET", "/v1/sessions/nope");
  const auto took = std::chrono::steady_clock::now() - asked;
  RecordProperty(
      "answered_after_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(fresh.status, 404) << served.log().substr(0, 4096);
  // Answered at once: the 5 s bound leaves a wide margin for a busy
  // machine (a service that cannot accept it waits for the flood's header
  // time-out, 30 s).
  EXPECT_LT(took, 5s);
  // The kept connection still serves.
  send_all(kept, ask);
  EXPECT_EQ(next_status(kept), 404);

  // At this scale the service holds at most some 900 of the idle
  // connections, each a few tens of KiB (an HTTP/2 one that holds a 64 KiB
  // read buffer of its own came to 88 KiB), so 64 MiB is a generous bound,
  // in the sanitizer build too.
  const long after_kib = status_kib(served.pid(), "VmRSS");
  RecordProperty("flood_growth_kib", static_cast<int>(after_kib - before_kib));
  EXPECT_LT(after_kib - before_kib, 64 * 1024) << before_kib << " KiB before the flood";

  for (int fd : flood) ::close(fd);
  ::close(kept);
  // Descriptors ran short, yet accepting never failed for want of them.
  EXPECT_TRUE(served.log_lines("accept error: Too many open files (os error 24)").empty())
      << served.log().substr(0, 4096);
}

}  // namespace
}  // namespace radu::e2e
