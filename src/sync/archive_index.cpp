#include "sync/archive_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/decode.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"

namespace radu::sync {

namespace {

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Walk order: ascending by the bytes of `path`, equal paths as they came.
void sort_by_path(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

Entry make_entry(const std::string& raw, const struct stat& st, bool dir) {
  Entry e;
  e.path = utf8::lossy(raw);
  e.dir = dir;
  e.size = dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  e.mtime = nanos(st.st_mtim);
  e.ctime = nanos(st.st_ctim);
  e.raw_path = raw;
  return e;
}

// Whether the open descriptor `fd` is a regular file that begins with the
// cache tag's signature. A FIFO or a device in the tag's place is never read,
// so it cannot block the walk.
bool is_valid_cache_tag(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[kCacheTagSignature.size()];
  std::size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return std::string_view(buf, sizeof buf) == kCacheTagSignature;
}

bool tagged_by_suffix(const std::string& rel_text, const std::vector<std::string>& suffixes) {
  for (const std::string& suffix : suffixes) {
    if (rel_text == suffix) return true;
    if (rel_text.size() > suffix.size() && rel_text.ends_with(suffix) &&
        rel_text[rel_text.size() - suffix.size() - 1] == '/')
      return true;
  }
  return false;
}

// Opening a directory to list it or to enter it: one name beneath an open
// parent, never a final link.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Whether a file opens for reading, as tar will have to open it: without
// blocking (a file swapped for a FIFO meanwhile cannot hang the walk) and
// without following a final link.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// The most directory descriptors the walk holds at once, the home's
// included. A depth-first walk needs the descriptor of every directory on
// the current path that still has subdirectories to enter, one per level,
// and a home may be deeper than any descriptor limit: raising the soft limit
// would not cover that (and a walk holding thousands of descriptors would
// starve the daemon's connections and children of them while it runs). So
// the walk keeps the deepest levels open, closes the shallower ones, and
// opens a closed level again, one name at a time from the nearest open one
// above it, when it climbs back to it. An open that fails for want of
// descriptors closes one more held level and is tried again, so the walk
// goes on with as few as four descriptors to spare.
constexpr std::size_t kHeldDirectories = 64;

constexpr std::size_t kHomeLevel = static_cast<std::size_t>(-1);

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// One walk of the home. Every directory is opened by its own name beneath
// its parent's descriptor with O_NOFOLLOW, never by a path of several
// names, so the walk stays beneath the home whatever links the home's user
// puts among the directories meanwhile, and the length of a path does not
// matter. Iterative: the levels of the current path are an explicit stack.
class HomeWalk {
 public:
  HomeWalk(const std::string& home, const ExcludeRules& rules, const WalkEntering& entering,
           const WalkTooLong& too_long)
      : home_(home), rules_(rules), entering_(entering), too_long_(too_long) {}

  Result<std::vector<Entry>> run() {
    auto cannot_read = [&](Error cause) {
      return fail(std::move(cause).context("cannot read " + home_));
    };
    UniqueFd home_fd(::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home_fd) return cannot_read(Error::last_os());
    levels_.push_back(Level{std::move(home_fd), kHomeLevel, {}});
    held_ = 1;
    if (Status listed = list_top(); !listed) return cannot_read(std::move(listed.error()));

    while (!levels_.empty()) {
      if (levels_.back().pending.empty()) {
        pop();
        continue;
      }
      if (!reach_top()) continue;
      const std::size_t entry = levels_.back().pending.back();
      levels_.back().pending.pop_back();
      enter(entry);
    }
    sort_by_path(entries_);
    return std::move(entries_);
  }

 private:
  // A directory on the current path.
  struct Level {
    UniqueFd fd;                       // closed while the level is not held
    std::size_t entry;                 // its place in entries_; kHomeLevel for the home
    std::vector<std::size_t> pending;  // the places of subdirectories still to enter
  };

  // The last name of an entry's raw path; NUL-terminated, as it ends the
  // path. Valid until entries_ grows.
  const char* name_of(std::size_t entry) const {
    const std::string& raw = entries_[entry].raw_path;
    const std::size_t slash = raw.rfind('/');
    return raw.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  }

  // Closes the descriptor of the shallowest held level above `keep` (never
  // the home's): false when there is none. Levels 1 to lo_ - 1 hold none.
  bool drop_one(std::size_t keep) {
    while (lo_ < keep) {
      Level& level = levels_[lo_++];
      if (level.fd) {
        level.fd.reset();
        --held_;
        return true;
      }
    }
    return false;
  }

  // Back within the budget after a level at `keep` was opened.
  void trim(std::size_t keep) {
    while (held_ > kHeldDirectories && drop_one(keep)) {
    }
  }

  // Runs `open` (answering a descriptor, or -1 with errno set); when it
  // fails for want of descriptors, closes a held level above `keep` and
  // runs it again. errno stays that of the last failed open.
  template <class Open>
  UniqueFd open_keeping(std::size_t keep, Open&& open) {
    for (;;) {
      UniqueFd fd(open());
      if (fd || !out_of_descriptors(errno) || !drop_one(keep)) return fd;
    }
  }

  bool opens_for_reading(std::size_t keep, int dir_fd, const char* name, int extra = 0) {
    return open_keeping(keep, [&] { return ::openat(dir_fd, name, kReadFlags | extra); }).valid();
  }

  void pop() {
    if (levels_.back().fd) --held_;
    levels_.pop_back();
    lo_ = std::min(lo_, levels_.size());
  }

  // Makes sure the deepest level holds its descriptor, opening the closed
  // levels above it again one name at a time. A level that no longer opens
  // (renamed, removed, swapped for a link) ends itself and the levels below
  // it: the subdirectories they still had to enter are marked unreadable.
  bool reach_top() {
    const std::size_t top = levels_.size() - 1;
    if (levels_[top].fd) return true;
    std::size_t from = top;
    while (!levels_[from - 1].fd) --from;  // the home is always held
    lo_ = std::min(lo_, from);
    for (std::size_t i = from; i <= top; ++i) {
      const int parent = levels_[i - 1].fd.get();
      const char* name = name_of(levels_[i].entry);
      UniqueFd fd = open_keeping(i - 1, [&] { return ::openat(parent, name, kDirectoryFlags); });
      if (!fd) {
        while (levels_.size() > i) {
          for (std::size_t e : levels_.back().pending) entries_[e].unreadable = true;
          pop();
        }
        return false;
      }
      levels_[i].fd = std::move(fd);
      ++held_;
      trim(i);
    }
    return true;
  }

  // Enters the subdirectory `entry` of the deepest level and lists it; one
  // that cannot be opened for listing is marked unreadable.
  void enter(std::size_t entry) {
    if (entering_) entering_(entries_[entry].raw_path);
    const std::size_t parent = levels_.size() - 1;
    const int parent_fd = levels_[parent].fd.get();
    const char* name = name_of(entry);
    UniqueFd fd = open_keeping(parent, [&] { return ::openat(parent_fd, name, kDirectoryFlags); });
    if (!fd) {
      entries_[entry].unreadable = true;
      return;
    }
    levels_.push_back(Level{std::move(fd), entry, {}});
    ++held_;
    trim(levels_.size() - 1);
    if (!list_top()) {
      entries_[entry].unreadable = true;
      pop();
    }
  }

  // Lists the deepest level and takes each name but "." and "..". An error
  // while reading ends the listing quietly; failing to start it is the os
  // error.
  Status list_top() {
    const std::size_t top = levels_.size() - 1;
    const int top_fd = levels_[top].fd.get();
    // A copy to read from: closedir() closes it, the level keeps its own.
    UniqueFd copy = open_keeping(top, [&] { return ::fcntl(top_fd, F_DUPFD_CLOEXEC, 0); });
    if (!copy) return fail_errno();
    DIR* dir = ::fdopendir(copy.get());
    if (dir == nullptr) return fail_errno();
    copy.release();
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const struct dirent* d = ::readdir(dir);
      if (d == nullptr) break;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) take(top, name);
    return {};
  }

  // One name found in the directory of `level`: its entry, if the rules and
  // its kind leave it in, and for a directory that is not tagged its place
  // among the level's subdirectories to enter.
  void take(std::size_t level, const std::string& name) {
    const int dir_fd = levels_[level].fd.get();
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::size_t parent = levels_[level].entry;
    std::string rel = parent == kHomeLevel ? name : entries_[parent].raw_path + "/" + name;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    if (S_ISDIR(st.st_mode) && excluded(name, rel)) return;
    if (!fits_tar(rel)) return;
    if (S_ISREG(st.st_mode)) {
      entries_.push_back(make_entry(rel, st, false));
      if (!opens_for_reading(level, dir_fd, name.c_str())) entries_.back().unreadable = true;
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      entries_.push_back(make_entry(rel, st, false));
      return;
    }
    Entry entry = make_entry(rel, st, true);
    // The directory itself, found without reading it (only the search
    // right on it is needed to reach its tag): where its tag is looked for.
    auto open_place = [&] {
      return open_keeping(level, [&] {
        return ::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
    };
    UniqueFd place;
    bool tagged = tagged_by_suffix(entry.path, rules_.suffixes);
    if (!tagged && rules_.cache_tags) {
      place = open_place();
      if (place) {
        // The tag may be a link, which is followed.
        const int tag_place = place.get();
        UniqueFd tag = open_keeping(level, [&] {
          return ::openat(tag_place, kCacheTagFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        });
        tagged = tag && is_valid_cache_tag(tag.get());
      }
    }
    entries_.push_back(std::move(entry));
    if (!tagged) {
      levels_[level].pending.push_back(entries_.size() - 1);
      return;
    }
    // A tagged directory is not listed here, but tar must still open it.
    if (!opens_for_reading(level, dir_fd, name.c_str(), O_DIRECTORY)) {
      entries_.back().unreadable = true;
      return;
    }
    if (!place) place = open_place();
    struct stat tag {};
    if (!place || ::fstatat(place.get(), kCacheTagFile, &tag, AT_SYMLINK_NOFOLLOW) != 0) return;
    std::string tag_rel = rel + "/" + kCacheTagFile;
    if (!fits_tar(tag_rel)) return;
    entries_.push_back(make_entry(tag_rel, tag, false));
    if (S_ISREG(tag.st_mode) && !opens_for_reading(level, place.get(), kCacheTagFile))
      entries_.back().unreadable = true;
  }

  // Whether the rules leave the directory `name` (at `rel`) out.
  bool excluded(const std::string& name, const std::string& rel) const {
    if (rules_.names.contains(utf8::lossy(name))) return true;
    return !rules_.paths.empty() && rules_.paths.contains(ComponentPath(path::join(home_, rel)));
  }

  // Whether tar can take `rel`; a name it cannot take is reported.
  bool fits_tar(const std::string& rel) const {
    if (rel.size() <= kTarPathMax) return true;
    if (too_long_) too_long_(rel);
    return false;
  }

  static constexpr const char* kCacheTagFile = "CACHEDIR.TAG";
  static_assert(std::string_view(kCacheTagFile) == kCacheTagName);

  const std::string& home_;
  const ExcludeRules& rules_;
  const WalkEntering& entering_;
  const WalkTooLong& too_long_;
  std::vector<Entry> entries_;
  std::vector<Level> levels_;  // from the home down to the directory being walked
  std::size_t held_ = 0;       // levels whose descriptor is open
  std::size_t lo_ = 1;         // levels 1 to lo_ - 1 hold no descriptor
};

}  // namespace

Result<std::vector<Entry>> walk_home_now(const std::string& home, const ExcludeRules& rules) {
  return walk_home_now(home, rules, WalkEntering{});
}

Result<std::vector<Entry>> walk_home_now(const std::string& home, const ExcludeRules& rules,
                                         const WalkEntering& entering,
                                         const WalkTooLong& too_long) {
  return HomeWalk(home, rules, entering, too_long).run();
}

boost::asio::awaitable<Result<std::vector<Entry>>> walk_home(std::string home, ExcludeRules rules,
                                                             WalkTooLong too_long) {
  struct Walk {
    std::string home;
    ExcludeRules rules;
    WalkTooLong too_long;
    Result<std::vector<Entry>> operator()() const {
      return walk_home_now(home, rules, WalkEntering{}, too_long);
    }
  };
  // Bound to a name first: g++ 12 destroys a temporary made inside a
  // co_await expression twice.
  Walk walk{std::move(home), std::move(rules), std::move(too_long)};
  co_return co_await rt::run_blocking(std::move(walk));
}

// ---- index.json -----------------------------------------------------------------

namespace {

const json::Record<Entry>& entry_record() {
  static const auto r =
      json::Record<Entry>("struct Entry", json::RecordOptions{.positional = false})
          .field("path", &Entry::path)
          .field("dir", &Entry::dir)
          .field("size", &Entry::size)
          .field("mtime", &Entry::mtime)
          .field("ctime", &Entry::ctime);
  return r;
}

}  // namespace

Status read_value(const json::Value& v, Entry& out) {
  TRY(entry_record().read_into(v, out));
  out.raw_path = out.path;
  return {};
}

namespace {

const json::Record<Index>& index_record() {
  static const auto r =
      json::Record<Index>("struct Index", json::RecordOptions{.positional = false})
          .field("layer", &Index::layer)
          .field("entries", &Index::entries);
  return r;
}

}  // namespace

std::optional<Index> read_index(const std::string& state_dir) {
  auto bytes = files::read_regular(path::join(state_dir, kIndexFileName));
  if (!bytes) return std::nullopt;
  auto index = index_record().read_text(*bytes);
  if (!index) return std::nullopt;
  return std::move(*index);
}

std::string encode_index(const Index& index) {
  std::string out = "{\"layer\":";
  json::append_string(out, index.layer);
  out += ",\"entries\":[";
  bool first = true;
  for (const Entry& e : index.entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    json::append_string(out, e.path);
    out += e.dir ? ",\"dir\":true" : ",\"dir\":false";
    out += ",\"size\":" + std::to_string(e.size);
    out += ",\"mtime\":" + std::to_string(e.mtime);
    out += ",\"ctime\":" + std::to_string(e.ctime);
    out += '}';
  }
  out += "]}";
  return out;
}

Status write_index(const std::string& state_dir, const Index& index) {
  if (Status made = files::create_dirs(state_dir); !made)
    return fail(std::move(made.error()).context("cannot create " + state_dir));

  // A fixed name that a failed write may leave behind: truncated, never
  // refused, and never written through a link.
  auto replaced = files::replace_through(path::join(state_dir, kIndexTempName),
                                         path::join(state_dir, kIndexFileName), encode_index(index),
                                         {.mode = 0666});
  if (replaced) return {};
  const bool renaming = replaced.error().step == files::ThroughStep::Rename;
  return fail(std::move(replaced.error().error)
                  .context(renaming ? "cannot replace the archive index"
                                    : "cannot write the archive index"));
}

IndexDiff diff_against_index(const std::vector<Entry>& stored, std::vector<Entry> walked) {
  std::unordered_map<std::string_view, const Entry*> by_path;
  by_path.reserve(stored.size());
  for (const Entry& e : stored) by_path.insert_or_assign(e.path, &e);
  std::unordered_set<std::string_view> seen;
  seen.reserve(walked.size());
  std::unordered_set<std::string_view> unreadable;

  IndexDiff diff;
  for (const Entry& e : walked) {
    seen.insert(e.path);
    if (e.unreadable) {
      unreadable.insert(e.path);
      continue;
    }
    auto it = by_path.find(e.path);
    const bool same = it != by_path.end() && it->second->dir == e.dir &&
                      it->second->size == e.size && it->second->mtime == e.mtime &&
                      it->second->ctime == e.ctime;
    if (!same) diff.changed.push_back(e);
  }

  // Whether `path` is an unreadable walked path or lies beneath one.
  auto held_back = [&](std::string_view path) {
    if (unreadable.empty()) return false;
    for (;;) {
      if (unreadable.contains(path)) return true;
      const std::size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) return false;
      path = path.substr(0, slash);
    }
  };

  std::vector<Entry> kept;
  std::vector<std::string> gone;
  for (const Entry& e : stored) {
    if (held_back(e.path)) {
      if (by_path.at(e.path) == &e) kept.push_back(e);
      continue;
    }
    if (!seen.contains(e.path)) gone.push_back(e.path);
  }

  // The sets above view the walked paths: the entries move only now.
  seen.clear();
  unreadable.clear();
  std::erase_if(walked, [](const Entry& e) { return e.unreadable; });
  diff.recorded = std::move(walked);
  if (!kept.empty()) {
    diff.recorded.insert(diff.recorded.end(), std::make_move_iterator(kept.begin()),
                         std::make_move_iterator(kept.end()));
    sort_by_path(diff.recorded);
  }

  std::sort(gone.begin(), gone.end());
  for (std::string& p : gone) {
    if (!diff.deleted.empty()) {
      const std::string& last = diff.deleted.back();
      if (p.size() > last.size() && p.starts_with(last) && p[last.size()] == '/') continue;
    }
    diff.deleted.push_back(std::move(p));
  }
  return diff;
}

LayerChoice choose_layer(const std::optional<std::string>& base, const std::optional<Index>& stored,
                         std::vector<Entry> walked) {
  LayerChoice choice;
  choice.increment = base && stored && stored->layer == *base;
  if (choice.increment) {
    IndexDiff diff = diff_against_index(stored->entries, std::move(walked));
    choice.selection = std::move(diff.changed);
    choice.deleted = std::move(diff.deleted);
    choice.recorded = std::move(diff.recorded);
    return choice;
  }
  std::erase_if(walked, [](const Entry& e) { return e.unreadable; });
  choice.selection = walked;
  choice.recorded = std::move(walked);
  return choice;
}

}  // namespace radu::sync
