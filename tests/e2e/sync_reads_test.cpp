// Archive-up through the daemon and GNU tar while the home's user swaps a
// directory of the home for a link to a directory outside it: with tar's
// reads confined by the kernel, no byte of a file outside the home reaches a
// layer, whether the swap lands at the worst moment (held there by a
// fanotify permission event on the file tar reads just before) or races
// freely with round after round. Without the confinement the same swap
// brings the outside file into the layer, which is what the fixture shows.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "fakes/fake_door.hpp"
#include "support/shell.hpp"

namespace radu::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kForeign = "FOREIGN-BYTES-OUTSIDE-THE-HOME";
constexpr std::string_view kHomeSecret = "the home's own secret";

// The tar stream of an archive-up answer's layer: its chunks from the door,
// joined and decompressed.
std::string layer_tar(const fakes::FakeDoor& door, const json& answer) {
  std::string compressed;
  for (const auto& name : answer.at("chunks")) {
    auto chunk = door.chunk(name.get<std::string>());
    EXPECT_TRUE(chunk) << name;
    if (chunk) compressed += *chunk;
  }
  std::string tar;
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  while (in.pos < in.size) {
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(stream, &out, &in);
    if (ZSTD_isError(rc)) {
      ADD_FAILURE() << ZSTD_getErrorName(rc);
      break;
    }
    tar.append(buf.data(), out.pos);
  }
  ZSTD_freeDStream(stream);
  return tar;
}

// GNU tar's verbose listing of a tar stream.
std::string listing(const std::string& tar) {
  TempDir dir;
  write_file(dir / "layer.tar", tar);
  return test_support::shell("tar --quoting-style=literal -tvf " + dir / "layer.tar");
}

// Whether the listing names `path` as a regular file.
bool lists_file(const std::string& listing, const std::string& path) {
  std::size_t at = 0;
  while ((at = listing.find(path + "\n", at)) != std::string::npos) {
    const std::size_t line = listing.rfind('\n', at) + 1;  // npos + 1 == 0
    if (listing[line] == '-' && listing[at - 1] == ' ') return true;
    at += path.size();
  }
  return false;
}

std::string random_bytes(std::size_t size) {
  std::mt19937_64 gen(7);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// A home whose walk order is big, sub, sub/secret, zlast; a directory
// outside it with a root-only `secret` of foreign bytes; and, beside the
// home on the same file system, `stage/sub`, a link to that directory, which
// swap() exchanges with the home's `sub` in one step.
struct SwapHome {
  TempDir base;
  std::string machine = base / "machine", home = base / "home", outside = base / "outside",
              stage = base / "stage";
  fakes::FakeDoor door;
  std::optional<Daemon> daemon;

  SwapHome(const EnvChanges& mode, std::size_t big_bytes) {
    for (const std::string& dir : {machine, home, outside, stage, home + "/sub"})
      fs::create_directories(dir);
    write_file(home + "/big", random_bytes(big_bytes));
    write_file(home + "/sub/secret", kHomeSecret);
    write_file(home + "/zlast", "after the swapped directory");
    write_file(outside + "/secret", std::string(kForeign), 0640);
    fs::create_directory_symlink(outside, stage + "/sub");
    EnvChanges env = mode;
    env["TANDOR_RADU_TEST_SYNC_HOME"] = home;
    daemon.emplace(machine, RADU_BINARY, env);
  }

  void swap() const {
    const std::string a = home + "/sub", b = stage + "/sub";
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
      ADD_FAILURE() << "cannot swap: " << std::strerror(errno);
  }

  json archive_up(const std::string& layer) {
    const json plan = {{"door", door.origin()}, {"token", door.token()}, {"layer", layer}};
    write_file(machine + "/plan.json", plan.dump());
    RunResult r =
        daemon->client({"sync", "--direction", "archive-up", "--plan", machine + "/plan.json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << daemon->log();
    return r.status == 0 ? r.json() : json::object();
  }
};

// Holds the first open of one file by a process named `comm` with a
// fanotify permission event until `act` has run, letting every other open
// through at once. Closing the group lets anything still held through.
class OpenGate {
 public:
  // Nullopt when the kernel gives this process no permission events.
  static std::unique_ptr<OpenGate> make(const std::string& path, std::string comm,
                                        std::function<void()> act) {
    const int group =
        ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (group < 0) return nullptr;
    if (::fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      ::close(group);
      return nullptr;
    }
    return std::unique_ptr<OpenGate>(new OpenGate(group, std::move(comm), std::move(act)));
  }
  ~OpenGate() {
    const char stop = 's';
    (void)!::write(stop_[1], &stop, 1);
    thread_.join();
    ::close(group_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  bool acted() const { return acted_; }

 private:
  OpenGate(int group, std::string comm, std::function<void()> act)
      : group_(group), comm_(std::move(comm)), act_(std::move(act)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    thread_ = std::thread([this] { serve(); });
  }

  static std::string comm_of(pid_t pid) {
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  }

  void serve() {
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{group_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(group_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if ((event->mask & FAN_OPEN_PERM) != 0) {
          if (!acted_ && comm_of(event->pid) == comm_) {
            act_();
            acted_ = true;
          }
          const fanotify_response allow{event->fd, FAN_ALLOW};
          (void)!::write(group_, &allow, sizeof allow);
        }
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }

  int group_;
  int stop_[2] = {-1, -1};
  std::string comm_;
  std::function<void()> act_;
  std::atomic<bool> acted_{false};
  std::thread thread_;
};

TEST(SyncReads, APathSwappedOutOfTheHomeBeforeTarOpensItIsLeftOut) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  struct Mode {
    std::string name;
    EnvChanges env;
    bool foreign;  // whether the outside file reaches the layer
  };
  const std::vector<Mode> modes = {
      {"confined by the kernel", {}, false},
      {"unconfined", {{"TANDOR_RADU_TEST_UNCONFINED_TAR", "1"}}, true},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    SwapHome s(mode.env, 1 << 20);
    // The walk has listed sub/secret by the time tar opens big; sub turns
    // into the link before tar goes on.
    auto gate = OpenGate::make(s.home + "/big", "tar", [&] { s.swap(); });
    if (!gate) GTEST_SKIP() << "needs fanotify permission events (CAP_SYS_ADMIN)";
    const json answer = s.archive_up("L1");
    EXPECT_TRUE(gate->acted());
    gate.reset();
    ASSERT_TRUE(answer.contains("chunks")) << answer;
    EXPECT_EQ(answer.at("files"), 4) << answer;
    const std::string tar = layer_tar(s.door, answer);
    const std::string listed = listing(tar);
    EXPECT_EQ(tar.find(kForeign) != std::string::npos, mode.foreign) << listed;
    EXPECT_EQ(lists_file(listed, "sub/secret"), mode.foreign) << listed;
    // Either way the home's own file was not there to be read, and the
    // round went on past the swapped directory. tar archives `sub` as the
    // link it found: its target is the one thing from outside that the
    // kernel does not keep out (it does not govern reading a link).
    EXPECT_EQ(tar.find(kHomeSecret), std::string::npos) << listed;
    EXPECT_TRUE(lists_file(listed, "big")) << listed;
    EXPECT_TRUE(lists_file(listed, "zlast")) << listed;
    EXPECT_NE(listed.find("sub -> " + s.outside + "\n"), std::string::npos) << listed;
  }
}

TEST(SyncReads, ARaceWithTheHomesUserPutsNoForeignByteInALayer) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  SwapHome s({}, 8 << 20);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      s.swap();
      ++swaps;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr int kRounds = 12;
  int archived_own = 0;  // rounds whose layer holds the home's own sub/secret
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const json answer = s.archive_up("L" + std::to_string(round));
    ASSERT_TRUE(answer.contains("chunks")) << answer;
    const std::string tar = layer_tar(s.door, answer);
    EXPECT_TRUE(tar.find(kForeign) == std::string::npos) << listing(tar);
    if (tar.find(kHomeSecret) != std::string::npos) ++archived_own;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0u);
  std::printf("%d of %d layers held the home's own sub/secret; %llu swaps\n", archived_own, kRounds,
              static_cast<unsigned long long>(swaps.load()));
}

}  // namespace
}  // namespace radu::e2e
