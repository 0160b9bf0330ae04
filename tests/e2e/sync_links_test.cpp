// Archive-down through the daemon and GNU tar with links in the way: a link
// that leads out of the home, whether an earlier layer of the plan, an
// earlier round or the home's user made it, is never written or hard-linked
// through, and nothing outside the home changes; links that stay inside keep
// working. Both with tar confined by the kernel and with the check of the
// stream that stands in for it on kernels without the confinement.
#include <sys/stat.h>
#include <zstd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "fakes/fake_door.hpp"
#include "base/digest.hpp"
#include "support/tar_builder.hpp"

namespace radu::e2e {
namespace {

namespace fs = std::filesystem;
using digest::sha256_hex;
using nlohmann::json;
using test_support::TarBuilder;

// The layer of a tar stream: compressed as one zstd frame, stored at the
// door as one chunk.
json layer(fakes::FakeDoor& door, const std::string& id, const std::string& tar) {
  std::string compressed(ZSTD_compressBound(tar.size()), '\0');
  compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), tar.data(), tar.size(), 3));
  const std::string name = sha256_hex(compressed);
  door.put_chunk(name, compressed);
  return {{"layer", id}, {"chunks", json::array({name})}};
}

// Everything beneath `dir`, as type, mode and content or link target.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " ";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(entry.path()).string();
    if (S_ISREG(st.st_mode)) what += read_file(entry.path());
    out[entry.path().string()] = what;
  }
  return out;
}

void clear(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

struct Mode {
  std::string name;
  EnvChanges env;
};
const std::vector<Mode> kModes = {
    {"confined by the kernel", {}},
    {"checked stream", {{"TANDOR_RADU_TEST_UNCONFINED_TAR", "1"}}},
};

// One daemon whose rounds work on `home`, with a door.
struct RoundHome {
  TempDir machine, home, outside;
  fakes::FakeDoor door;
  std::optional<Daemon> daemon;

  explicit RoundHome(const Mode& mode) {
    fs::create_directory(outside / "dir");
    write_file(outside / "dir/victim", "outside content");
    EnvChanges env = mode.env;
    env["TANDOR_RADU_TEST_SYNC_HOME"] = home.path();
    daemon.emplace(machine.path(), RADU_BINARY, env);
  }

  json archive_down(const std::vector<json>& layers) {
    json plan = {{"door", door.origin()}, {"token", door.token()}, {"layers", layers}};
    write_file(machine / "plan.json", plan.dump());
    RunResult r =
        daemon->client({"sync", "--direction", "archive-down", "--plan", machine / "plan.json"});
    return r.json();
  }
};

// Where a link comes from: the layers laid before the one under test, in
// the same round (answered, to go first in its plan) or an earlier one, or
// the home itself.
struct Source {
  std::string name;
  std::function<std::vector<json>(RoundHome&)> prepare;
};

TEST(SyncLinks, NothingIsWrittenOrLinkedThroughALinkOutOfTheHome) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    RoundHome s(mode);
    const std::string out = s.outside / "dir";
    const auto before = snapshot(s.outside.path());

    // Where the link `evil` comes from.
    const std::vector<Source> sources = {
        {"an earlier layer of the plan",
         [&](RoundHome& s) {
           return std::vector<json>{
               layer(s.door, "L1", TarBuilder().symlink("evil", out).finish())};
         }},
        {"an earlier round",
         [&](RoundHome& s) {
           json first =
               s.archive_down({layer(s.door, "L1", TarBuilder().symlink("evil", out).finish())});
           EXPECT_EQ(first["layer"], "L1") << first;
           return std::vector<json>{};
         }},
        {"the home's user",
         [&](RoundHome& s) {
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
        clear(s.home.path());
        std::vector<json> layers = source.prepare(s);
        layers.push_back(layer(s.door, "L2", attack.tar));
        json answer = s.archive_down(layers);
        ASSERT_TRUE(answer.contains("error")) << answer;
        const std::string error = answer["error"];
        EXPECT_TRUE(error.starts_with("layer L2: ")) << error;
        // tar names a directory without its trailing slash.
        std::string named = attack.member;
        if (named.ends_with('/')) named.pop_back();
        EXPECT_NE(error.find(named), std::string::npos) << error;
        if (!mode.env.empty()) {
          EXPECT_EQ(error,
                    "layer L2: " + attack.member + ": parent directory leads outside the home");
        }
        EXPECT_EQ(snapshot(s.outside.path()), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.home / "h")));
      }
    }
    // A link out and a member beneath it in one layer: tar lays such a link
    // only at the end of the layer, the check refuses the member.
    clear(s.home.path());
    json answer = s.archive_down(
        {layer(s.door, "L3", TarBuilder().symlink("evil", out).file("evil/pwned", "x").finish())});
    ASSERT_TRUE(answer.contains("error")) << answer;
    const std::string error = answer["error"];
    EXPECT_TRUE(error.starts_with("layer L3: ")) << error;
    EXPECT_NE(error.find("evil/pwned: "), std::string::npos) << error;
    EXPECT_EQ(snapshot(s.outside.path()), before);
  }
}

TEST(SyncLinks, LinksThatStayInsideTheHomeAreFollowed) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    RoundHome s(mode);
    const std::string docs = TarBuilder().dir("notes/").symlink("docs", "notes/").finish();
    const std::vector<Source> sources = {
        {"an earlier layer of the plan",
         [&](RoundHome& s) { return std::vector<json>{layer(s.door, "L1", docs)}; }},
        {"an earlier round",
         [&](RoundHome& s) {
           json first = s.archive_down({layer(s.door, "L1", docs)});
           EXPECT_EQ(first["layer"], "L1") << first;
           return std::vector<json>{};
         }},
        {"the home's user",
         [&](RoundHome& s) {
           fs::create_directory(s.home / "notes");
           fs::create_directory_symlink(s.home / "notes", s.home / "docs");
           return std::vector<json>{};
         }},
    };
    for (const Source& source : sources) {
      SCOPED_TRACE(source.name);
      clear(s.home.path());
      std::vector<json> layers = source.prepare(s);
      layers.push_back(
          layer(s.door, "L2",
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

}  // namespace
}  // namespace radu::e2e
