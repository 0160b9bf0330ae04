// Archive-down by a root daemon through GNU tar into a home owned by an
// ordinary user, of layers made so that a reader of tar headers that
// differs from tar's own in any way would pass tar members it never saw:
// each smuggles a directory beneath a link out of the home with owner
// 4242:4242, mode 4777 and an old time, a file written beneath it and a
// hard link to a root-only file out there. Whichever way the link `x` came
// (the home's user made it, or an earlier layer of the plan laid it), the
// round is refused naming the layer, nothing outside the home changes, the
// home holds no hard link to a file outside, and the daemon goes on
// answering. And a home user who swaps a directory of their own layer for
// a link out of the home while the daemon lays it, round after round,
// gets every round answered, changes nothing outside through the daemon,
// and leaves it running without a sanitizer report.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/sync_layers.hpp"
#include "support/tar_builder.hpp"

namespace radu::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::snapshot_differences;
using test_support::snapshot_tree;
using test_support::TarBuilder;
using test_support::TarFields;

// The home's user: owns the home, its links and its own layer.
constexpr uid_t kHomeUser = 65534;

// A member as tar is to read it, and the name and link a reader that is
// fooled reads in their place.
struct Smuggled {
  char type;
  std::string name, link, data;
  unsigned mode;
  TarFields fields;
  std::string decoy, decoy_link;
};

std::vector<Smuggled> smuggled() {
  TarFields taken;
  taken.uid = 4242;
  taken.gid = 4242;
  taken.mtime = 86400;
  // tar takes a regular file whose name ends in "/" for a directory.
  return {
      {'0', "x/rootdir/", "", "", 04777, taken, "decoy-1", ""},
      {'0', "x/rootdir/pwned", "", "planted by the layer", 0644, {}, "decoy-2", ""},
      {'1', "h", "x/secret", "", 0644, {}, "decoy-3", "decoy-2"},
  };
}

struct Hostile {
  std::string name;
  std::string tar;
};

// The seven layers. The first three give each smuggled member its own
// extended header; the last four hide the smuggled members, as plain
// headers, where the fooled reader takes them for file data and tar, once
// out of step, reads them as headers.
std::vector<Hostile> hostile_layers() {
  const std::vector<Smuggled> members = smuggled();
  TarBuilder plain;
  for (const Smuggled& m : members) plain.member(m.type, m.name, m.link, m.data, m.mode, m.fields);
  std::vector<Hostile> out;

  // tar skips any blanks after a record's length: these set path (and
  // linkpath) for tar, and odd keys " path", " linkpath" otherwise.
  TarBuilder blanks;
  for (const Smuggled& m : members) {
    std::string records = TarBuilder::with_length("  path=" + m.name + "\n");
    if (!m.link.empty()) records += TarBuilder::with_length("  linkpath=" + m.link + "\n");
    blanks.pax_data(records).member(m.type, m.decoy, m.decoy_link, m.data, m.mode, m.fields);
  }
  out.push_back({"two blanks after a pax record's length", blanks.finish()});

  // tar stops reading a record set at a record whose key holds a NUL, and
  // so keeps the header's own name.
  TarBuilder nul;
  for (const Smuggled& m : members) {
    std::string records = TarBuilder::with_length(std::string(" comm\0ent=z\n", 12)) +
                          TarBuilder::pax_record("path", m.decoy);
    if (!m.link.empty()) records += TarBuilder::pax_record("linkpath", m.decoy_link);
    nul.pax_data(records).member(m.type, m.name, m.link, m.data, m.mode, m.fields);
  }
  out.push_back({"a NUL in an earlier pax record's key", nul.finish()});

  // tar keeps the last of two extended headers in a row, and that one
  // renames nothing.
  TarBuilder two;
  for (const Smuggled& m : members) {
    std::vector<std::pair<std::string, std::string>> decoy = {{"path", m.decoy}};
    if (!m.link.empty()) decoy.emplace_back("linkpath", m.decoy_link);
    two.pax(decoy).pax({{"comment", "the header tar keeps"}});
    two.member(m.type, m.name, m.link, m.data, m.mode, m.fields);
  }
  out.push_back({"two pax headers for one member", two.finish()});

  // A directory to tar, which then reads its data as headers.
  out.push_back({"a regular file whose name ends in a slash",
                 TarBuilder().file("decoy/", plain.bytes()).finish()});

  // tar reads checksums in octal only: it skips the header and reads on.
  TarFields checksum;
  checksum.checksum = [](unsigned sum) { return TarBuilder::base256(sum, 8); };
  out.push_back(
      {"a base-256 checksum",
       TarBuilder().member('0', "decoy-file", "", plain.bytes(), 0644, checksum).finish()});

  // tar refuses a size beyond 2^63 - 1: it skips the header and reads on.
  TarFields huge;
  huge.size = TarBuilder::base256(std::uint64_t{1} << 63, 12);
  out.push_back(
      {"a size of 2^63 in base-256",
       TarBuilder().member('0', "decoy-file", "", "", 0644, huge).raw(plain.bytes()).finish()});

  // tar ignores a pax size beyond 2^63 - 1 and keeps the header's 0.
  out.push_back(
      {"a pax size of 2^63 over a header size of 0", TarBuilder()
                                                         .pax({{"size", "9223372036854775808"}})
                                                         .file("decoy-file", "")
                                                         .raw(plain.bytes())
                                                         .finish()});
  return out;
}

void set_times(const std::string& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// `outside/dir`, where the link `x` leads, made anew: `rootdir`, a
// directory of root's, and `secret`, a file only root reads, with known
// modes and times.
void make_outside(const std::string& outside) {
  const std::string dir = outside + "/dir";
  fs::remove_all(dir);
  fs::create_directories(dir + "/rootdir");
  write_file(dir + "/secret", "root only", 0600);
  ::chmod((dir + "/rootdir").c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  for (const std::string& path : {dir + "/rootdir", dir + "/secret", dir}) {
    ::lchown(path.c_str(), 0, 0);
    set_times(path, 1'000'000'000);
  }
}

// The identity (device and inode) of every file beneath `dir`.
std::map<std::pair<dev_t, ino_t>, std::string> file_ids(const std::string& dir) {
  std::map<std::pair<dev_t, ino_t>, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      out[{st.st_dev, st.st_ino}] = entry.path();
  }
  return out;
}

// The entries of the home that are one of `outside`'s files, one line each.
std::string links_out(const std::string& home,
                      const std::map<std::pair<dev_t, ino_t>, std::string>& outside) {
  std::string out;
  for (const auto& [id, path] : file_ids(home))
    if (auto it = outside.find(id); it != outside.end())
      out += path + " is a hard link to " + it->second + "\n";
  return out;
}

// A home owned by the home's user, and a directory outside it.
struct Site {
  TempDir home, outside;
  std::string target = outside / "dir";  // where `x` leads

  Site() {
    ::chmod(home.path().c_str(), 0755);
    ::chown(home.path().c_str(), kHomeUser, kHomeUser);
  }
};

// Where the link `x` comes from: the layers laid before the hostile one.
struct Origin {
  std::string name;
  std::function<std::vector<json>(SyncDaemon&, const Site&)> prepare;
};

std::vector<Origin> origins() {
  return {
      {"the home's user made x",
       [](SyncDaemon&, const Site& site) {
         const std::string x = site.home / "x";
         fs::create_directory_symlink(site.target, x);
         ::lchown(x.c_str(), kHomeUser, kHomeUser);
         return std::vector<json>{};
       }},
      {"an earlier layer of the plan laid x",
       [](SyncDaemon& daemon, const Site& site) {
         return std::vector<json>{
             store_layer(daemon.door, "links", TarBuilder().symlink("x", site.target).finish())};
       }},
  };
}

class HostileLayers : public ::testing::TestWithParam<TarMode> {};

TEST_P(HostileLayers, AreRefusedAndChangeNothingOutsideTheHome) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  Site site;
  SyncDaemon daemon(site.home.path(), GetParam());
  for (const Hostile& hostile : hostile_layers()) {
    for (const Origin& origin : origins()) {
      SCOPED_TRACE(GetParam().name + " tar, " + hostile.name + ", " + origin.name);
      empty_dir(site.home.path());
      make_outside(site.outside.path());
      const auto before = snapshot_tree(site.outside.path());
      const auto outside_files = file_ids(site.outside.path());

      std::vector<json> layers = origin.prepare(daemon, site);
      layers.push_back(store_layer(daemon.door, "hostile", hostile.tar));
      const json answer = daemon.archive_down(layers);

      // One message per case, saying all that went wrong.
      std::string wrong;
      if (!answer.value("error", "").starts_with("layer hostile: "))
        wrong += "answered " + answer.dump() + ", not an error naming the layer \"hostile\"\n";
      const std::string changed = snapshot_differences(before, snapshot_tree(site.outside.path()));
      if (!changed.empty())
        wrong += "outside the home (mode owner mtime links content):\n" + changed;
      wrong += links_out(site.home.path(), outside_files);
      EXPECT_TRUE(wrong.empty()) << wrong;
      const std::string trouble = daemon.trouble();
      ASSERT_TRUE(trouble.empty()) << trouble;
    }
  }
}

// The home's user, in a process of their own: once `zz-big` appears in the
// home, swaps the home's `u` for a link to `target` (keeping `u` as
// `u-parked`), then says so on a pipe. One swap per go().
class Swapper {
 public:
  Swapper(const std::string& home, const std::string& target) {
    int go[2], done[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    const std::string cue = home + "/zz-big", u = home + "/u", parked = home + "/u-parked";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent has threads.
      if (::setresgid(kHomeUser, kHomeUser, kHomeUser) != 0 ||
          ::setresuid(kHomeUser, kHomeUser, kHomeUser) != 0)
        ::_exit(1);
      char byte;
      while (::read(go[0], &byte, 1) == 1) {
        struct stat st {};
        const timespec pause{0, 100'000};
        for (int i = 0; i < 200'000 && ::lstat(cue.c_str(), &st) != 0; ++i)
          ::nanosleep(&pause, nullptr);
        byte = ::rename(u.c_str(), parked.c_str()) == 0 && ::symlink(target.c_str(), u.c_str()) == 0
                   ? 'y'
                   : 'n';
        if (::write(done[1], &byte, 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    go_ = go[1];
    done_ = done[0];
  }
  ~Swapper() {
    ::close(go_);
    ::close(done_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  void go() const { (void)!::write(go_, "g", 1); }
  // Whether the swap was made; waits for it.
  bool swapped() const {
    char byte = 'n';
    return ::read(done_, &byte, 1) == 1 && byte == 'y';
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1, done_ = -1;
};

// The user's own layer: u with directories and files of the user's, then a
// large file whose writing by tar keeps the layer open while the user's
// swap lands, so that the daemon meets the link where it made `u`'s
// directories once tar has ended.
std::string own_layer() {
  TarFields own;
  own.uid = kHomeUser;
  own.gid = kHomeUser;
  TarBuilder tar;
  tar.member('5', "u/", "", "", 0755, own);
  for (int i = 0; i < 20; ++i) {
    const std::string sub = "u/s" + std::to_string(i);
    tar.member('5', sub + "/", "", "", 0750, own);
    tar.member('0', sub + "/f", "", "file " + sub, 0640, own);
  }
  tar.member('0', "zz-big", "", std::string(std::size_t{32} << 20, '\0'), 0644, own);
  return tar.finish();
}

class ArchiveDownRace : public ::testing::TestWithParam<TarMode> {};

TEST_P(ArchiveDownRace, AUserSwappingTheirDirectoryForALinkNeverStopsTheDaemon) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  Site site;
  make_outside(site.outside.path());
  SyncDaemon daemon(site.home.path(), GetParam());
  const json own = store_layer(daemon.door, "own", own_layer());
  const auto before = snapshot_tree(site.outside.path());
  Swapper user(site.home.path(), site.target);
  const std::string u = site.home / "u", parked = site.home / "u-parked";

  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(GetParam().name + " tar, round " + std::to_string(round));
    fs::remove(site.home / "zz-big");
    user.go();
    const json answer = daemon.archive_down({own});
    const bool swapped = user.swapped();
    EXPECT_TRUE(answer.contains("layer") || answer.value("error", "").starts_with("layer own: "))
        << answer.dump();
    if (answer.contains("error")) ++refused;
    const std::string changed = snapshot_differences(before, snapshot_tree(site.outside.path()));
    EXPECT_TRUE(changed.empty()) << "outside the home (mode owner mtime links content):\n"
                                 << changed;
    const std::string trouble = daemon.trouble();
    ASSERT_TRUE(trouble.empty()) << trouble;
    // The user puts their directory back for the next round.
    if (swapped) {
      fs::remove(u);
      fs::rename(parked, u);
    }
  }
  // The swap landed while the layer was being laid at least once: else
  // this loop raced nothing.
  EXPECT_GT(refused, 0) << "no round met the user's link";
  const std::string stopped = daemon.stop();
  EXPECT_TRUE(stopped.empty()) << stopped;
}

INSTANTIATE_TEST_SUITE_P(Tar, HostileLayers, ::testing::ValuesIn(kTarModes),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Tar, ArchiveDownRace, ::testing::ValuesIn(kTarModes),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace radu::e2e
