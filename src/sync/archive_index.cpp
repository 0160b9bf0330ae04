#include "sync/archive_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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

// Whether `rel` can be opened for reading, as tar will have to open it: a
// regular file to read its bytes, a directory (with O_DIRECTORY in `extra`)
// to list it. Opened without blocking (a file swapped for a FIFO meanwhile
// cannot hang the walk) and without following a final link, then closed at
// once.
bool opens_for_reading(int home_fd, const std::string& rel, int extra = 0) {
  const int fd =
      ::openat(home_fd, rel.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | extra);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether "CACHEDIR.TAG" in the directory `rel` begins with the signature.
// The tag may be a link (followed) but is read only when it is a regular
// file, so a FIFO or a device in its place never blocks the walk.
bool has_valid_cache_tag(int home_fd, const std::string& rel) {
  const std::string tag = rel + "/" + std::string(kCacheTagName);
  UniqueFd fd(::openat(home_fd, tag.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[kCacheTagSignature.size()];
  std::size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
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

// Lists the directory `rel` ("" for the home itself) beneath `home_fd`,
// handing each name but "." and ".." to `each`. An error while reading
// ends the listing quietly; failing to open it is the os error.
template <class Each>
Status list_directory(int home_fd, const std::string& rel, Each&& each) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW);
  const int fd = ::openat(home_fd, rel.empty() ? "." : rel.c_str(), flags);
  if (fd < 0) return fail_errno();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(fd);
    return fail_os(saved);
  }
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    each(::dirfd(dir), name);
  }
  ::closedir(dir);
  return {};
}

}  // namespace

Result<std::vector<Entry>> walk_home_now(const std::string& home, const ExcludeRules& rules) {
  auto cannot_read = [&](Error cause) {
    return fail(std::move(cause).context("cannot read " + home));
  };
  UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home_fd) return cannot_read(Error::last_os());

  std::vector<Entry> entries;
  // Directories still to list: their relative raw path ("" is the home) and
  // the place of their entry, which is marked unreadable when the listing
  // cannot be opened.
  struct Pending {
    std::string rel;
    std::size_t entry = 0;
  };
  std::vector<Pending> stack{Pending{}};
  bool first = true;
  while (!stack.empty()) {
    const Pending pending = std::move(stack.back());
    stack.pop_back();
    const std::string& dir_rel = pending.rel;
    auto listed = list_directory(home_fd.get(), dir_rel, [&](int dir_fd, std::string_view name) {
      struct stat st {};
      if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      std::string rel = dir_rel.empty() ? std::string(name) : dir_rel + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        if (rules.names.contains(utf8::lossy(name))) return;
        if (!rules.paths.empty() && rules.paths.contains(ComponentPath(path::join(home, rel))))
          return;
        Entry entry = make_entry(rel, st, true);
        const bool tagged = tagged_by_suffix(entry.path, rules.suffixes) ||
                            (rules.cache_tags && has_valid_cache_tag(home_fd.get(), rel));
        entries.push_back(std::move(entry));
        if (!tagged) {
          stack.push_back(Pending{std::move(rel), entries.size() - 1});
          return;
        }
        // A tagged directory is not listed here, but tar must still open it.
        if (!opens_for_reading(home_fd.get(), rel, O_DIRECTORY)) {
          entries.back().unreadable = true;
          return;
        }
        const std::string tag_rel = rel + "/" + std::string(kCacheTagName);
        struct stat tag {};
        if (::fstatat(home_fd.get(), tag_rel.c_str(), &tag, AT_SYMLINK_NOFOLLOW) != 0) return;
        entries.push_back(make_entry(tag_rel, tag, false));
        if (S_ISREG(tag.st_mode) && !opens_for_reading(home_fd.get(), tag_rel))
          entries.back().unreadable = true;
      } else if (S_ISREG(st.st_mode)) {
        entries.push_back(make_entry(rel, st, false));
        if (!opens_for_reading(home_fd.get(), rel)) entries.back().unreadable = true;
      } else if (S_ISLNK(st.st_mode)) {
        entries.push_back(make_entry(rel, st, false));
      }
    });
    if (!listed && first) return cannot_read(std::move(listed.error()));
    if (!listed) entries[pending.entry].unreadable = true;
    first = false;
  }
  sort_by_path(entries);
  return entries;
}

boost::asio::awaitable<Result<std::vector<Entry>>> walk_home(std::string home, ExcludeRules rules) {
  struct Walk {
    std::string home;
    ExcludeRules rules;
    Result<std::vector<Entry>> operator()() const { return walk_home_now(home, rules); }
  };
  // Bound to a name first: g++ 12 destroys a temporary made inside a
  // co_await expression twice.
  Walk walk{std::move(home), std::move(rules)};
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
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return fail(Error::os(ec.value()).context("cannot create " + state_dir));

  const std::string bytes = encode_index(index);
  const std::string tmp = path::join(state_dir, kIndexTempName);
  {
    // A fixed name that a failed write may leave behind: truncated, never
    // refused, and never written through a link.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(Error::last_os().context("cannot write the archive index"));
    if (auto written = files::write_all(fd.get(), bytes); !written)
      return fail(std::move(written.error()).context("cannot write the archive index"));
    if (::close(fd.release()) != 0)
      return fail(Error::last_os().context("cannot write the archive index"));
  }
  if (::rename(tmp.c_str(), path::join(state_dir, kIndexFileName).c_str()) != 0)
    return fail(Error::last_os().context("cannot replace the archive index"));
  return {};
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
