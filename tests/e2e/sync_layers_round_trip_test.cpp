// Legitimate layers through a root daemon and GNU tar: a layer that GNU
// tar itself made, in its gnu and its pax format, from a tree with long
// names and link targets, hard links, links to paths outside the home (as
// values), empty directories, modes 000 and 4755, owner 1234:5678, UTF-8
// and newline names and times from 1950 to 2100 on files, directories,
// links and a FIFO, lays into the home just as `tar -xpf` of the same
// stream lays it as root into an empty directory; and such a home, or one
// whose every time is before 1970, archived up and laid down again into
// an empty home, is the home it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/sync_layers.hpp"
#include "support/shell.hpp"

namespace radu::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::shell;
using test_support::snapshot_differences;

constexpr std::time_t k1950 = -631152000;        // 1950-01-01T00:00:00Z
constexpr std::time_t k1965 = -157766400;        // 1965-01-01T00:00:00Z
constexpr std::time_t kMoonLanding = -14182940;  // 1969-07-20T20:17:40Z
constexpr std::time_t kLastSecond = -1;          // 1969-12-31T23:59:59Z
constexpr std::time_t k2100 = 4102444800;        // 2100-01-01T00:00:00Z

// One entry of a tree made for a test, made in list order (parents first).
struct Entry {
  std::string path;   // relative to the tree's root
  char type;          // 'd' directory, 'f' file, 'l' symbolic link, 'h' hard link, 'p' FIFO
  std::string value;  // a file's content, a link's target, a hard link's first path
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
  std::time_t mtime = 0;
};

const std::string kLongDir = "t/" + std::string(120, 'd');
const std::string kLongFile = kLongDir + "/" + std::string(150, 'f');

// A tree that GNU tar writes with extended headers of each kind: names and
// link targets past 100 bytes and past 255, base-256 times, links.
std::vector<Entry> tricky_tree(bool fifo) {
  std::vector<Entry> tree = {
      {"t", 'd', "", 0755, 0, 0, k2100},
      {"t/empty", 'd', "", 0700, 0, 0, k1950},
      {"t/old", 'd', "", 0755, 1234, 5678, k1965},
      {"t/old/file", 'f', "changed in the last second of 1969", 0644, 1234, 5678, kLastSecond},
      {"t/old/link-1950", 'l', "/etc/passwd", 0, 1234, 5678, k1950},
      {"t/locked", 'd', "", 0000, 0, 0, kMoonLanding},
      {"t/locked/inside", 'f', "behind mode 000", 0000, 0, 0, k2100},
      {"t/setuid", 'f', "#!/bin/sh\n", 04755, 1234, 5678, k1965},
      {"t/zero", 'f', "", 0000, 0, 0, k1950},
      {"t/up", 'l', "../../../outside/dir", 0, 0, 0, kLastSecond},
      {"t/root-link", 'l', "/", 0, 0, 0, k2100},
      {kLongDir, 'd', "", 0755, 0, 0, k1965},
      {kLongFile, 'f', "a long name", 0640, 1234, 5678, kMoonLanding},
      {"t/long-target", 'l', kLongFile.substr(2), 0, 0, 0, k1965},
      {"t/hard-a", 'f', "one file, three names", 0604, 0, 0, k1965},
      {"t/hard-b", 'h', "t/hard-a"},
      {"t/old/hard-c", 'h', "t/hard-a"},
      {kLongDir + "/" + std::string(140, 'h'), 'h', kLongFile},
      {"t/日本語-é-ü", 'f', "UTF-8 name", 0644, 0, 0, k1950},
      {"t/new\nline", 'f', "a newline in the name", 0644, 0, 0, k2100},
  };
  if (fifo) tree.push_back({"t/fifo", 'p', "", 0640, 1234, 5678, k1965});
  return tree;
}

// A home whose every time is before 1970.
std::vector<Entry> pre_1970_tree() {
  return {
      {"a", 'd', "", 0755, 0, 0, k1950},
      {"a/b", 'f', "b", 0644, 0, 0, k1965},
      {"a/l", 'l', "b", 0, 0, 0, kLastSecond},
      {"c", 'd', "", 0700, 0, 0, kMoonLanding},
      {"d", 'f', "d", 0600, 1234, 5678, kLastSecond},
  };
}

// Makes the tree beneath `root`: the entries first, then, last entry
// first, their owners, modes and times (a hard link shares its first
// path's), so that no later step changes what an earlier one set.
void make_tree(const std::string& root, const std::vector<Entry>& tree) {
  for (const Entry& e : tree) {
    const std::string path = root + "/" + e.path;
    switch (e.type) {
      case 'd': fs::create_directory(path); break;
      case 'f': write_file(path, e.value); break;
      case 'l': fs::create_symlink(e.value, path); break;
      case 'h': fs::create_hard_link(root + "/" + e.value, path); break;
      case 'p': ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; break;
    }
  }
  for (auto e = tree.rbegin(); e != tree.rend(); ++e) {
    if (e->type == 'h') continue;
    const std::string path = root + "/" + e->path;
    // The owner first: a change of owner clears the set-user-id bit.
    ASSERT_EQ(::lchown(path.c_str(), e->uid, e->gid), 0) << path;
    if (e->type != 'l') {
      ASSERT_EQ(::chmod(path.c_str(), e->mode), 0) << path;
    }
    const timespec times[2] = {{e->mtime, 0}, {e->mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

// What the comparison looks at, for each path beneath `root`: type, mode,
// owner, size (files and links), modification time in whole seconds, a
// file's content or a link's target, and, for a file with more than one
// name, the first of its names beneath `root`.
std::map<std::string, std::string> describe(const std::string& root) {
  std::map<std::string, std::string> out;
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> names;
  std::map<std::string, std::pair<dev_t, ino_t>> ids;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path();
    const std::string rel = entry.path().lexically_relative(root);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      out[rel] = "cannot be read";
      continue;
    }
    char head[96];
    std::snprintf(head, sizeof head, "mode %o owner %u:%u mtime %lld",
                  static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid), static_cast<long long>(st.st_mtim.tv_sec));
    std::string what = head;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) what += " size " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) what += " content " + read_file(path);
    if (S_ISLNK(st.st_mode)) what += " target " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      names[{st.st_dev, st.st_ino}].insert(rel);
      ids[rel] = {st.st_dev, st.st_ino};
    }
    out[rel] = what;
  }
  for (const auto& [rel, id] : ids) out[rel] += " one file with " + *names[id].begin();
  return out;
}

// Whether the file system beneath `dir` keeps times before 1970 and in 2100.
bool keeps_far_times(const std::string& dir) {
  const std::string probe = dir + "/time-probe";
  write_file(probe, "");
  for (const std::time_t t : {k1950, kLastSecond, k2100}) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    struct stat st {};
    if (::utimensat(AT_FDCWD, probe.c_str(), times, 0) != 0 || ::stat(probe.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != t)
      return false;
  }
  fs::remove(probe);
  return true;
}

class LegitimateLayers : public ::testing::TestWithParam<TarMode> {
 protected:
  void SetUp() override {
#ifndef RADU_TEST_HOOKS
    GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
    if (!keeps_far_times(scratch.path()))
      GTEST_SKIP() << "the file system of " << scratch.path()
                   << " does not keep times before 1970 or in 2100";
  }
  TempDir scratch, home;
};

TEST_P(LegitimateLayers, LayAsTarLaysThem) {
  fs::create_directory(scratch / "source");
  make_tree(scratch / "source", tricky_tree(true));
  SyncDaemon daemon(home.path(), GetParam());
  for (const std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(GetParam().name + " tar, --format=" + format);
    const std::string layer = scratch / (format + ".tar");
    const std::string reference = scratch / ("laid-by-tar-" + format);
    shell("tar --format=" + format + " -cf " + layer + " -C " + scratch / "source" + " t");
    fs::create_directory(reference);
    shell("tar -xpf " + layer + " -C " + reference + " --warning=no-timestamp");
    // The layer carries the tree: tar gives it back whole.
    const std::string lost =
        snapshot_differences(describe(scratch / "source"), describe(reference));
    ASSERT_TRUE(lost.empty()) << "the tree -> what tar -xpf lays:\n" << lost;

    empty_dir(home.path());
    const json answer = daemon.archive_down({store_layer(daemon.door, format, read_file(layer))});
    EXPECT_EQ(answer.value("layer", ""), format) << answer.dump();
    const std::string laid = snapshot_differences(describe(reference), describe(home.path()));
    EXPECT_TRUE(laid.empty()) << "what tar -xpf lays -> what the daemon laid:\n" << laid;
    const std::string trouble = daemon.trouble();
    ASSERT_TRUE(trouble.empty()) << trouble;
  }
}

TEST_P(LegitimateLayers, ComeBackWholeThroughArchiveUpAndDown) {
  SyncDaemon daemon(home.path(), GetParam());
  // The walk of archive-up passes FIFOs over.
  const std::vector<std::pair<std::string, std::vector<Entry>>> homes = {
      {"the tricky tree", tricky_tree(false)}, {"a home from before 1970", pre_1970_tree()}};
  for (const auto& [name, tree] : homes) {
    SCOPED_TRACE(GetParam().name + " tar, " + name);
    empty_dir(home.path());
    make_tree(home.path(), tree);
    const auto source = describe(home.path());
    const json up = daemon.archive_up("up");
    ASSERT_EQ(up.value("layer", ""), "up") << up.dump();

    empty_dir(home.path());
    const json down = daemon.archive_down({{{"layer", "up"}, {"chunks", up["chunks"]}}});
    EXPECT_EQ(down.value("layer", ""), "up") << down.dump();
    const std::string laid = snapshot_differences(source, describe(home.path()));
    EXPECT_TRUE(laid.empty()) << "the home archived up -> the home laid down:\n" << laid;
    const std::string trouble = daemon.trouble();
    ASSERT_TRUE(trouble.empty()) << trouble;
  }
}

INSTANTIATE_TEST_SUITE_P(Tar, LegitimateLayers, ::testing::ValuesIn(kTarModes),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace radu::e2e
