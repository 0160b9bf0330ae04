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
// The stream is read once, by the strict grammar of sync/tar_stream.hpp,
// and tar is handed only what the check writes from that reading: for
// each member tar lays, a header of the check's own making, the data and
// zeros up to the next block; then the end of the archive.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
#include "sync/home_writes.hpp"
#include "sync/tar_stream.hpp"

namespace radu::sync {

class MemberCheck {
 public:
  using Sink = std::function<Status(std::string_view)>;

  explicit MemberCheck(std::string home);

  // Reads `bytes` (the next part of the stream) and writes to `sink` what
  // tar is handed of it: for each checked member that tar lays, a header
  // made here, its data and its padding; members that are laid here are
  // not passed on. A refused member ends the stream: the error "<member
  // path>: <reason>" (also kept as refusal()), and this call and every
  // later one pass nothing more. A failure of the sink is answered as it
  // is. Blocks (directories are made on the way).
  Status feed(std::string_view bytes, const Sink& sink);

  // The stream has ended: writes the end of the archive to `sink`. Error:
  // a stream that ends inside a member (a refusal as feed() gives them).
  Status end(const Sink& sink);

  // The refusal that ended the stream, if any.
  const std::optional<Error>& refusal() const { return refusal_; }

  // Once tar has ended, however: lays the links, FIFOs and hard links held
  // back, in stream order, then gives the directory members their owner,
  // mode and times, innermost last member first; every step is tried.
  // Error: the first of "cannot lay <path>" or "cannot set the owner, mode
  // and times of <path>" with the cause. Blocks.
  Status finish();

 private:
  // A member laid here once tar has ended.
  struct Held {
    enum class Kind { Link, Fifo, HardLink };
    Kind kind = Kind::Link;
    std::vector<std::string> parent;  // beneath the home, no links
    std::string name;
    std::string target;  // a link's text; a hard link's path relative to the home
    Stamp stamp;
    bool replaced = false;  // a later member took its place
  };
  struct DirMember {
    std::vector<std::string> path;  // beneath the home, no links; empty for the home
    Stamp stamp;
  };
  struct Reached;

  class Reading;
  // The header tar is handed for `m` (its paths with the links among their
  // parents resolved), or nothing when the daemon lays it or it is the home.
  Result<std::optional<TarMember>> member(const TarMember& m);
  Result<std::optional<Reached>> reach(const std::string& member, const std::string& path);
  // Makes the directory `at` (a file or a link inside the home there
  // gives way) and answers it opened.
  Result<UniqueFd> make_directory(const std::string& member, const Reached& at);
  void hold(Held held, const std::string& key);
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
  std::uint64_t changes_ = 0;  // what the check laid or made so far
  TarReader reader_;
  std::optional<std::uint64_t> passing_;  // the size of the member whose data goes to tar
  std::optional<Error> refusal_;
};

}  // namespace radu::sync
