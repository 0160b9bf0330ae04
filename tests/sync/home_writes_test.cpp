// The one unit that changes the home: no operation goes through a link
// that leads out of the home, whether the link is on disk before the
// operation reaches its place or is swapped in after it did.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"
#include "sync/home_writes.hpp"

namespace radu::sync {
namespace {

namespace fs = std::filesystem;
using test_support::outcome;
using test_support::read_file;
using test_support::snapshot_tree;
using test_support::TempDir;
using test_support::write_file;

// Stamp shared by the writer cases: owner 1234 and group 5678 (the test at 222 reads these as uid
// and gid), mode 0750 and a time of 1,000,000 seconds, so restoring with it changes what it
// touches in a way that can be seen.
const Stamp kStamp{1234, 5678, 0750, {1'000'000, 0}};

// Describes what sits at a path without following a final link, because lstat reports the link
// itself. A link reports its target and a regular file reports its contents. For example, a file
// holding "new" gives "file new", and an empty file gives "file " with the trailing space.
std::string kind_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISREG(st.st_mode)) return "file " + read_file(path);
  return "other";
}

// A home and a directory outside it ("dir" in `outer`, holding a file and
// a directory), with two links from the home out: "out" to the directory,
// "file-out" to its file. "inner" is a directory of the home.
struct LinksOut {
  // Two separate temporary directories: the home lives in parent, so listing parent's names shows
  // any change made beside the home (such as through ".."), while outer holds everything the home
  // must never reach.
  TempDir outer, parent;
  std::string dir = outer / "dir";
  std::string home = parent / "home";
  UniqueFd home_fd;
  // The second argument depends on whether the test runs as root, so the writer's cases may take a
  // different path under root than for an ordinary user.
  MemberWriter writer{home, ::geteuid() == 0, 022};

  // The links are made only after their targets exist. home_fd is opened last, as an O_PATH
  // descriptor, so the descriptor-based operations have a directory to resolve names against.
  LinksOut() {
    write_file(dir + "/victim", "must stay", {.make_parents = true});
    fs::create_directory(dir + "/sub");
    fs::create_directories(home + "/inner");
    fs::create_directory_symlink(dir, home + "/out");
    fs::create_symlink(dir + "/victim", home + "/file-out");
    home_fd.reset(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // Throws instead of returning an error, so a case whose own setup fails to reach the home stops
  // loudly rather than handing a bad DirBeneath to the operation under test.
  DirBeneath reached(std::vector<std::string> parts) {
    auto walked = walk_beneath(home, std::move(parts));
    if (!walked) throw std::runtime_error(walked.error().render());
    return std::move(*walked);
  }
};

// Each case gets a fresh LinksOut, so one case's changes cannot hide or cause another's. Every
// case checks the returned outcome text, and also checks that neither outer nor the home's parent
// changed.
TEST(HomeWrites, NoOperationGoesThroughALinkThatLeadsOut) {
  const std::string leaves = kLeavesHome;
  // The rendered text of EINVAL, which the descriptor-based calls return when a name passed to
  // them crosses a link out.
  const std::string invalid = "Invalid argument (os error 22)";
  struct Case {
    std::string name;
    std::function<std::string(LinksOut&)> act;
    std::string outcome;
    // What the home holds afterwards at a path, when the case says
    // ("<dir>" stands for the directory outside).
    std::string path = {};
    std::string kind = {};
  };
  // Cases without a path only check the outcome and that nothing outside changed. Cases with a
  // path also check what the home holds there, which shows whether an "ok" touched the link itself
  // and not its target.
  const std::vector<Case> cases = {
      {"remove a file beneath the link",
       [](LinksOut& h) { return outcome(remove_path_beneath(h.home, h.home + "/out/victim")); },
       leaves},
      {"remove a directory beneath the link",
       [](LinksOut& h) { return outcome(remove_path_beneath(h.home, h.home + "/out/sub")); },
       leaves},
      {"remove the link itself",
       [](LinksOut& h) { return outcome(remove_path_beneath(h.home, h.home + "/out")); }, "ok",
       "out", "missing"},
      {"remove the link taken for a directory",
       [](LinksOut& h) { return outcome(remove_entry(h.home_fd.get(), "out", true)); },
       "Not a directory (os error 20)", "out", "link to <dir>"},
      {"remove the home's parent as \"..\"",
       [](LinksOut& h) { return outcome(remove_entry(h.home_fd.get(), "..", true)); }, invalid,
       "inner", "directory"},
      {"remove the link as an empty directory",
       [](LinksOut& h) { return outcome(remove_empty_directory(h.home_fd.get(), "out")); },
       "Not a directory (os error 20)"},
      {"make a directory whose parent is the link",
       [](LinksOut& h) {
         // Built by hand from {"out"} instead of through reached, so no walk has checked "out"
         // beforehand. make_member_directory must itself notice that its parent leads out.
         return outcome(make_member_directory(h.home, DirBeneath{{}, {"out"}}, "new"));
       },
       leaves},
      {"make a directory over the link",
       [](LinksOut& h) { return outcome(make_member_directory(h.home, h.reached({}), "out")); },
       leaves},
      {"lay a symbolic link beneath the link",
       [](LinksOut& h) { return outcome(h.writer.symlink({"out"}, "l", "x", kStamp)); }, leaves},
      {"lay a symbolic link over the file link",
       [](LinksOut& h) { return outcome(h.writer.symlink({}, "file-out", "elsewhere", kStamp)); },
       "ok", "file-out", "link to elsewhere"},
      {"lay a FIFO beneath the link",
       [](LinksOut& h) { return outcome(h.writer.fifo({"out"}, "p", kStamp)); }, leaves},
      {"lay a FIFO over the file link",
       [](LinksOut& h) { return outcome(h.writer.fifo({}, "file-out", kStamp)); }, "ok", "file-out",
       "fifo"},
      {"hard-link to a file beneath the link",
       [](LinksOut& h) { return outcome(h.writer.hard_link({}, "h", "out/victim")); }, leaves},
      {"hard-link beneath the link",
       [](LinksOut& h) { return outcome(h.writer.hard_link({"out"}, "h", "inner")); }, leaves},
      {"hard-link to the file link: the link itself is linked",
       [](LinksOut& h) { return outcome(h.writer.hard_link({}, "h", "file-out")); }, "ok", "h",
       "link to <dir>/victim"},
      {"restore a directory beneath the link",
       [](LinksOut& h) {
         // "sub" really exists in the directory outside, so a restore that followed "out" would
         // change its owner, mode and times and show up in the outer snapshot.
         return outcome(h.writer.restore_directory({"out", "sub"}, kStamp));
       },
       leaves},
      {"restore the link as a directory",
       [](LinksOut& h) { return outcome(h.writer.restore_directory({"out"}, kStamp)); },
       "Not a directory (os error 20)"},
      {"create a file over the file link",
       [](LinksOut& h) { return outcome(create_new_file(h.home_fd.get(), "file-out")); },
       "File exists (os error 17)"},
      {"create a file beneath the link",
       [](LinksOut& h) { return outcome(create_new_file(h.home_fd.get(), "out/new")); }, invalid},
      {"rename over the file link",
       [](LinksOut& h) {
         // tmp is made inside the home, so only the destination can lead anywhere. The case at 147
         // expects tmp to remain with "new", because the rename is refused.
         write_file(h.home + "/tmp", "new");
         return outcome(rename_into_place(h.home_fd.get(), "tmp", "file-out"));
       },
       "ok", "file-out", "file new"},
      {"rename beneath the link",
       [](LinksOut& h) {
         write_file(h.home + "/tmp", "new");
         return outcome(rename_into_place(h.home_fd.get(), "tmp", "out/victim"));
       },
       invalid, "tmp", "file new"},
      {"unlink the file link",
       [](LinksOut& h) { return outcome(unlink_entry(h.home_fd.get(), "file-out")); }, "ok",
       "file-out", "missing"},
      {"unlink beneath the link",
       [](LinksOut& h) { return outcome(unlink_entry(h.home_fd.get(), "out/victim")); }, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksOut h;
    // Both snapshots are taken after setup and before the act, so the comparisons afterwards catch
    // only what the operation did.
    const auto before = snapshot_tree(h.outer.path());
    const auto parent_before = h.parent.names();
    EXPECT_EQ(c.act(h), c.outcome);
    EXPECT_EQ(snapshot_tree(h.outer.path()), before);
    EXPECT_EQ(h.parent.names(), parent_before);
    if (c.path.empty()) continue;
    std::string kind = c.kind;
    // Swaps the five-character "<dir>" placeholder for this run's temporary path. For example,
    // "link to <dir>/victim" becomes "link to " + h.dir + "/victim".
    if (const auto at = kind.find("<dir>"); at != std::string::npos) kind.replace(at, 5, h.dir);
    EXPECT_EQ(kind_of(h.home + "/" + c.path), kind);
  }
}

// A directory "u" of the home, reached, then swapped by the home's user for
// a link out before the operation acts in it.
struct SwappedAfterReach {
  // Declared first, so the home and its links exist before the constructor body adds "u".
  LinksOut h;
  DirBeneath u;
  SwappedAfterReach() {
    fs::create_directories(h.home + "/u/d");
    write_file(h.home + "/u/f", "file");
    // Reached while "u" is still a real directory, so u keeps a handle on that directory through
    // the rename below.
    u = h.reached({"u"});
    // The writer reaches "u" too, for the step after this one.
    EXPECT_EQ(outcome(h.writer.restore_directory({"u", "d"}, kStamp)), "ok");
    // The real directory moves to "u-was", and "u" becomes a link to the outside directory.
    // Path-based work now leads out, but the handle in u still refers to "u-was".
    fs::rename(h.home + "/u", h.home + "/u-was");
    fs::create_directory_symlink(h.dir, h.home + "/u");
  }
};

// Every case must succeed: the operation is expected to act in the directory it reached, now named
// "u-was", and not through the link now standing at "u".
TEST(HomeWrites, ALinkSwappedInBetweenReachAndActChangesNothingOutside) {
  struct Case {
    std::string name;
    std::function<std::string(SwappedAfterReach&)> act;
    // What the directory that was reached holds afterwards at a name.
    std::string name_in_u;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"create a file",
       [](SwappedAfterReach& s) { return outcome(create_new_file(s.u.dir.get(), "new")); }, "new",
       "file "},
      {"rename into place",
       [](SwappedAfterReach& s) { return outcome(rename_into_place(s.u.dir.get(), "f", "g")); },
       "g", "file file"},
      {"unlink", [](SwappedAfterReach& s) { return outcome(unlink_entry(s.u.dir.get(), "f")); },
       "f", "missing"},
      {"remove an empty directory",
       [](SwappedAfterReach& s) { return outcome(remove_empty_directory(s.u.dir.get(), "d")); },
       "d", "missing"},
      {"remove a directory and its contents",
       [](SwappedAfterReach& s) { return outcome(remove_entry(s.u.dir.get(), "d", true)); }, "d",
       "missing"},
      {"make a member directory",
       [](SwappedAfterReach& s) { return outcome(make_member_directory(s.h.home, s.u, "made")); },
       "made", "directory"},
      {"lay a symbolic link",
       [](SwappedAfterReach& s) { return outcome(s.h.writer.symlink({"u"}, "l", "t", kStamp)); },
       "l", "link to t"},
      {"lay a FIFO",
       [](SwappedAfterReach& s) { return outcome(s.h.writer.fifo({"u"}, "p", kStamp)); }, "p",
       "fifo"},
      {"lay a hard link",
       [](SwappedAfterReach& s) { return outcome(s.h.writer.hard_link({"u"}, "h", "u-was/f")); },
       "h", "file file"},
      {"give a directory its owner, mode and times",
       [](SwappedAfterReach& s) {
         // Same owner as kStamp, but a different mode and time, so the checks below can tell this
         // restore apart from the one done at setup with kStamp.
         const Stamp stamp{kStamp.uid, kStamp.gid, 0701, {2'000'000, 0}};
         Status restored = s.h.writer.restore_directory({"u", "d"}, stamp);
         // Reads "u-was/d" directly, because that is where the reached directory's child now
         // lives. Mode and time are checked only on success, so a failure still reports its own
         // error through outcome.
         struct stat st {};
         ::lstat((s.h.home + "/u-was/d").c_str(), &st);
         if (restored && (st.st_mode & 07777) != 0701) return std::string("mode not set");
         if (restored && st.st_mtim.tv_sec != 2'000'000) return std::string("time not set");
         return outcome(restored);
       },
       "d", "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwappedAfterReach s;
    const auto before = snapshot_tree(s.h.outer.path());
    // By its path, the place now leads out.
    ASSERT_EQ(outcome(remove_path_beneath(s.h.home, s.h.home + "/u/f")), kLeavesHome);
    EXPECT_EQ(c.act(s), "ok");
    EXPECT_EQ(snapshot_tree(s.h.outer.path()), before);
    // "file " is an empty new file. "missing" means the entry was removed from the reached
    // directory and not from the directory outside.
    EXPECT_EQ(kind_of(s.h.home + "/u-was/" + c.name_in_u), c.kind);
  }
}

}  // namespace
}  // namespace radu::sync
