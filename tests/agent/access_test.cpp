/*
 * Tests the directory access check: reading directory marketplaces from the registry under HOME,
 * comparing paths component by component, building the probe list, probing reads on threads
 * against a deadline, and the refusal text. HeldReads replaces the probe's read function so that
 * chosen directories block until released, which makes a directory hang without needing one that
 * is really unreadable. The fixture drives check_directory_access on a runtime, with the registry
 * written into a temporary HOME. The probe list it builds is then checked through the set of reads
 * that started.
 */
#include "agent/access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent {
namespace {

using test_support::TempDir;
using namespace std::chrono_literals;

// Parses the text and passes the value to plugin_directories; a parse failure is reported as a
// test failure and yields an empty list, so the comparison still runs.
std::vector<std::string> dirs_of(std::string_view registry_text) {
  auto value = json::parse(registry_text);
  EXPECT_TRUE(value) << value.error().render();
  return value ? plugin_directories(*value) : std::vector<std::string>{};
}

TEST(PluginDirectories, TakesOnlyDirectoryMarketplacesWithALocation) {
  struct Case {
    const char* name;
    std::string registry;
    std::vector<std::string> expected;
  };
  // Results come out ordered by member name in byte order, so "Alpha" sorts before "alpha". A
  // repeated member keeps only its last value. A member counts only if it is an object whose
  // "source" is an object holding exactly the text "directory", with a text installLocation.
  const std::vector<Case> cases = {
      {"a directory marketplace",
       R"({"m":{"source":{"source":"directory"},"installLocation":"/p"}})",
       {"/p"}},
      {"members in ascending name order",
       R"({"zed":{"source":{"source":"directory"},"installLocation":"/z"},)"
       R"("Alpha":{"source":{"source":"directory"},"installLocation":"/A"},)"
       R"("alpha":{"installLocation":"/a","source":{"source":"directory","path":"x"}}})",
       {"/A", "/a", "/z"}},
      {"another source kind", R"({"m":{"source":{"source":"github"},"installLocation":"/p"}})", {}},
      {"source kind not exact",
       R"({"m":{"source":{"source":"Directory"},"installLocation":"/p"}})",
       {}},
      {"source kind not text",
       R"({"m":{"source":{"source":["directory"]},"installLocation":"/p"}})",
       {}},
      {"no inner source", R"({"m":{"source":{"kind":"directory"},"installLocation":"/p"}})", {}},
      {"source is text", R"({"m":{"source":"directory","installLocation":"/p"}})", {}},
      {"no source", R"({"m":{"installLocation":"/p"}})", {}},
      {"no installLocation", R"({"m":{"source":{"source":"directory"}}})", {}},
      {"installLocation not text",
       R"({"m":{"source":{"source":"directory"},"installLocation":7}})",
       {}},
      {"member value not an object", R"({"m":"directory","n":null})", {}},
      {"a repeated member keeps its last value",
       R"({"m":{"source":{"source":"directory"},"installLocation":"/first"},)"
       R"("m":{"source":{"source":"directory"},"installLocation":"/last"}})",
       {"/last"}},
      {"top-level array", R"([{"source":{"source":"directory"},"installLocation":"/p"}])", {}},
      {"top-level text", R"("directory")", {}},
  };
  // SCOPED_TRACE adds the case name to every failure raised inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dirs_of(c.registry), c.expected);
  }
}

TEST(PluginDirectories, ReadsTheRegistryUnderHome) {
  const std::string good =
      R"({"m":{"source":{"source":"directory"},"installLocation":"/plugins/m"}})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool fifo = false;
    bool has_home = true;
    std::vector<std::string> expected;
  };
  // A missing HOME, a missing or unparsable registry, and a FIFO all yield an empty list rather
  // than an error. A plain open for reading would block on the FIFO, which has no writer.
  const std::vector<Case> cases = {
      {"a valid registry", good, false, true, {"/plugins/m"}},
      {"no HOME", good, false, false, {}},
      {"no registry file", std::nullopt, false, true, {}},
      {"not JSON", "{\"m\":", false, true, {}},
      {"trailing garbage", good + "x", false, true, {}},
      {"a top-level array", "[]", false, true, {}},
      {"empty file", "", false, true, {}},
      {"a FIFO at the registry path", std::nullopt, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string dir = home.path() + "/.claude/plugins";
    std::filesystem::create_directories(dir);
    // The registry path is fixed relative to the home directory; asserting it ties the file each
    // case writes to the path read_plugin_directories reads.
    const std::string registry = marketplace_registry_path(home.path());
    ASSERT_EQ(registry, dir + "/known_marketplaces.json");
    if (c.content) std::ofstream(registry) << *c.content;
    // Cases with a FIFO have no content, so nothing exists at the path yet and mkfifo can create
    // it.
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(registry.c_str(), 0600), 0);
    }
    std::optional<std::string> home_value;
    if (c.has_home) home_value = home.path();
    EXPECT_EQ(read_plugin_directories(home_value), c.expected);
  }
}

TEST(ProbeList, ComparesPathsComponentByComponent) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Empty components, "." and a trailing slash are ignored, but ".." is not resolved and a
  // relative path never equals an absolute one; "/" and "//" both reduce to the root.
  const Case cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b/", "/a/b", true},  {"/a//b", "/a/b", true},
      {"//a/b", "/a/b", true}, {"/a/./b", "/a/b", true}, {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},   {"a/b", "/a/b", false},   {"/a/../b", "/b", false},
      {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ProbeList, StartsWithTheCwdAndDropsRepeatedDirectories) {
  // The cwd comes first, spelled as given. Each later entry that same_path matches to an entry
  // already listed is dropped, so "/work/p/" goes and "/plug/a" is kept over "/plug//a".
  EXPECT_EQ(probe_list("/work/p", {"/work/p/", "/plug/a", "/plug//a", "/plug/b", "/work/p"}),
            (std::vector<std::string>{"/work/p", "/plug/a", "/plug/b"}));
  // With no plugin directories the list is the cwd alone.
  EXPECT_EQ(probe_list("/work/p", {}), (std::vector<std::string>{"/work/p"}));
}

// Holds the reads of chosen directories until released, as a privacy
// control holds a read; everything else returns at once.
class HeldReads {
 public:
  // The state sits behind a shared_ptr because each function from read() holds its own copy, so a
  // probe thread still waiting can outlive this object.
  explicit HeldReads(std::set<std::string> held) : state_(std::make_shared<State>()) {
    state_->held = std::move(held);
  }
  // Releasing on destruction lets held reads return, so no probe thread waits forever after a test
  // ends.
  ~HeldReads() { release(); }

  // Each call records its directory and wakes started() before blocking, so a held read is seen to
  // begin. Only held directories wait, on the same condition variable, until release() sets open.
  std::function<void(const std::string&)> read() const {
    return [state = state_](const std::string& dir) {
      std::unique_lock lock(state->mutex);
      state->started.insert(dir);
      state->changed.notify_all();
      if (state->held.count(dir)) state->changed.wait(lock, [&] { return state->open; });
    };
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }
  // The directories whose read has begun, once at least `count` have (or
  // after a generous wait, so that a fault shows as a wrong set).
  std::set<std::string> started(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    // Returns as soon as count reads have begun, or after 30 seconds with whatever set has been
    // recorded by then.
    state_->changed.wait_for(lock, 30s, [&] { return state_->started.size() >= count; });
    return state_->started;
  }

 private:
  // held is fixed at construction; started and open change only under mutex.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> held;
    std::set<std::string> started;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

TEST(ProbeReadAccess, EveryReadableDirectoryPasses) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "full/inner");
  std::filesystem::create_directories(tmp / "empty");
  std::ofstream(tmp / "file") << "x";
  // A missing directory and a plain file fail at once, so they count as read.
  auto refused =
      probe_read_access_blocking({tmp / "full", tmp / "empty", tmp / "missing", tmp / "file"});
  // The outer result fails only on an error such as a thread that cannot start. Its value is the
  // refused directory, or nullopt when every read finished in time.
  ASSERT_TRUE(refused) << refused.error().render();
  EXPECT_EQ(*refused, std::nullopt);
}

TEST(ProbeReadAccess, NamesTheEarlierOfTwoHangingDirectories) {
  // At the real deadline of 3 s, so that a busy machine cannot make the
  // readable directories miss it.
  HeldReads reads({"/held/one", "/held/two"});
  // Only the read is replaced, so the default deadline and the real thread starter apply.
  ProbeOptions options;
  options.read = reads.read();
  // Both held directories hang; the one reported is the earlier in the list passed in.
  auto refused = probe_read_access_blocking({"/ok/a", "/held/one", "/ok/b", "/held/two"}, options);
  ASSERT_TRUE(refused) << refused.error().render();
  EXPECT_EQ(*refused, std::optional<std::string>("/held/one"));
  // Every directory was read, each on its own thread, the held ones included.
  EXPECT_EQ(reads.started(4), (std::set<std::string>{"/ok/a", "/held/one", "/ok/b", "/held/two"}));
}

TEST(ProbeReadAccess, AThreadThatCannotStartFailsTheProbe) {
  // A shared_ptr lets the copied start_thread function and the test see one counter.
  auto starts = std::make_shared<std::atomic<int>>(0);
  ProbeOptions options;
  options.deadline = 10s;  // never reached: the failure comes first
  // The first call starts a real detached thread, and every later call refuses, so the second of
  // the three directories cannot start.
  options.start_thread = [starts](std::function<void()> body) {
    if (starts->fetch_add(1) >= 1) return false;
    return start_detached_thread(std::move(body));
  };
  auto refused = probe_read_access_blocking({"/a", "/b", "/c"}, options);
  // A thread that cannot start makes the probe an error, not a refusal.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "failed to spawn thread");
  // Two attempts only: after the first refusal the probe asks for no more threads, so the third
  // directory is never tried.
  EXPECT_EQ(starts->load(), 2);
}

TEST(RefusedDirectoryMessage, NamesTheDirectoryAndTheExecutable) {
  // With an explicit executable, the message is built from both arguments exactly as given.
  EXPECT_EQ(refused_directory_message("/Users/me/Documents/p", "/usr/local/bin/tandor-radu"),
            "macOS did not let tandor-radu read /Users/me/Documents/p: a background service "
            "needs permission for Documents, Desktop, Downloads and external volumes. Add "
            "/usr/local/bin/tandor-radu under System Settings \u2192 Privacy & Security \u2192 "
            "Full Disk Access, or move the directory elsewhere, then start the session again.");
  // Bytes that are not UTF-8 are replaced, and the running executable is named.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // Without a second argument, the executable is that of the running process, read here through
  // /proc/self/exe, and the invalid byte 0xFF in the directory becomes U+FFFD.
  EXPECT_EQ(refused_directory_message("/d\xff"), refused_directory_message("/d\uFFFD", exe));
}

class CheckDirectoryAccess : public ::testing::Test {
 protected:
  // Runs check_directory_access to completion on a fresh runtime; the result is the refusal as an
  // ApiError, or nullopt when access is granted.
  std::optional<ApiError> check(std::string cwd, std::optional<std::string> home,
                                ProbeOptions options) {
    auto rt = rt::Runtime::create();
    EXPECT_TRUE(rt);
    return rt->run(check_directory_access(std::move(cwd), std::move(home), std::move(options)));
  }
  // A temporary directory that each case uses as HOME.
  TempDir home;
};

TEST_F(CheckDirectoryAccess, RefusesWithThePermissionErrorForAHeldPluginDirectory) {
  std::filesystem::create_directories(home / ".claude/plugins");
  // Member "a" repeats the cwd with a trailing slash, and "b" is the plugin directory that will be
  // held.
  std::ofstream(marketplace_registry_path(home.path()))
      << R"({"b":{"source":{"source":"directory"},"installLocation":"/plug/held"},)"
         R"("a":{"source":{"source":"directory"},"installLocation":"/work/p/"}})";
  HeldReads reads({"/plug/held"});
  ProbeOptions options;
  // A deadline shorter than the default keeps the held read from stretching the test; the held
  // thread is let go when reads is destroyed at the end.
  options.deadline = 2s;
  options.read = reads.read();
  auto refusal = check("/work/p", home.path(), options);
  ASSERT_TRUE(refusal);
  // The refusal is a permission error that names the held directory, and its status is 403.
  EXPECT_EQ(*refusal, ApiError::permission(refused_directory_message("/plug/held")));
  EXPECT_EQ(refusal->status(), 403);
  // The working directory is probed (its repetition in the registry is
  // not), and the held plugin directory too.
  EXPECT_EQ(reads.started(2), (std::set<std::string>{"/work/p", "/plug/held"}));
}

TEST_F(CheckDirectoryAccess, AProbeThatCannotStartItsThreadsRefusesNothing) {
  ProbeOptions options;
  // The HeldReads temporary dies at the end of this statement, but the function it returned still
  // shares its state; since no thread ever starts, that function is never called.
  options.read = HeldReads({"/work/p"}).read();
  // The probe fails when no thread can start, and check_directory_access then refuses nothing, so
  // the result is nullopt.
  options.start_thread = [](std::function<void()>) { return false; };
  EXPECT_EQ(check("/work/p", home.path(), options), std::nullopt);
}

TEST_F(CheckDirectoryAccess, ReadableDirectoriesPassWithTheRealProbe) {
  // No HOME means no registry is read, so only the temporary directory is probed, with the real
  // read and the default deadline.
  EXPECT_EQ(check(home.path(), std::nullopt, ProbeOptions{}), std::nullopt);
}

}  // namespace
}  // namespace radu::agent
