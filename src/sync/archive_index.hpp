// The home's picture for the archive rounds: the walk of the home directory
// under the plan's exclusion rules, the archive index "index.json" (the
// layer the home now matches and what the walk found), its reader and
// writer, and the comparison of a new walk with the stored index that an
// incremental layer is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "sync/plan.hpp"

namespace radu::sync {

inline constexpr std::string_view kIndexFileName = "index.json";
inline constexpr std::string_view kIndexTempName = "index.json.tmp";
inline constexpr std::string_view kCacheTagName = "CACHEDIR.TAG";
inline constexpr std::string_view kCacheTagSignature =
    "Signature: 8a477f597d28d172789f06886806bc55";

// One walked path of the home.
struct Entry {
  // Relative to the home, components joined by "/"; bytes that are not
  // valid UTF-8 are replaced by U+FFFD. This is what the index stores.
  std::string path;
  bool dir = false;
  std::uint64_t size = 0;  // the path's own size (a link's, not its target's); 0 for a directory
  std::int64_t mtime = 0;  // nanoseconds since the epoch
  std::int64_t ctime = 0;
  // The same relative path as the file system spells it, which is what tar
  // is handed. Equal to `path` for names that are valid UTF-8, and for
  // entries read back from an index.
  std::string raw_path;
  // Found by the walk but not readable by this process: a regular file that
  // cannot be opened for reading, or a directory that cannot be opened for
  // listing. tar could not carry it, so a layer neither archives it nor
  // reports it deleted. Never stored in the index: entries read back from
  // it are readable.
  bool unreadable = false;

  bool operator==(const Entry&) const = default;
};

struct Index {
  std::string layer;
  std::vector<Entry> entries;  // in walk order
  bool operator==(const Index&) const = default;
};

// The longest relative path, in bytes, that tar archives. tar opens each
// listed name as one path beneath the home, and the system refuses a path of
// PATH_MAX (4096) bytes or more; tar then only warns ("Cannot stat: File
// name too long") and leaves the name out. GNU tar 1.34 archives and
// extracts a name of 4095 bytes.
inline constexpr std::size_t kTarPathMax = 4095;

// Every directory, regular file and symbolic link under `home` that the
// rules leave in, sorted by `path` bytes; no entry for the home itself.
// A name whose relative path is longer than kTarPathMax bytes is left out,
// a directory with everything inside it, as one whose status cannot be
// taken is: no layer could carry it.
// Directories named by `names` or `paths` are left out with everything
// inside them; a tagged directory (by `suffixes`, or by a valid
// CACHEDIR.TAG when `cache_tags` is set) is listed with its tag file only.
// A regular file that cannot be opened for reading, and a directory that
// cannot be opened for listing (whose contents are then not walked), are
// listed with `unreadable` set. Fails only when the home itself cannot be
// listed: "cannot read <home>" with the cause. Blocks.
//
// Each directory is opened by its own name beneath its parent's descriptor
// without following a link, so no link among the directories is ever
// followed (a directory swapped for a link after it was found is not
// entered: it is marked unreadable) and paths may be of any length. Only the
// cache tag may be a link, which is followed to read it.
Result<std::vector<Entry>> walk_home_now(const std::string& home, const ExcludeRules& rules);
// Called with the raw path of each directory below the home just before the
// walk opens it to list it.
using WalkEntering = std::function<void(const std::string& raw_path)>;
// Called with the raw relative path of each name the walk leaves out for its
// length, in the order found (for a directory, nothing inside it follows).
using WalkTooLong = std::function<void(const std::string& raw_path)>;
// walk_home_now() that calls `entering` on the way (a test changes the home
// there, as its user could) and `too_long` for each name left out for its
// length.
Result<std::vector<Entry>> walk_home_now(const std::string& home, const ExcludeRules& rules,
                                         const WalkEntering& entering,
                                         const WalkTooLong& too_long = {});
// walk_home_now() as one job on the blocking pool, with its own copies;
// `too_long` is called on the pool's thread.
boost::asio::awaitable<Result<std::vector<Entry>>> walk_home(std::string home, ExcludeRules rules,
                                                             WalkTooLong too_long = {});

// The stored index of `state_dir`, or nullopt when it is missing,
// unreadable or not of the index's shape. Never fails.
std::optional<Index> read_index(const std::string& state_dir);

// The index as stored: {"layer":…,"entries":[{"path":…,"dir":…,"size":…,
// "mtime":…,"ctime":…},…]}, compact, without a trailing newline.
std::string encode_index(const Index& index);

// Creates `state_dir` (and its parents) when missing, writes the index to
// "index.json.tmp" there and renames it over "index.json". Nothing is
// flushed. Errors: "cannot create <state_dir>", "cannot write the archive
// index", "cannot replace the archive index", each with its cause.
Status write_index(const std::string& state_dir, const Index& index);

struct IndexDiff {
  // Readable walked entries that are new or differ, in walk order.
  std::vector<Entry> changed;
  // Stored paths gone, sorted, without the insides of a gone directory.
  std::vector<std::string> deleted;
  // The index once a layer of `changed` and `deleted` is stored on top of
  // `stored`, sorted by path: every readable walked entry, and for an
  // unreadable one the stored entries of its path and of everything beneath
  // it, as the layers below still hold them.
  std::vector<Entry> recorded;
};

// What changed from `stored` to `walked`: a readable entry is changed when
// its path is not stored or its `dir`, `size`, `mtime` or `ctime` differ. An
// unreadable entry is never changed, and neither it nor anything stored
// beneath it is deleted: the layer says nothing about what it cannot read.
// When a path is stored twice, the later entry counts.
IndexDiff diff_against_index(const std::vector<Entry>& stored, std::vector<Entry> walked);

// What one archive-up layer carries and what the index records after it.
struct LayerChoice {
  bool increment = false;
  std::vector<Entry> selection;      // handed to tar, in walk order
  std::vector<std::string> deleted;  // empty for a full layer
  std::vector<Entry> recorded;       // the index's entries after the layer, sorted by path
};

// An increment on `stored` when `base` names its layer (diff_against_index
// gives the rest), else a full layer of every readable walked entry, which
// the index then records alone: an unreadable path is left out of it until
// a layer carries it.
LayerChoice choose_layer(const std::optional<std::string>& base, const std::optional<Index>& stored,
                         std::vector<Entry> walked);

}  // namespace radu::sync
