// Archive-down through the daemon and GNU tar with links in the way: a link
// that leads out of the home, whether an earlier layer of the plan, an
// earlier round or the home's user made it, is never written or hard-linked
// through, and nothing outside the home changes; links that stay inside keep
// working. Both with tar confined by the kernel and with the check of the
// stream that stands in for it on kernels without the confinement.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/sync_layers.hpp"
#include "support/tar_builder.hpp"

namespace radu::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::snapshot_tree;
using test_support::TarBuilder;

// Who runs the daemon: root, or user 65534 (whose home and outside
// directory are then its own).
struct DaemonUser {
  std::string name;
  bool nobody = false;
};
const std::vector<DaemonUser> kUsers = {{"root", false}, {"user 65534", true}};

// A daemon of either user whose rounds work on `home`, and a directory
// outside the home with a tree whose every owner, mode and time is known.
struct GuardedHome {
  TempDir home, outside;
  SyncDaemon sync;
  fakes::FakeDoor& door = sync.door;

  GuardedHome(const TarMode& mode, const DaemonUser& user)
      : sync(home.path(), mode, user.nobody ? 65534 : 0) {
    fs::create_directories(outside / "dir/sub");
    write_file(outside / "dir/victim", "outside content");
    ::chmod(outside.path().c_str(), 0755);
    for (const char* p : {"dir/victim", "dir/sub", "dir"}) {
      const std::string path = outside / p;
      ::chmod(path.c_str(), 0755);
      if (user.nobody) ::lchown(path.c_str(), 65534, 65534);
      const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    if (user.nobody) {
      ::chmod(home.path().c_str(), 0755);
      ::lchown(home.path().c_str(), 65534, 65534);
    }
  }

  json archive_down(const std::vector<json>& layers) { return sync.archive_down(layers); }
  json archive_up(const std::string& id) { return sync.archive_up(id); }
};

// Where a link comes from: the layers laid before the one under test, in
// the same round (answered, to go first in its plan) or an earlier one, or
// the home itself.
struct Source {
  std::string name;
  std::function<std::vector<json>(GuardedHome&)> prepare;
};

TEST(SyncLinks, NothingIsWrittenOrLinkedThroughALinkOutOfTheHome) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  for (const TarMode& mode : kTarModes) {
    SCOPED_TRACE(mode.name);
    GuardedHome s(mode, kUsers.front());
    const std::string out = s.outside / "dir";
    const auto before = snapshot_tree(s.outside.path());

    // Where the link `evil` comes from.
    const std::vector<Source> sources = {
        {"an earlier layer of the plan",
         [&](GuardedHome& s) {
           return std::vector<json>{
               store_layer(s.door, "L1", TarBuilder().symlink("evil", out).finish())};
         }},
        {"an earlier round",
         [&](GuardedHome& s) {
           json first = s.archive_down(
               {store_layer(s.door, "L1", TarBuilder().symlink("evil", out).finish())});
           EXPECT_EQ(first["layer"], "L1") << first;
           return std::vector<json>{};
         }},
        {"the home's user",
         [&](GuardedHome& s) {
           fs::create_directory_symlink(out, s.home / "evil");
           return std::vector<json>{};
         }},
    };
    struct Attack {
      std::string member;
      std::string tar;
    };
    const std::vector<Attack> attacks = {
        {"evil/pwned", TarBuilder().file("evil/pwned", "planted").finish()},
        {"h", TarBuilder().hard_link("h", "evil/victim").finish()},
        {"evil/sub/", TarBuilder().dir("evil/sub/").finish()},
    };
    for (const Source& source : sources) {
      for (const Attack& attack : attacks) {
        SCOPED_TRACE(source.name + ", " + attack.member);
        empty_dir(s.home.path());
        std::vector<json> layers = source.prepare(s);
        layers.push_back(store_layer(s.door, "L2", attack.tar));
        json answer = s.archive_down(layers);
        ASSERT_TRUE(answer.contains("error")) << answer;
        const std::string error = answer["error"];
        EXPECT_TRUE(error.starts_with("layer L2: ")) << error;
        // A name is told as it reads once normalised: no trailing slash.
        std::string named = attack.member;
        if (named.ends_with('/')) named.pop_back();
        EXPECT_NE(error.find(named), std::string::npos) << error;
        if (!mode.env.empty()) {
          EXPECT_EQ(error, "layer L2: " + named + ": parent directory leads outside the home");
        }
        EXPECT_EQ(snapshot_tree(s.outside.path()), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.home / "h")));
      }
    }
    // A link out and a member beneath it in one layer: tar lays such a link
    // only at the end of the layer, the check refuses the member.
    empty_dir(s.home.path());
    json answer = s.archive_down({store_layer(
        s.door, "L3", TarBuilder().symlink("evil", out).file("evil/pwned", "x").finish())});
    ASSERT_TRUE(answer.contains("error")) << answer;
    const std::string error = answer["error"];
    EXPECT_TRUE(error.starts_with("layer L3: ")) << error;
    EXPECT_NE(error.find("evil/pwned: "), std::string::npos) << error;
    EXPECT_EQ(snapshot_tree(s.outside.path()), before);
  }
}

TEST(SyncLinks, LinksThatStayInsideTheHomeAreFollowed) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  for (const TarMode& mode : kTarModes) {
    SCOPED_TRACE(mode.name);
    GuardedHome s(mode, kUsers.front());
    const std::string docs = TarBuilder().dir("notes/").symlink("docs", "notes/").finish();
    const std::vector<Source> sources = {
        {"an earlier layer of the plan",
         [&](GuardedHome& s) { return std::vector<json>{store_layer(s.door, "L1", docs)}; }},
        {"an earlier round",
         [&](GuardedHome& s) {
           json first = s.archive_down({store_layer(s.door, "L1", docs)});
           EXPECT_EQ(first["layer"], "L1") << first;
           return std::vector<json>{};
         }},
        {"the home's user",
         [&](GuardedHome& s) {
           fs::create_directory(s.home / "notes");
           fs::create_directory_symlink(s.home / "notes", s.home / "docs");
           return std::vector<json>{};
         }},
    };
    for (const Source& source : sources) {
      SCOPED_TRACE(source.name);
      empty_dir(s.home.path());
      std::vector<json> layers = source.prepare(s);
      layers.push_back(store_layer(
          s.door, "L2",
          TarBuilder().file("docs/a", "through docs").hard_link("h", "docs/a").finish()));
      json answer = s.archive_down(layers);
      EXPECT_EQ(answer["layer"], "L2") << answer;
      EXPECT_EQ(read_file(s.home / "notes/a"), "through docs");
      struct stat a {
      }, h{};
      ASSERT_EQ(::lstat((s.home / "notes/a").c_str(), &a), 0);
      ASSERT_EQ(::lstat((s.home / "h").c_str(), &h), 0);
      EXPECT_EQ(a.st_ino, h.st_ino);
      EXPECT_TRUE(fs::is_symlink(s.home / "docs"));
    }
  }
}

TEST(SyncLinks, NoOwnerModeOrTimeOutsideTheHomeChanges) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  for (const DaemonUser& user : kUsers) {
    for (const TarMode& mode : kTarModes) {
      SCOPED_TRACE(user.name + ", " + mode.name);
      GuardedHome s(mode, user);
      const std::string out = s.outside / "dir";
      const auto before = snapshot_tree(s.outside.path());
      struct Case {
        std::string name;
        std::function<std::vector<json>(GuardedHome&)> layers;  // after preparing the home
        std::string error;
      };
      const std::vector<Case> cases = {
          {"a directory member beneath the user's link out",
           [&](GuardedHome& s) {
             fs::create_directory_symlink(out, s.home / "u");
             return std::vector<json>{store_layer(
                 s.door, "L", TarBuilder().dir("u/sub/", 0777).file("u/sub/f", "x").finish())};
           },
           "layer L: u/sub: parent directory leads outside the home"},
          {"a directory member over the user's link out",
           [&](GuardedHome& s) {
             fs::create_directory_symlink(out, s.home / "u");
             return std::vector<json>{
                 store_layer(s.door, "L", TarBuilder().dir("u/", 0777).finish())};
           },
           "layer L: u: parent directory leads outside the home"},
          {"a hard link tar cannot lay over a link of an earlier layer",
           [&](GuardedHome& s) {
             return std::vector<json>{
                 store_layer(s.door, "L1", TarBuilder().symlink("evil", out).finish()),
                 store_layer(
                     s.door, "L2",
                     TarBuilder().hard_link("evil", "missing").file("evil/x", "x").finish())};
           },
           "layer L2: evil/x: parent directory leads outside the home"},
          {"a link out in a read-only directory",
           [&](GuardedHome& s) {
             fs::create_directory(s.home / "d");
             fs::create_directory_symlink(out, s.home / "d/evil");
             ::chmod((s.home / "d").c_str(), 0555);
             if (user.nobody) {
               ::lchown((s.home / "d").c_str(), 65534, 65534);
               ::lchown((s.home / "d/evil").c_str(), 65534, 65534);
             }
             return std::vector<json>{store_layer(
                 s.door, "L", TarBuilder().dir("d/evil/", 0777).file("d/evil/x", "x").finish())};
           },
           "layer L: d/evil: parent directory leads outside the home"},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod((s.home / "d").c_str(), 0755);
        empty_dir(s.home.path());
        json answer = s.archive_down(c.layers(s));
        EXPECT_EQ(answer.value("error", ""), c.error) << answer;
        EXPECT_EQ(snapshot_tree(s.outside.path()), before);
      }
      ::chmod((s.home / "d").c_str(), 0755);
    }
  }
}

// The home's user swaps a directory of the home for a link out and back,
// over and over, while the daemon lays the user's own layer: the kernel
// keeps tar's writes in the home, and nothing outside changes its owner,
// mode or times. (Without the kernel's confinement a race can still lead
// tar's writes out: that mode is not raced here.)
TEST(SyncLinks, AUserSwappingADirectoryForALinkDuringArchiveDownChangesNothingOutside) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  GuardedHome s(kConfinedTar, kUsers.front());
  const std::string out = s.outside / "dir";
  for (int i = 0; i < 40; ++i) {
    const std::string sub = "s" + std::to_string(i);
    fs::create_directories(s.home / ("u/" + sub));
    write_file(s.home / ("u/" + sub + "/f"), "layer " + sub);
    fs::create_directories(out + "/" + sub);
    ::chmod((s.home / ("u/" + sub)).c_str(), 0777);
    ::chown((s.home / ("u/" + sub)).c_str(), 4242, 4242);
  }
  const auto before = snapshot_tree(s.outside.path());
  json up = s.archive_up("own");
  ASSERT_EQ(up.value("layer", ""), "own") << up;
  const json own = {{"layer", "own"}, {"chunks", up["chunks"]}};

  for (int round = 0; round < 12; ++round) {
    std::atomic<bool> stop{false};
    std::thread user([&] {
      const std::string u = s.home / "u", parked = s.home / "u-parked";
      while (!stop) {
        std::error_code ec;
        fs::rename(u, parked, ec);
        if (!ec) {
          fs::create_directory_symlink(out, u, ec);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          fs::remove(u, ec);
          fs::rename(parked, u, ec);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    json answer = s.archive_down({own});
    stop = true;
    user.join();
    EXPECT_TRUE(answer.contains("layer") || answer.contains("error")) << answer;
    ASSERT_EQ(snapshot_tree(s.outside.path()), before) << "round " << round << ": " << answer;
  }
}

}  // namespace
}  // namespace radu::e2e
