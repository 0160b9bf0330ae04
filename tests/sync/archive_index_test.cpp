// The home walk under exclusion rules, the archive index file and the
// comparison of a walk with the stored index.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"
#include "sync/archive_index.hpp"

namespace radu::sync {
namespace {

namespace fs = std::filesystem;
using test_support::make_beneath;
using test_support::PathKind;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.path + (e.dir ? "/" : ""));
  return out;
}

std::vector<std::string> walk_paths(const std::string& home, const ExcludeRules& rules = {}) {
  auto walked = walk_home_now(home, rules);
  EXPECT_TRUE(walked) << test_support::outcome(walked);
  return walked ? paths_of(*walked) : std::vector<std::string>{"<failed>"};
}

const std::string kTag = std::string(kCacheTagSignature) + "\n# a cache\n";

// Each entry as "path", "dir/" or either followed by " unreadable".
std::vector<std::string> described(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries)
    out.push_back(e.path + (e.dir ? "/" : "") + (e.unreadable ? " unreadable" : ""));
  return out;
}

// What a walk should list, in described() form and walk order.
struct Expected {
  std::string path;
  bool dir = false;
  bool unreadable = false;
};
std::vector<std::string> in_walk_order(std::vector<Expected> expected) {
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Expected& a, const Expected& b) { return a.path < b.path; });
  std::vector<std::string> out;
  for (const Expected& e : expected)
    out.push_back(e.path + (e.dir ? "/" : "") + (e.unreadable ? " unreadable" : ""));
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + ";";
  return out;
}

// Runs `body` in a forked child, which may give up privileges or
// descriptors without touching the test's process, and answers the text it
// returned. The child must end normally.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return "<no pipe>";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) _exit(3);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string text = pid > 0 ? test_support::read_to_end(fds[0]) : "<no child>";
  ::close(fds[0]);
  int status = 0;
  EXPECT_GT(pid, 0);
  if (pid > 0) {
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return text;
}

// Lowers this process's descriptor limit so that exactly `spare` more
// descriptors can be opened.
bool leave_descriptors(int spare) {
  int end = 0;
  for (int free = 0; free < spare; ++end)
    if (::fcntl(end, F_GETFD) == -1 && errno == EBADF) ++free;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(end);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(WalkHome, EmptyHomeHasNoEntries) {
  TempDir home;
  EXPECT_EQ(walk_paths(home.path()), std::vector<std::string>{});
}

TEST(WalkHome, SortsByPathBytesAndKeepsOnlyFilesLinksAndDirectories) {
  TempDir home;
  write_file(home / "a/b", "12345", {.make_parents = true});
  write_file(home / "a-b", "x", {.make_parents = true});
  ASSERT_EQ(::symlink("a", (home / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
  fs::create_directory(home / "empty");

  auto walked = walk_home_now(home.path(), {});
  ASSERT_TRUE(walked) << test_support::outcome(walked);
  EXPECT_EQ(paths_of(*walked), (std::vector<std::string>{"a/", "a-b", "a/b", "empty/", "link"}));

  struct stat st {};
  ASSERT_EQ(::lstat((home / "a/b").c_str(), &st), 0);
  const Entry& file = (*walked)[2];
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.mtime, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(file.ctime, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
  EXPECT_EQ((*walked)[0].size, 0u);
  // The link to a directory is the link itself: its size is its target's length.
  EXPECT_FALSE((*walked)[4].dir);
  EXPECT_EQ((*walked)[4].size, 1u);
}

TEST(WalkHome, ExclusionRules) {
  TempDir home;
  write_file(home / "tagged/CACHEDIR.TAG", kTag, {.make_parents = true});
  write_file(home / "tagged/junk", "j", {.make_parents = true});
  write_file(home / "short/CACHEDIR.TAG", std::string(kCacheTagSignature.substr(0, 42)),
             {.make_parents = true});
  write_file(home / "short/kept", "k", {.make_parents = true});
  write_file(home / "x/a/cache/CACHEDIR.TAG", "not a signature", {.make_parents = true});
  write_file(home / "x/a/cache/inside", "i", {.make_parents = true});
  write_file(home / "xa/cache/inside", "i", {.make_parents = true});
  write_file(home / "node_modules/m", "m", {.make_parents = true});
  write_file(home / "src/node_modules", "a file named like an excluded directory",
             {.make_parents = true});
  write_file(home / "skipme/deep/f", "f", {.make_parents = true});
  ASSERT_EQ(::mkdir((home / "fifotag").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((home / "fifotag/CACHEDIR.TAG").c_str(), 0600), 0);

  struct Case {
    const char* name;
    ExcludeRules rules;
    std::vector<std::string> expected;
  };
  ExcludeRules tags;
  tags.cache_tags = true;
  ExcludeRules names_and_paths;
  names_and_paths.names = {"node_modules"};
  names_and_paths.paths = {ComponentPath(home.path() + "//skipme/")};
  ExcludeRules suffixes;
  suffixes.suffixes = {"a/cache"};

  const std::vector<std::string> everything = {"fifotag/",
                                               "node_modules/",
                                               "node_modules/m",
                                               "short/",
                                               "short/CACHEDIR.TAG",
                                               "short/kept",
                                               "skipme/",
                                               "skipme/deep/",
                                               "skipme/deep/f",
                                               "src/",
                                               "src/node_modules",
                                               "tagged/",
                                               "tagged/CACHEDIR.TAG",
                                               "tagged/junk",
                                               "x/",
                                               "x/a/",
                                               "x/a/cache/",
                                               "x/a/cache/CACHEDIR.TAG",
                                               "x/a/cache/inside",
                                               "xa/",
                                               "xa/cache/",
                                               "xa/cache/inside"};
  const std::vector<Case> cases = {
      {"no rules", {}, everything},
      {"cache tags: a valid tag hides the rest, 42 bytes and a FIFO do not tag",
       tags,
       {"fifotag/",
        "node_modules/",
        "node_modules/m",
        "short/",
        "short/CACHEDIR.TAG",
        "short/kept",
        "skipme/",
        "skipme/deep/",
        "skipme/deep/f",
        "src/",
        "src/node_modules",
        "tagged/",
        "tagged/CACHEDIR.TAG",
        "x/",
        "x/a/",
        "x/a/cache/",
        "x/a/cache/CACHEDIR.TAG",
        "x/a/cache/inside",
        "xa/",
        "xa/cache/",
        "xa/cache/inside"}},
      {"names and paths leave no entry; a file with an excluded name stays",
       names_and_paths,
       {"fifotag/", "short/", "short/CACHEDIR.TAG", "short/kept", "src/", "src/node_modules",
        "tagged/", "tagged/CACHEDIR.TAG", "tagged/junk", "x/", "x/a/", "x/a/cache/",
        "x/a/cache/CACHEDIR.TAG", "x/a/cache/inside", "xa/", "xa/cache/", "xa/cache/inside"}},
      {"a suffix tags x/a/cache but not xa/cache",
       suffixes,
       {"fifotag/",
        "node_modules/",
        "node_modules/m",
        "short/",
        "short/CACHEDIR.TAG",
        "short/kept",
        "skipme/",
        "skipme/deep/",
        "skipme/deep/f",
        "src/",
        "src/node_modules",
        "tagged/",
        "tagged/CACHEDIR.TAG",
        "tagged/junk",
        "x/",
        "x/a/",
        "x/a/cache/",
        "x/a/cache/CACHEDIR.TAG",
        "xa/",
        "xa/cache/",
        "xa/cache/inside"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_paths(home.path(), c.rules), c.expected);
  }
}

TEST(WalkHome, AHomeThatCannotBeListedFails) {
  TempDir dir;
  const std::string home = dir / "missing";
  auto walked = walk_home_now(home, {});
  EXPECT_EQ(test_support::outcome(walked),
            "cannot read " + home + ": No such file or directory (os error 2)");
}

TEST(WalkHome, KeepsTheRawBytesOfANameThatIsNotUtf8) {
  TempDir home;
  const std::string raw = "caf\xe9";
  write_file(home / raw, "x", {.make_parents = true});
  auto walked = walk_home_now(home.path(), {});
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->size(), 1u);
  EXPECT_EQ((*walked)[0].path, "caf\xef\xbf\xbd");
  EXPECT_EQ((*walked)[0].raw_path, raw);
}

// What the walker may not open stays in the walk, marked unreadable: a
// regular file it cannot read, a directory it cannot list (whose contents
// are not walked), a tagged directory tar could not open and a tag file it
// could not read. Links are never opened. The walk runs in a child without
// root's privileges.
TEST(WalkHome, MarksWhatCannotBeOpenedUnreadable) {
  TempDir home;
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  write_file(home / "open", "o", {.make_parents = true});
  write_file(home / "closed", "c", {.make_parents = true});
  write_file(home / "locked/inner", "i", {.make_parents = true});
  write_file(home / "cache/" + std::string(kCacheTagName), kTag, {.make_parents = true});
  write_file(home / "tagged/" + std::string(kCacheTagName), kTag, {.make_parents = true});
  ASSERT_EQ(::symlink("closed", (home / "link").c_str()), 0);
  ASSERT_EQ(::chmod((home / "open").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((home / "closed").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((home / "locked").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((home / "cache").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((home / "tagged").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home / "tagged/CACHEDIR.TAG").c_str(), 0600), 0);
  ExcludeRules rules;
  rules.suffixes = {"cache", "tagged"};

  const std::string text = in_child([&]() -> std::string {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      return "cannot give up root";
    auto walked = walk_home_now(home.path(), rules);
    return walked ? joined(described(*walked)) : "failed";
  });
  EXPECT_EQ(text,
            "cache/ unreadable;closed unreadable;link;locked/ unreadable;open;tagged/;"
            "tagged/CACHEDIR.TAG unreadable;");
}

// A home far deeper than the directory descriptors the walk holds open, whose
// paths pass 4,095 bytes: a chain of 230 directories of 18 bytes each with a
// file in every one; every twentieth directory has a directory on either
// side of the chain (made before and after it, so that, whichever order the
// directory lists them in, the walk climbs back to one of them after the
// chain), and deep down, within tar's limit, a tagged cache and a link back
// up. Answers what was made, the cache's own contents left out.
std::vector<Expected> make_deep_home(const std::string& home) {
  std::vector<Expected> made;
  auto lay = [&](const std::string& rel, PathKind kind, std::string_view content = "x") {
    make_beneath(home, rel, kind, content);
    made.push_back(Expected{rel, kind == PathKind::Directory});
  };
  std::string dir;
  for (int level = 0; level < 230; ++level) {
    char name[32];
    std::snprintf(name, sizeof name, "level-%03d-of-chain", level);
    const std::string prefix = dir.empty() ? "" : dir + "/";
    if (level % 20 == 0) {
      lay(prefix + "side-a", PathKind::Directory);
      lay(prefix + "side-a/g", PathKind::File);
    }
    dir = prefix + name;
    lay(dir, PathKind::Directory);
    lay(dir + "/f", PathKind::File);
    if (level % 20 == 0) {
      lay(prefix + "side-z", PathKind::Directory);
      lay(prefix + "side-z/g", PathKind::File);
    }
    if (level == 200) {
      lay(dir + "/cache", PathKind::Directory);
      lay(dir + "/cache/CACHEDIR.TAG", PathKind::File, kTag);
      make_beneath(home, dir + "/cache/junk", PathKind::File, "left out");
    }
    if (level == 203) lay(dir + "/up", PathKind::Link, "../../..");
  }
  return made;
}

// The walk lists every path of the deep home that tar can take, and reports
// each topmost one it cannot (longer than 4,095 bytes; nothing beneath it
// is looked at), whatever descriptors it has to spare.
TEST(WalkHome, WalksATreeDeeperThanThePathLimitAndTheHeldDescriptors) {
  TempDir home;
  const std::vector<Expected> made = make_deep_home(home.path());
  ASSERT_EQ(made.size(), 230u * 2 + 12u * 4 + 3u);
  std::vector<Expected> listed;
  std::vector<std::string> left_out;
  for (const Expected& e : made) {
    if (e.path.size() <= kTarPathMax) listed.push_back(e);
    else if (e.path.rfind('/') <= kTarPathMax) left_out.push_back(e.path);
  }
  std::sort(left_out.begin(), left_out.end());
  const std::vector<std::string> expected = in_walk_order(listed);
  ASSERT_FALSE(left_out.empty());
  ASSERT_LT(listed.size(), made.size() - left_out.size());  // and more beneath them
  // The cache and the link lie within the limit.
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(),
                          [](const std::string& line) {
                            return line.ends_with("/cache/CACHEDIR.TAG") || line.ends_with("/up");
                          }),
            2);

  ExcludeRules rules;
  rules.cache_tags = true;
  std::vector<std::string> reported;
  const WalkTooLong report = [&](const std::string& raw) { reported.push_back(raw); };
  auto walked = walk_home_now(home.path(), rules, WalkEntering{}, report);
  ASSERT_TRUE(walked) << test_support::outcome(walked);
  EXPECT_EQ(described(*walked), expected);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, left_out);

  // With four descriptors to spare the walk holds almost nothing open and
  // opens the levels it climbs back to again; it still lists everything.
  const std::string starved = in_child([&]() -> std::string {
    if (!leave_descriptors(4)) return "cannot lower the descriptor limit";
    auto walked = walk_home_now(home.path(), rules);
    return walked ? joined(described(*walked)) : test_support::outcome(walked);
  });
  EXPECT_EQ(starved, joined(expected));
}

// Tar's limit, byte for byte: a file, a link and a directory whose relative
// paths are 4,095 bytes long are listed; at 4,096 bytes each is left out
// and reported, a directory without a look inside it. A directory the rules
// exclude is left out without a report, however long.
TEST(WalkHome, LeavesOutAndReportsPathsTooLongForTar) {
  TempDir home;
  // A relative path of `length` bytes beginning with `lead`: names of up to
  // 200 bytes.
  auto path_of_length = [](char lead, std::size_t length) {
    std::string path(1, lead);
    while (length - path.size() > 201) path += std::string(199, 'd') + "/d";
    return path + std::string(length - path.size(), 'e');
  };
  struct Made {
    char lead;
    std::size_t length;
    PathKind kind;
  };
  const std::vector<Made> made = {
      {'a', 4095, PathKind::File}, {'b', 4095, PathKind::Link}, {'c', 4095, PathKind::Directory},
      {'d', 4096, PathKind::File}, {'e', 4096, PathKind::Link}, {'f', 4096, PathKind::Directory},
  };
  std::vector<std::string> fits, too_long;
  for (const Made& m : made) {
    const std::string path = path_of_length(m.lead, m.length);
    ASSERT_EQ(path.size(), m.length);
    make_beneath(home.path(), path, m.kind, "x");
    (m.length <= kTarPathMax ? fits : too_long).push_back(path);
  }
  make_beneath(home.path(), too_long.back() + "/inside", PathKind::File, "x");
  const std::string excluded = path_of_length('g', 4100);
  make_beneath(home.path(), excluded, PathKind::Directory, "x");

  ExcludeRules rules;
  rules.names.insert(excluded.substr(excluded.rfind('/') + 1));
  std::vector<std::string> reported;
  const WalkTooLong report = [&](const std::string& raw) { reported.push_back(raw); };
  auto walked = walk_home_now(home.path(), rules, WalkEntering{}, report);
  ASSERT_TRUE(walked) << test_support::outcome(walked);
  std::set<std::string> listed;
  for (const Entry& e : *walked) {
    EXPECT_LE(e.path.size(), kTarPathMax) << e.path;
    listed.insert(e.path);
  }
  for (const std::string& path : fits) EXPECT_TRUE(listed.contains(path)) << path;
  for (const std::string& path : too_long) EXPECT_FALSE(listed.contains(path)) << path;
  EXPECT_FALSE(listed.contains(excluded));
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, too_long);
}

// Links among the home's directories are never followed: a link to a
// directory outside is listed as a link; a parent swapped for a link while
// the walk is inside it leaves the walk in the directory it opened; a
// directory swapped for a link before the walk enters it is not entered.
TEST(WalkHome, NeverFollowsALinkAmongTheDirectories) {
  struct Case {
    const char* name;
    std::string swap_when_entering;  // empty: nothing is swapped
    std::string swapped;             // put aside and replaced by a link to outside
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a link to a directory outside", "", "", {"a/", "a/b/", "a/b/inner", "out"}},
      {"a parent swapped for a link before its child is entered",
       "a/b",
       "a",
       {"a/", "a/b/", "a/b/inner", "out"}},
      {"a directory swapped for a link before it is entered",
       "a/b",
       "a/b",
       {"a/", "a/b/ unreadable", "out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    TempDir home;
    write_file(outside / "secret", "s", {.make_parents = true});
    write_file(outside / "b/secret", "s", {.make_parents = true});
    write_file(home / "a/b/inner", "i", {.make_parents = true});
    ASSERT_EQ(::symlink(outside.path().c_str(), (home / "out").c_str()), 0);

    bool swapped = false;
    const WalkEntering entering = [&](const std::string& raw) {
      if (raw != c.swap_when_entering) return;
      const std::string place = home / c.swapped;
      swapped = ::rename(place.c_str(), (place + "-aside").c_str()) == 0 &&
                ::symlink(outside.path().c_str(), place.c_str()) == 0;
    };
    auto walked = walk_home_now(home.path(), {}, entering);
    ASSERT_TRUE(walked) << test_support::outcome(walked);
    EXPECT_EQ(swapped, !c.swap_when_entering.empty());
    EXPECT_EQ(described(*walked), c.expected);
  }
}

// Directories the walk closed (it holds only so many open) and opens again
// when it climbs back are opened name by name without following a link:
// once one of them is swapped for a link, what they still had to enter is
// marked unreadable, never read through the link. Two chains of 150 levels,
// more than the walk holds, hang from "c/x"; when the walk reaches the
// bottom of the one it entered first, "c" becomes a link to a directory
// holding "x" with both chains' names and a secret in each.
TEST(WalkHome, OpensClosedDirectoriesAgainWithoutFollowingALink) {
  TempDir outside;
  TempDir home;
  write_file(outside / "x/p/secret", "s", {.make_parents = true});
  write_file(outside / "x/q/secret", "s", {.make_parents = true});
  std::string deep;
  for (int level = 0; level < 150; ++level) deep += "/d";
  make_beneath(home.path(), "c/x/p" + deep + "/f", PathKind::File, "f");
  make_beneath(home.path(), "c/x/q" + deep + "/f", PathKind::File, "f");

  std::string first;  // "c/x/p" or "c/x/q", whichever the walk enters first
  bool swapped = false;
  const WalkEntering entering = [&](const std::string& raw) {
    if (first.empty() && (raw == "c/x/p" || raw == "c/x/q")) first = raw;
    if (swapped || first.empty() || raw != first + deep) return;
    swapped = ::rename((home / "c").c_str(), (home / "c-aside").c_str()) == 0 &&
              ::symlink(outside.path().c_str(), (home / "c").c_str()) == 0;
  };
  auto walked = walk_home_now(home.path(), {}, entering);
  ASSERT_TRUE(walked) << test_support::outcome(walked);
  ASSERT_TRUE(swapped);

  const std::string second = first == "c/x/p" ? "c/x/q" : "c/x/p";
  std::vector<Expected> expected{{"c", true}, {"c/x", true}, {second, true, true}};
  std::string dir = first;
  expected.push_back({dir, true});
  for (int level = 0; level < 150; ++level) {
    dir += "/d";
    expected.push_back({dir, true});
  }
  expected.push_back({dir + "/f", false});
  EXPECT_EQ(described(*walked), in_walk_order(std::move(expected)));
}

// ---- index.json -----------------------------------------------------------------

Index sample_index() {
  return Index{"layer-1",
               {Entry{"a", true, 0, 1, 2, "a"},
                Entry{"a/\"q\"\n", false, 7, -3, 1'700'000'000'123'456'789, "a/\"q\"\n"}}};
}

TEST(ArchiveIndex, WritesTheCompactFormatAndReadsItBack) {
  TempDir dir;
  const std::string state = dir / "state/nested";
  ASSERT_TRUE(write_index(state, sample_index()));
  auto bytes = files::read_all(state + "/index.json");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      "{\"layer\":\"layer-1\",\"entries\":[{\"path\":\"a\",\"dir\":true,\"size\":0,\"mtime\":1,"
      "\"ctime\":2},{\"path\":\"a/\\\"q\\\"\\n\",\"dir\":false,\"size\":7,\"mtime\":-3,"
      "\"ctime\":1700000000123456789}]}");
  EXPECT_EQ(read_index(state), sample_index());

  // The unreadable mark is the walk's, not the file's: the same bytes, and
  // entries read back are readable.
  Index marked = sample_index();
  for (Entry& e : marked.entries) e.unreadable = true;
  EXPECT_EQ(encode_index(marked), *bytes);
  EXPECT_EQ(read_index(state), sample_index());

  ASSERT_TRUE(write_index(state, Index{"empty", {}}));
  EXPECT_EQ(files::read_all(state + "/index.json").value_or(""),
            "{\"layer\":\"empty\",\"entries\":[]}");
}

TEST(ArchiveIndex, AnythingButTheIndexShapeReadsAsNoIndex) {
  struct Case {
    const char* text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {R"({"layer":"L","entries":[{"path":"a","dir":false,"size":1,"mtime":2,"ctime":3,"x":1}],"more":1})",
       true},
      {R"({"layer":"L","entries":[{"path":"a","dir":false,"size":1,"mtime":2}]})", false},
      {R"({"layer":"L","entries":[{"path":"a","dir":false,"size":-1,"mtime":2,"ctime":3}]})",
       false},
      {R"({"layer":"L","entries":[{"path":"a","dir":false,"size":1,"mtime":2.5,"ctime":3}]})",
       false},
      {R"({"entries":[]})", false},
      {R"(["L",[]])", false},
      {"{\"layer\":\"L\",\"entries\":[]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    write_file(dir / "index.json", c.text, {.make_parents = true});
    EXPECT_EQ(read_index(dir.path()).has_value(), c.readable);
  }
  TempDir empty;
  EXPECT_FALSE(read_index(empty.path()));
  ASSERT_EQ(::mkfifo((empty / "index.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_index(empty.path()));
}

TEST(ArchiveIndex, WriteFailuresAndALeftoverTemporary) {
  TempDir dir;
  // A longer leftover from a failed write is truncated, not refused.
  write_file(dir / "state/index.json.tmp", std::string(4096, 'z'), {.make_parents = true});
  ASSERT_TRUE(write_index(dir / "state", Index{"L", {}}));
  EXPECT_EQ(read_index(dir / "state"), (Index{"L", {}}));
  EXPECT_FALSE(files::exists(dir / "state/index.json.tmp"));

  write_file(dir / "plainfile", "x", {.make_parents = true});
  EXPECT_EQ(test_support::outcome(write_index(dir / "plainfile/state", Index{"L", {}})),
            "cannot create " + (dir / "plainfile/state") + ": Not a directory (os error 20)");

  write_file(dir / "target", "untouched", {.make_parents = true});
  fs::create_directory(dir / "linked");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "linked/index.json.tmp").c_str()), 0);
  EXPECT_EQ(test_support::outcome(write_index(dir / "linked", Index{"L", {}})),
            "cannot write the archive index: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(files::read_all(dir / "target").value_or(""), "untouched");

  write_file(dir / "busy/index.json/occupied", "x", {.make_parents = true});
  EXPECT_EQ(test_support::outcome(write_index(dir / "busy", Index{"L", {}})),
            "cannot replace the archive index: Is a directory (os error 21)");
  EXPECT_TRUE(files::exists(dir / "busy/index.json.tmp"));
}

// ---- diff -------------------------------------------------------------------------

Entry file(std::string path, std::int64_t mtime = 1) {
  return Entry{path, false, 1, mtime, 1, path};
}
Entry dir(std::string path) { return Entry{path, true, 0, 1, 1, path}; }
Entry unreadable(Entry e) {
  e.unreadable = true;
  return e;
}

TEST(DiffAgainstIndex, Cases) {
  struct Case {
    const char* name;
    std::vector<Entry> stored, walked;
    std::vector<std::string> changed, deleted;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {dir("a"), file("a/b")}, {dir("a"), file("a/b")}, {}, {}},
      {"touched, new and vanished",
       {file("keep"), file("touch"), file("gone")},
       {file("keep"), file("new"), file("touch", 2)},
       {"new", "touch"},
       {"gone"}},
      {"a file became a directory", {file("x")}, {dir("x")}, {"x"}, {}},
      {"the contents of a deleted directory are not listed",
       {dir("a"), dir("a/b"), file("a/b/c"), file("b")},
       {},
       {},
       {"a", "b"}},
      {"a sibling sorting between a directory and its contents keeps them",
       {dir("a"), file("a-b"), file("a/b")},
       {},
       {},
       {"a", "a-b", "a/b"}},
      {"the later of a repeated stored path counts",
       {file("x", 5), file("x", 1)},
       {file("x")},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexDiff diff = diff_against_index(c.stored, c.walked);
    std::vector<std::string> changed;
    for (const Entry& e : diff.changed) changed.push_back(e.path);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(diff.deleted, c.deleted);
  }
}

// The walk as a new round sees it after a chmod: a new ctime.
Entry rechanged(Entry e) {
  e.ctime += 1;
  return e;
}

TEST(ChooseLayer, UnreadablePathsAreNeitherCarriedNorDeleted) {
  const std::optional<std::string> no_base;
  const std::optional<std::string> base = "L1";
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::optional<Index> stored;
    std::vector<Entry> walked;
    bool increment;
    std::vector<std::string> selection, deleted;
    std::vector<Entry> recorded;
  };
  const std::vector<Case> cases = {
      {"increment: an unreadable file keeps its stored entry",
       base,
       Index{"L1", {file("a"), file("b", 5), file("c")}},
       {file("a"), unreadable(rechanged(file("b", 6))), file("c", 2)},
       true,
       {"c"},
       {},
       {file("a"), file("b", 5), file("c", 2)}},
      {"increment: an unreadable file without a stored entry is left out",
       base,
       Index{"L1", {file("a")}},
       {file("a"), unreadable(file("new"))},
       true,
       {},
       {},
       {file("a")}},
      {"increment: an unreadable directory keeps what is stored beneath it",
       base,
       Index{"L1",
             {file("c"), dir("d"), file("d-e"), dir("d/sub"), file("d/sub/y"), file("d/x"),
              file("dz"), file("e")}},
       {file("c"), unreadable(rechanged(dir("d"))), file("d-e"), file("e")},
       true,
       {},
       {"dz"},
       {file("c"), dir("d"), file("d-e"), dir("d/sub"), file("d/sub/y"), file("d/x"), file("e")}},
      {"increment: a sibling whose name extends an unreadable one is still deleted",
       base,
       Index{"L1", {file("a"), file("ab"), file("a/x")}},
       {unreadable(file("a"))},
       true,
       {},
       {"ab"},
       {file("a"), file("a/x")}},
      {"increment: the later of a repeated stored path is kept",
       base,
       Index{"L1", {file("a", 1), file("a", 3)}},
       {unreadable(file("a", 4))},
       true,
       {},
       {},
       {file("a", 3)}},
      {"full layer: an unreadable path is left out though it is stored",
       no_base,
       Index{"L1", {file("a"), file("b")}},
       {file("a"), unreadable(file("b")), unreadable(dir("d"))},
       false,
       {"a"},
       {},
       {file("a")}},
      {"full layer: a base that the index does not name",
       std::optional<std::string>("L0"),
       Index{"L1", {file("a")}},
       {unreadable(file("a")), file("b")},
       false,
       {"b"},
       {},
       {file("b")}},
      {"full layer: no index", base, std::nullopt, {unreadable(file("a"))}, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerChoice choice = choose_layer(c.base, c.stored, c.walked);
    EXPECT_EQ(choice.increment, c.increment);
    std::vector<std::string> selection;
    for (const Entry& e : choice.selection) selection.push_back(e.path);
    EXPECT_EQ(selection, c.selection);
    EXPECT_EQ(choice.deleted, c.deleted);
    EXPECT_EQ(choice.recorded, c.recorded);
  }
}

// A path left out of the index while it was unreadable is carried by the
// first increment that can read it, even when its status is what it was
// while unreadable; one whose stored entry was kept is compared with that.
TEST(ChooseLayer, ARecoveredPathIsComparedWithWhatTheLayersHold) {
  const std::optional<std::string> base = "L1";
  Index stored{"L1", {file("held", 5)}};
  LayerChoice unread =
      choose_layer(base, stored, {unreadable(file("held", 6)), unreadable(file("new"))});
  ASSERT_EQ(unread.recorded, (std::vector<Entry>{file("held", 5)}));

  const Index after{"L2", unread.recorded};
  LayerChoice same = choose_layer("L2", after, {file("held", 5), file("new")});
  ASSERT_EQ(same.selection, (std::vector<Entry>{file("new")}));
  LayerChoice changed = choose_layer("L2", after, {file("held", 6), file("new")});
  EXPECT_EQ(changed.selection, (std::vector<Entry>{file("held", 6), file("new")}));
  EXPECT_EQ(changed.recorded, changed.selection);
}

}  // namespace
}  // namespace radu::sync
