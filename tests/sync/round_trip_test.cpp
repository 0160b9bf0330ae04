// Layers made by the archive-up round and laid back by the archive-down
// round: a home with every kind of entry the archive carries is packed
// whole, changed, packed again as an increment, and both layers are laid
// into an empty home, which must then equal the changed home.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/archive_down.hpp"
#include "sync/archive_index.hpp"
#include "sync/archive_up.hpp"

namespace radu::sync {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::write_file;
using json = nlohmann::json;

// Retry timing handed to both archive rounds in every test here; its durations are a few
// milliseconds, so a retried call in a test is not held up long.
constexpr DoorRetryTiming kQuick{1ms, 4ms, 3};

// Sets both access and modification time to whole seconds; AT_SYMLINK_NOFOLLOW makes it change a
// link's own times, not those of its target.
void set_mtime(const std::string& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What the comparison looks at for one entry below the home.
struct Seen {
  // One letter per kind: 'd' directory, 'f' file, 'l' symbolic link; '?' only remains if an entry
  // was never classified.
  char type = '?';  // 'd', 'f', 'l'
  mode_t mode = 0;
  off_t size = 0;
  nlink_t links = 0;      // files only
  std::time_t mtime = 0;  // files only, whole seconds as tar keeps them
  std::string bytes;      // a file's content or a link's target
  // The defaulted equality compares every field, so fields left at their defaults on both sides,
  // like a directory's size, do not affect the result.
  bool operator==(const Seen&) const = default;
};

// Prints the mode in octal and only the byte count, so a failure message stays short even for a
// file of several chunks.
std::string describe(const Seen& s) {
  std::ostringstream out;
  out << s.type << " mode " << std::oct << s.mode << std::dec << " size " << s.size << " links "
      << s.links << " mtime " << s.mtime << " bytes " << s.bytes.size();
  return out.str();
}

// Fills `out` with one entry per path under `root`, keyed by the path relative to it without a
// leading slash; `root` itself gets no entry. Names are read and the directory closed before
// recursing, so only one directory stream is open at a time. A failed ASSERT returns from the
// current call only.
void walk(const std::string& root, const std::string& relative, std::map<std::string, Seen>& out) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    const std::string rel = relative.empty() ? n : relative + "/" + n;
    const std::string full = root + "/" + rel;
    struct stat st {};
    ASSERT_EQ(::lstat(full.c_str(), &st), 0) << full;
    Seen s;
    // Keeps permission bits plus setuid, setgid and sticky, and drops the file type bits.
    s.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      s.type = 'd';
      out[rel] = s;
      walk(root, rel, out);
      continue;
    }
    // Directories skip this step, so their size stays 0 and is never compared.
    s.size = st.st_size;
    if (S_ISLNK(st.st_mode)) {
      s.type = 'l';
      s.mode = 0;  // a link's own mode is not kept anywhere
      // readlink writes no terminator, so the buffer is cut to the returned length.
      std::string target(4096, '\0');
      const ssize_t len = ::readlink(full.c_str(), target.data(), target.size());
      ASSERT_GE(len, 0);
      target.resize(static_cast<std::size_t>(len));
      s.bytes = target;
    } else {
      s.type = 'f';
      // The link count makes the hard link pair count only if both names come back on one inode,
      // each reporting 2.
      s.links = st.st_nlink;
      s.mtime = st.st_mtim.tv_sec;
      std::ifstream in(full, std::ios::binary);
      s.bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[rel] = s;
  }
}

// The map is ordered by path, so two trees compare the same whatever order readdir returned.
std::map<std::string, Seen> tree(const std::string& root) {
  std::map<std::string, Seen> out;
  walk(root, "", out);
  return out;
}

// What one archive-up round reports about its layer, carried into the archive-down round as a
// RawLayer.
struct Packed {
  std::string layer;
  std::vector<std::string> chunks;
  std::vector<std::string> deleted;
  std::string kind;
};

// Every DoorClient built here wraps the same `store`, so the chunks a pack uploads are the ones a
// later lay reads.
struct Fixture {
  TempDir home;        // the home that is packed
  TempDir home_state;  // its archive index
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();

  // With SIGPIPE ignored, writing to a closed pipe gives an error instead of ending the test
  // process.
  Fixture() { ::signal(SIGPIPE, SIG_IGN); }

  TransferSettings settings() const {
    TransferSettings s;
    s.door = "http://127.0.0.1:9";
    s.token = "token";
    s.concurrency = 3;
    // The smallest chunk size, so a file of three times that size has to span more than one chunk.
    s.chunk_bytes = kMinChunkBytes;
    return s;
  }

  // With no base the round is expected to report kind "full"; with a base, "increment". On failure
  // it records a test failure and returns empty lists, so the caller's checks on kind also fail.
  Packed pack(std::string layer, std::optional<std::string> base) {
    auto runtime = rt::Runtime::create();
    CheckedArchiveUp plan;
    plan.settings = settings();
    plan.layer = layer;
    plan.base = std::move(base);
    auto client = std::make_shared<DoorClient>(store);
    auto answer =
        runtime->run(archive_up(home.path(), home_state.path(), std::move(plan), client, kQuick));
    Packed packed{layer, {}, {}, {}};
    EXPECT_TRUE(answer) << answer.error().render();
    if (!answer) return packed;
    packed.chunks = answer->value.at("chunks").get<std::vector<std::string>>();
    packed.deleted = answer->value.at("deleted").get<std::vector<std::string>>();
    packed.kind = answer->value.at("kind").get<std::string>();
    return packed;
  }

  // Layers are passed in the given order, oldest first; the laid home and its index live in
  // separate directories.
  Result<RoundAnswer> lay(const std::string& target, const std::string& state,
                          const std::vector<Packed>& layers) {
    auto runtime = rt::Runtime::create();
    CheckedArchiveDown plan;
    plan.settings = settings();
    for (const Packed& p : layers) plan.layers.push_back(RawLayer{p.layer, p.chunks, p.deleted});
    auto client = std::make_shared<DoorClient>(store);
    return runtime->run(archive_down(target, state, std::move(plan), client, kQuick));
  }
};

TEST(RoundTrip, FullAndIncrementLaidIntoAnEmptyHomeEqualTheChangedHome) {
  Fixture f;
  const std::string& h = f.home.path();
  // Files of several sizes and modes, some with fixed modification times.
  write_file(h + "/plain.txt", "plain", {.mode = 0644, .make_parents = true});
  write_file(h + "/secret", "only mine", {.mode = 0600, .make_parents = true});
  write_file(h + "/bin/run.sh", "#!/bin/sh\necho hi\n", {.mode = 0755, .make_parents = true});
  std::string big;
  // The unsigned product wraps around, so the lines differ; the loop stops once the text reaches
  // three minimum chunks.
  for (int i = 0; big.size() < 3 * kMinChunkBytes; ++i)
    big += std::to_string(i * 2654435761u) + "\n";
  write_file(h + "/data/big.log", big, {.mode = 0644, .make_parents = true});
  // A fixed time in whole seconds, which the comparison expects back exactly.
  set_mtime(h + "/data/big.log", 1'600'000'000);
  write_file(h + "/name with spaces.md", "spaces", {.mode = 0644, .make_parents = true});
  // Names with a newline, a byte that is not UTF-8, and a leading dash.
  write_file(h + "/line\nbreak", "newline in the name", {.mode = 0644, .make_parents = true});
  write_file(h + "/caf\xe9.txt", "not UTF-8", {.mode = 0644, .make_parents = true});
  write_file(h + "/-starts-with-dash", "dash", {.mode = 0644, .make_parents = true});
  // Directories: empty ones, one with its own mode, one that will be
  // replaced by a file and one that will go away with what it holds.
  std::filesystem::create_directories(h + "/empty/nested-empty");
  std::filesystem::create_directories(h + "/private");
  // Set after creation, since create_directories makes the directory with the umask applied.
  ASSERT_EQ(::chmod((h + "/private").c_str(), 0700), 0);
  write_file(h + "/proj/build/out.o", "object", {.mode = 0644, .make_parents = true});
  write_file(h + "/proj/build/deep/more.o", "more", {.mode = 0644, .make_parents = true});
  write_file(h + "/proj/src.c", "int main(){}", {.mode = 0644, .make_parents = true});
  write_file(h + "/old/a", "a", {.mode = 0644, .make_parents = true});
  write_file(h + "/old/sub/b", "b", {.mode = 0644, .make_parents = true});
  // Links: relative, to a directory, dangling, absolute; a hard link pair.
  ASSERT_EQ(::symlink("plain.txt", (h + "/to-plain").c_str()), 0);
  ASSERT_EQ(::symlink("bin", (h + "/bin-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere/at/all", (h + "/dangling").c_str()), 0);
  // Only the link text is compared, because the walk uses lstat and readlink and never follows it.
  ASSERT_EQ(::symlink("/etc/hostname", (h + "/absolute").c_str()), 0);
  write_file(h + "/hard-a", "shared inode", {.mode = 0644, .make_parents = true});
  ASSERT_EQ(::link((h + "/hard-a").c_str(), (h + "/hard-b").c_str()), 0);

  Packed full = f.pack("L1", std::nullopt);
  ASSERT_EQ(full.kind, "full");
  // Confirms the big file pushed the full layer past one chunk.
  ASSERT_GT(full.chunks.size(), 1u);

  // The changes: added, modified, removed, a directory replaced by a file,
  // a directory removed with everything in it, a link retargeted.
  write_file(h + "/added/new.txt", "new here", {.mode = 0644, .make_parents = true});
  write_file(h + "/plain.txt", "plain, now longer than before",
             {.mode = 0644, .make_parents = true});
  // Both the content and the mode change, so the increment must carry the new mode.
  write_file(h + "/secret", "changed mode too", {.mode = 0640, .make_parents = true});
  std::filesystem::remove(h + "/name with spaces.md");
  // The same name turns from a directory tree into a file, so laying the increment must remove the
  // old tree before writing the file.
  std::filesystem::remove_all(h + "/proj/build");
  write_file(h + "/proj/build", "a file where a directory was",
             {.mode = 0644, .make_parents = true});
  std::filesystem::remove_all(h + "/old");
  std::filesystem::remove(h + "/to-plain");
  ASSERT_EQ(::symlink("secret", (h + "/to-plain").c_str()), 0);
  // An empty directory that appears only in the increment.
  std::filesystem::create_directories(h + "/empty/later-empty");

  Packed increment = f.pack("L2", "L1");
  ASSERT_EQ(increment.kind, "increment");
  EXPECT_FALSE(increment.deleted.empty());

  TempDir target, target_state;
  // The full layer first, then the increment laid over it.
  auto answer = f.lay(target.path(), target_state.path(), {full, increment});
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(answer->value.at("layer"), "L2");
  EXPECT_EQ(answer->value.at("layers"), 2);

  const auto want = tree(h);
  const auto got = tree(target.path());
  // Together with the loop for extras, this demands exact equality of the two trees and reports
  // each differing path by name.
  for (const auto& [path, seen] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << "missing: " << path;
    } else if (!(it->second == seen)) {
      ADD_FAILURE() << path << ": want " << describe(seen) << ", got " << describe(it->second);
    }
  }
  for (const auto& [path, seen] : got)
    if (!want.contains(path)) ADD_FAILURE() << "extra: " << path << " " << describe(seen);
  // The count equals the number of all entries, directories and links included, not just regular
  // files.
  EXPECT_EQ(answer->value.at("files"), want.size());

  // Both indexes describe the same paths under the same layer.
  auto packed_index = read_index(f.home_state.path());
  auto laid_index = read_index(target_state.path());
  ASSERT_TRUE(packed_index && laid_index);
  EXPECT_EQ(laid_index->layer, "L2");
  std::vector<std::string> packed_paths, laid_paths;
  for (const Entry& e : packed_index->entries) packed_paths.push_back(e.path);
  for (const Entry& e : laid_index->entries) laid_paths.push_back(e.path);
  // Compared as ordered vectors, so both indexes must also list the paths in the same order.
  EXPECT_EQ(laid_paths, packed_paths);
}

// Owner, mode and modification time of everything beneath `root`.
std::map<std::string, std::string> metadata(const std::string& root) {
  // Records the full st_mode with type bits, uid:gid and mtime seconds; lstat and the iterator's
  // default of not following directory links keep each link as itself.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::ostringstream what;
    what << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " "
         << st.st_mtim.tv_sec;
    out[std::filesystem::relative(e.path(), root).string()] = what.str();
  }
  return out;
}

TEST(RoundTrip, AFullLayerRestoresEveryDirectorysOwnerModeAndTimes) {
  Fixture f;
  const std::string& h = f.home.path();
  write_file(h + "/team/shared/notes", "n", {.mode = 0664, .make_parents = true});
  write_file(h + "/locked/inside", "i", {.mode = 0600, .make_parents = true});
  std::filesystem::create_directories(h + "/empty/deeper");
  ASSERT_EQ(::symlink("team/shared", (h + "/to-shared").c_str()), 0);
  ASSERT_EQ(::symlink("team", (h + "/team/self").c_str()), 0);
  // Includes setgid (02775), sticky (01777) and an owner-only read-and-search mode (0500), set
  // after the files inside were written.
  const std::vector<std::pair<std::string, mode_t>> dirs = {{"team", 0750},
                                                            {"team/shared", 02775},
                                                            {"empty", 01777},
                                                            {"empty/deeper", 0700},
                                                            {"locked", 0500}};
  std::time_t when = 1'500'000'000;
  for (const auto& [dir, mode] : dirs) ASSERT_EQ(::chmod((h + "/" + dir).c_str(), mode), 0);
  // Ownership is changed only when running as root; otherwise both trees belong to the same user
  // and the uid:gid columns match anyway.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((h + "/team/shared").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::lchown((h + "/to-shared").c_str(), 4321, 8765), 0);
  }
  // Each path gets a time one day after the previous one, starting at 1'500'086'400; children come
  // before their parents.
  for (const char* path : {"team/shared/notes", "team/self", "team/shared", "team", "to-shared",
                           "empty/deeper", "empty", "locked/inside", "locked"})
    set_mtime(h + "/" + path, when += 86'400);

  Packed full = f.pack("L1", std::nullopt);
  TempDir target, target_state;
  auto answer = f.lay(target.path(), target_state.path(), {full});
  ASSERT_TRUE(answer) << answer.error().render();
  // Since adding entries to a directory changes its modification time, this only holds if the lay
  // sets directory times after filling them.
  EXPECT_EQ(metadata(target.path()), metadata(h));
}

}  // namespace
}  // namespace radu::sync
