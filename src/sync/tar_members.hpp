// A layer's tar stream on its way to tar, and the part of laying it down
// that tar is not trusted with. tar sets owners, modes and times by path,
// through parent directories that the home's user can swap for links at
// any moment, and the kernel's confinement of tar covers writes only; so
// tar is handed regular files and hard links alone:
//
// - each member header is read before tar sees a byte of it, and a member
//   whose parent directory (for a directory, also its own name) leads out
//   of the home, by the links on disk or by those the earlier members of
//   the stream lay, stops the stream there;
// - a member whose path goes through a link that stays inside the home is
//   handed to tar under its path with those links resolved, so tar never
//   goes through a link that the check did not see;
// - directories are made here as their members arrive (tar extracts behind
//   the check), and symbolic links, FIFOs and hard links to them are laid
//   here once tar has ended;
// - once tar has ended, every directory member gets its owner, mode and
//   times, and every link and FIFO laid here its owner and times, through
//   its parent directory opened beneath the home, never following a link.
//
// Only what tar's own reading of the stream agrees on is let through: a
// header whose checksum or numbers do not read, a member type that is not
// a file, directory, link or FIFO, a name that is absolute or holds "..",
// and extended headers that could move the member boundaries (sparse
// files) or change later members (global owner, time or path) are refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "sync/beneath.hpp"

namespace radu::sync {

class MemberCheck {
 public:
  using Sink = std::function<Status(std::string_view)>;

  explicit MemberCheck(std::string home);

  // Passes `bytes` (the next part of the stream) on to `sink`, holding a
  // member's headers back until they are whole and checked; members that
  // are laid here are not passed on. A refused member ends the stream: the
  // error "<member path>: <reason>" (also kept as refusal()), and this call
  // and every later one pass nothing more. A failure of the sink is
  // answered as it is. Blocks (directories are made on the way).
  Status feed(std::string_view bytes, const Sink& sink);

  // The refusal that ended the stream, if any.
  const std::optional<Error>& refusal() const { return refusal_; }

  // Once tar has ended, however: lays the links, FIFOs and hard links held
  // back, in stream order, then gives the directory members their owner,
  // mode and times, innermost last member first; every step is tried.
  // Error: the first of "cannot lay <path>" or "cannot set the owner, mode
  // and times of <path>" with the cause. Blocks.
  Status finish();

  // What a member header says of its owner, mode and modification time.
  struct Meta {
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    mode_t mode = 0;
    struct timespec mtime {};
  };

 private:
  // What an extended header being read is for.
  enum class Extension { None, LongName, LongLink, Pax, GlobalPax };
  // What becomes of a checked member.
  enum class Route { Pass, Rename, Drop };
  // A member laid here once tar has ended.
  struct Held {
    enum class Kind { Link, Fifo, HardLink };
    Kind kind = Kind::Link;
    std::vector<std::string> parent;  // beneath the home, no links
    std::string name;
    std::string target;  // a link's text; a hard link's path relative to the home
    Meta meta;
    bool replaced = false;  // a later member took its place
  };
  struct DirMember {
    std::vector<std::string> path;  // beneath the home, no links; empty for the home
    Meta meta;
  };
  struct Reached;

  Status header(const Sink& sink);
  Result<Route> member(char type, const std::string& name, const std::string& link,
                       std::uint64_t size, const Meta& meta);
  Result<std::optional<Reached>> reach(const std::string& member, const std::string& path);
  // Makes the directory `at` (a file or a link inside the home there
  // gives way) and answers it opened.
  Result<UniqueFd> make_directory(const std::string& member, const Reached& at);
  void hold(Held held, const std::string& key);
  Status extension_done();
  // Keeps and answers the refusal "<path>: <reason>".
  Error refuse(std::string_view path, std::string_view reason);

  std::string home_;
  bool root_;     // owners are restored only by root, as tar does
  mode_t umask_;  // taken off directory and FIFO modes when not root, as tar does
  LaidPaths laid_;
  std::vector<Held> held_;
  std::unordered_map<std::string, std::size_t> held_at_;  // key -> index in held_
  std::vector<DirMember> dirs_;
  // The last parent directory reached, kept while nothing was laid since.
  struct ParentCache {
    std::vector<std::string> parts;
    std::uint64_t changes = 0;
    DirBeneath parent;
  };
  std::optional<ParentCache> parent_cache_;
  std::uint64_t changes_ = 0;    // what the check laid or made so far
  std::uint64_t consumed_ = 0;   // bytes of the stream taken so far
  std::string block_;            // a header block being gathered
  std::uint64_t data_left_ = 0;  // bytes of the current member (with padding) still to pass
  bool ended_ = false;           // past the end-of-archive block: tar reads no more headers
  // The extended header being read and what earlier ones said of the next member.
  Extension extension_ = Extension::None;
  std::uint64_t extension_left_ = 0;  // bytes of its data still to gather
  std::string extension_data_;
  std::string pending_;  // the next member's extended headers, not yet passed on
  std::optional<std::string> long_name_, long_link_;
  std::vector<std::pair<std::string, std::string>> pax_;  // the next member's pax records
  std::optional<std::string> renamed_, relinked_;         // set by member() for Route::Rename
  std::optional<Error> refusal_;
};

}  // namespace radu::sync
