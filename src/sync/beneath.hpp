// Paths of the home resolved beneath the home, whatever links exist on disk
// however they came to be. A resolution walks one component at a time from
// a descriptor of the home, never letting the kernel follow a link: a link
// is read and its target walked in its place (from the home again when it
// is absolute and names a place inside the home), so a walk that would
// leave the home is noticed before anything is opened there. Every change
// the rounds make to the home reaches its place through it
// (sync/home_writes.hpp), and the tar stream check looks ahead of tar
// with it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace radu::sync {

// The failure text of a path whose parent directories resolve outside the home.
inline constexpr const char* kLeavesHome = "parent directory leads outside the home";

// The components of a path, without empty ones and ".", keeping "..".
std::vector<std::string> path_components(std::string_view path);

// What a tar stream will have laid at a path of the home by the time a
// later member of the same stream is extracted, keyed by the path relative
// to the home with every link among its parents resolved (components
// joined by "/"). Lets a check run ahead of tar, which has not yet
// extracted what came before. Directories are not listed: the check makes
// them as their members arrive.
struct Laid {
  enum class Kind { Link, Other };  // Other: anything that is no directory
  Kind kind = Kind::Other;
  std::string target;  // a link's target
};
using LaidPaths = std::unordered_map<std::string, Laid>;

// A directory made by a walk (with MissingDirs::Make): where, and its name.
struct MadeDir {
  UniqueFd parent;
  std::string name;
};

enum class MissingDirs {
  Fail,    // a missing directory is the error "No such file or directory"
  Make,    // made with mode 0777 before the umask, and recorded
  Assume,  // taken as a directory that will be made: nothing is looked up beneath it
};

struct WalkOptions {
  MissingDirs missing = MissingDirs::Fail;
  std::vector<MadeDir>* made = nullptr;  // with Make
  const LaidPaths* laid = nullptr;       // consulted before the disk
};

// A directory reached beneath the home.
struct DirBeneath {
  UniqueFd dir;                        // O_PATH; empty when assumed (not on disk yet)
  std::vector<std::string> canonical;  // its path relative to the home, no links in it
};

// Walks the directories `relative` (relative to `home`; ".." allowed)
// beneath the home. Errors: kLeavesHome when a link or ".." leads outside
// the home; the operating system's error otherwise (ENOTDIR for something
// in the way that is no directory, EEXIST when making one finds it,
// ELOOP after 40 links). Blocks.
Result<DirBeneath> walk_beneath(const std::string& home, std::vector<std::string> relative,
                                const WalkOptions& options = {});

// The path relative to the home that a link found in `dir` (relative to the
// home, no links) with `target` names: `dir` followed by the target's
// components, or for an absolute target the part after the home (as given,
// or with its links resolved). Error: kLeavesHome for an absolute target
// outside the home. The answer may hold ".." components.
Result<std::vector<std::string>> link_beneath(const std::string& home,
                                              const std::vector<std::string>& dir,
                                              std::string_view target);

// `path` (absolute, in `home`) relative to the home, or kLeavesHome when it
// is not in the home or is the home itself.
Result<std::vector<std::string>> relative_to_home(const std::string& home, std::string_view path);

// The parent directory of `path` (absolute, inside `home`) opened beneath
// the home, and the path's final name, which is not looked at. With
// `made`, missing parents are made and recorded there. Blocks.
struct ParentBeneath {
  UniqueFd dir;
  std::string name;
};
Result<ParentBeneath> open_parent_beneath(const std::string& home, const std::string& path,
                                          std::vector<MadeDir>* made = nullptr);

// The same with a final link followed while it resolves beneath the home,
// link after link: the name answered was no link when it was looked at (a
// caller opens it with O_NOFOLLOW so that a link put there since fails).
// A final link that leads outside is kLeavesHome. Blocks.
Result<ParentBeneath> open_final_beneath(const std::string& home, const std::string& path);

}  // namespace radu::sync
