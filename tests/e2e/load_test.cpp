// The daemon under large legal frames from many clients at once: its memory
// stays a small multiple of what the frames hold, goes back afterwards, and
// short requests are answered while the large ones are read.
//
// Figures are printed; what is asserted is that every request is answered
// and generous bounds (the speed itself is scripts/bench.sh's business).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 8 << 20;  // the longest line a request may have
constexpr long kMiB = 1024;                   // in the kB of /proc/<pid>/status

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Under AddressSanitizer the daemon's allocator keeps freed memory in a
// quarantine (256 MiB by default) and its own tables cost tens of MiB; a
// small quarantine and early release keep its memory about the program's,
// and the bounds below are counted from its resident memory at rest.
EnvChanges daemon_env() { return small_quarantine({}); }

// Starts counting the peak (VmHWM) afresh from the present resident size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The answer to one request line: its size, its first and last bytes, and
// how many times `counted` occurs in it. The answer itself is not kept.
struct Answer {
  std::size_t bytes = 0;
  std::size_t count = 0;
  std::string head;
  std::string tail;
  bool complete() const { return !tail.empty() && tail.back() == '\n'; }
};

Answer ask(const std::string& socket, const std::string& line, char counted = '{') {
  Answer a;
  int fd = connect_unix(socket);
  if (fd < 0) return a;
  if (!send_all(fd, line)) {
    ::close(fd);
    return a;
  }
  std::vector<char> buf(1 << 16);
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    a.count += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), counted));
    if (a.head.size() < 64) a.head += chunk.substr(0, 64 - a.head.size());
    a.tail = (a.tail + std::string(chunk.substr(chunk.size() > 64 ? chunk.size() - 64 : 0)));
    if (a.tail.size() > 64) a.tail.erase(0, a.tail.size() - 64);
    a.bytes += chunk.size();
  }
  ::close(fd);
  return a;
}

// A status line of `kFrameBytes` bytes, newline included, holding ids of
// `id_bytes` bytes each (1000 names in turn, none naming a task), padded with
// spaces to the size; sets `ids`.
std::string status_frame(std::size_t id_bytes, std::size_t& ids) {
  std::string line = R"({"op":"status","id":[)";
  ids = 0;
  std::string id(id_bytes, 'i');
  while (line.size() + id_bytes + 3 + 3 < kFrameBytes) {
    if (ids > 0) line += ',';
    std::string n = std::to_string(ids % 1000);
    std::copy(n.begin(), n.end(), id.end() - static_cast<long>(n.size()));
    line += '"' + id + '"';
    ++ids;
  }
  line += "]}";
  line.append(kFrameBytes - 1 - line.size(), ' ');
  line += '\n';
  return line;
}

// A status line of `kFrameBytes` bytes whose ids are empty arrays.
std::string arrays_frame() {
  std::string line = R"({"op":"status","id":[[])";
  while (line.size() + 3 + 3 < kFrameBytes) line += ",[]";
  line += "]}";
  line.append(kFrameBytes - 1 - line.size(), ' ');
  line += '\n';
  return line;
}

class LoadTest : public ::testing::Test {
 protected:
  TempDir home;
};

TEST_F(LoadTest, LargeStatusFramesAreAnsweredInBoundedMemory) {
  Daemon daemon(home.path(), RADU_BINARY, daemon_env());
  const pid_t pid = daemon.pid();
  // Short ids make the most statuses per byte; the sanitizer build reads
  // each task's records several times slower, so it gets longer ids (fewer
  // of them) in frames of the same size.
  std::size_t ids = 0;
  const std::string frame = status_frame(kSanitized ? 24 : 4, ids);
  ASSERT_EQ(frame.size(), kFrameBytes);
  const long at_rest = status_kib(pid, "VmRSS");
  reset_peak(pid);

  constexpr int kClients = 8;
  std::vector<Answer> answers(kClients);
  std::vector<std::thread> clients;
  const auto began = Clock::now();
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { answers[i] = ask(daemon.socket(), frame); });
  for (auto& c : clients) c.join();
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  const long peak = status_kib(pid, "VmHWM");

  for (const Answer& a : answers) {
    ASSERT_TRUE(a.complete()) << a.bytes << " bytes: " << a.head << " ... " << a.tail;
    EXPECT_EQ(a.head.rfind(R"([{"code":null,"endedAt":null,"id":")", 0), 0u) << a.head;
    EXPECT_TRUE(a.tail.ends_with("\"state\":\"unknown\"}]\n")) << a.tail;
    EXPECT_EQ(a.count, ids);
  }
  // Back to rest: the lines, answers and pool arenas are given back. (The
  // sanitizer's allocator keeps caches and shadow of its own besides: its
  // per-thread caches of freed chunks, one per blocking-pool thread that
  // served a client, are never given back and alone come to about 60 MiB
  // here, so its bound leaves room for them; what the daemon itself would
  // keep, a frame's worth per client and more, still shows above it.)
  const long base = kSanitized ? at_rest : 0;
  const long left_over = (kSanitized ? 96 : 32) * kMiB;
  long after = -1;
  EXPECT_TRUE(eventually(
      [&] {
        after = status_kib(pid, "VmRSS");
        return after - base < left_over;
      },
      // Generous: on a loaded machine the trim after the last answer can
      // come late; the bound on what stays resident is what is checked.
      std::chrono::seconds(30)))
      << "resident " << after << " kB, at rest " << at_rest << " kB";
  EXPECT_LT(peak - base, 256 * kMiB) << "peak " << peak << " kB, at rest " << at_rest << " kB";
  std::printf(
      "[ figures  ] %d concurrent %zu-byte status frames of %zu ids: answered in %.1f s; daemon "
      "at rest %ld kB, peak %ld kB (%.2f bytes per frame byte above rest), after %ld kB\n",
      kClients, kFrameBytes, ids, secs, at_rest, peak,
      static_cast<double>(peak - at_rest) * 1024 / (static_cast<double>(kFrameBytes) * kClients),
      after);
}

TEST_F(LoadTest, ShortRequestsAreAnsweredWhileLargeFramesAreRead) {
  Daemon daemon(home.path(), RADU_BINARY, daemon_env());
  const pid_t pid = daemon.pid();
  // 64 clients at once, fewer under the sanitizers (whose daemon reads a
  // frame ten times slower), each with a frame of the largest size.
  const int big_clients = kSanitized ? 16 : 64;
  const std::string frame = arrays_frame();
  const std::string refused = "{\"error\":\"invalid type: sequence, expected a string\"}\n";
  const std::string short_line = "{\"op\":\"status\",\"id\":[\"s\"]}\n";
  const std::string short_answer =
      R"([{"code":null,"endedAt":null,"id":"s","logBytes":null,"signal":null,"state":"unknown"}])"
      "\n";
  reset_peak(pid);

  std::atomic<int> big_done{0};
  std::vector<std::string> big_answers(static_cast<std::size_t>(big_clients));
  std::vector<std::thread> clients;
  for (int i = 0; i < big_clients; ++i)
    clients.emplace_back([&, i] {
      big_answers[static_cast<std::size_t>(i)] = request(daemon.socket(), frame);
      ++big_done;
    });
  std::vector<double> latencies_ms;
  std::vector<std::string> wrong;
  while (big_done.load() < big_clients) {
    const auto sent = Clock::now();
    std::string answer = request(daemon.socket(), short_line);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    if (answer != short_answer) wrong.push_back(answer);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& c : clients) c.join();
  const long peak = status_kib(pid, "VmHWM");

  for (const std::string& a : big_answers) EXPECT_EQ(a, refused);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  ASSERT_FALSE(latencies_ms.empty());
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double most = latencies_ms.back();
  EXPECT_LT(most, 2000.0);
  std::printf(
      "[ figures  ] %d concurrent %zu-byte frames of empty arrays: %zu short requests meanwhile, "
      "median %.2f ms, max %.2f ms; daemon peak %ld kB\n",
      big_clients, kFrameBytes, latencies_ms.size(), latencies_ms[latencies_ms.size() / 2], most,
      peak);
}

// Connections that arrive together are all taken and answered: those whose
// line is there at once, those whose line comes in two parts, and those
// that close without reading their answer, which cost the others nothing.
TEST_F(LoadTest, ClientsArrivingTogetherAreAllAnswered) {
  Daemon daemon(home.path(), RADU_BINARY, daemon_env());
  const std::string line = "{\"op\":\"status\",\"id\":[\"s\"]}\n";
  const std::string answer =
      R"([{"code":null,"endedAt":null,"id":"s","logBytes":null,"signal":null,"state":"unknown"}])"
      "\n";
  constexpr int kClients = 64;
  constexpr int kRounds = 5;
  std::vector<std::string> wrong;
  std::mutex wrong_mutex;
  for (int round = 0; round < kRounds; ++round) {
    std::latch start(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        int fd = connect_unix(daemon.socket());
        start.arrive_and_wait();
        std::string got;
        if (fd < 0) {
          got = "connect failed";
        } else if (i % 4 == 1) {
          // The line in two parts, the second after the daemon took the first.
          send_all(fd, line.substr(0, 10));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          send_all(fd, line.substr(10));
          got = read_to_end(fd);
        } else if (i % 4 == 2) {
          // Gone before the answer.
          send_all(fd, line);
          ::close(fd);
          return;
        } else {
          send_all(fd, line);
          got = read_to_end(fd);
        }
        if (fd >= 0 && i % 4 != 2) ::close(fd);
        if (got != answer) {
          std::lock_guard lock(wrong_mutex);
          wrong.push_back(got);
        }
      });
    for (auto& c : clients) c.join();
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  // And the daemon goes on answering.
  EXPECT_EQ(request(daemon.socket(), line), answer);
}

}  // namespace
}  // namespace radu::e2e
