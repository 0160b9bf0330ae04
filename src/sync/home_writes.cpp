/*
 * Changes the filesystem beneath the home through directory descriptors and the *at system calls,
 * so each step acts on an entry of a directory already reached rather than re-resolving a whole
 * path. The free functions create, rename, unlink and recursively remove single entries, and make
 * directories for tar members. MemberWriter lays down symlinks, fifos, hard links and directory
 * stamps, keeping the descriptor of the last parent it walked to so members in the same directory
 * skip the walk. Owners are set only when running as root; otherwise modes lose their special bits
 * and are masked by the umask.
 */
#include "sync/home_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

namespace radu::sync {

namespace {

// A single entry of its directory: nothing the kernel would walk through.
Status one_name(const std::string& name) {
  // For example "a" and "." pass, while "", ".." and "a/b" fail with EINVAL before any system
  // call.
  if (name.empty() || name == ".." || name.find('/') != std::string::npos) return fail_os(EINVAL);
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// ---- entries of a directory reached beneath the home ----------------------------------

Result<UniqueFd> create_new_file(int dir, const std::string& name) {
  TRY(one_name(name));
  // O_EXCL with O_NOFOLLOW fails when any entry, a symlink included, already has the name, so
  // nothing is overwritten or followed; 0666 is further cut by the process umask.
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail_errno();
  return fd;
}

Status set_file_mode(int file, mode_t mode) {
  // fchmod on the open descriptor sets the exact bits, without the umask that cut them at
  // creation.
  if (::fchmod(file, mode) != 0) return fail_errno();
  return {};
}

Status rename_into_place(int dir, const std::string& from, const std::string& to) {
  TRY(one_name(from));
  TRY(one_name(to));
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return fail_errno();
  return {};
}

Status unlink_entry(int dir, const std::string& name) {
  TRY(one_name(name));
  if (::unlinkat(dir, name.c_str(), 0) != 0) return fail_errno();
  return {};
}

Status remove_empty_directory(int dir, const std::string& name) {
  TRY(one_name(name));
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail_errno();
  return {};
}

Status remove_entry(int dir, const std::string& name, bool is_dir) {
  TRY(one_name(name));
  if (!is_dir) {
    // An entry already gone counts as removed, so a repeated removal succeeds.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail_errno();
    return {};
  }
  // O_NOFOLLOW makes a symlink standing where a directory was expected fail to open instead of
  // being walked into.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Status{} : fail_errno();
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
  if (!listing) {
    // fdopendir owns the descriptor only on success; here it is still ours, so it is closed, with
    // errno saved first because close may change it.
    const int saved = errno;
    ::close(fd);
    return fail_os(saved);
  }
  // The names first, then the removals, so the listing never races them.
  std::vector<std::pair<std::string, bool>> inside;
  for (;;) {
    // readdir returns null both at the end and on error; only a reset errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) return fail_errno();
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool sub_dir = e->d_type == DT_DIR;
    // Some filesystems do not report types; an fstatat that fails leaves the entry treated as a
    // non-directory, so a plain unlink is tried.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) sub_dir = S_ISDIR(st.st_mode);
    }
    inside.emplace_back(std::string(n), sub_dir);
  }
  // Each child is removed relative to this directory's descriptor, recursing once per level of the
  // tree.
  for (const auto& [n, sub_dir] : inside) TRY(remove_entry(fd, n, sub_dir));
  // The listing, and the descriptor with it, is closed before the directory itself is removed.
  listing.reset();
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_errno();
  return {};
}

// ---- paths beneath the home --------------------------------------------------------------

Status remove_path_beneath(const std::string& home, const std::string& path) {
  auto parent = open_parent_beneath(home, path);
  if (!parent) {
    // A missing parent directory: the path does not exist either.
    if (parent.error().is_os(ENOENT)) return {};
    return fail(std::move(parent.error()));
  }
  // Not following links, a symlink at the path is removed as itself, never as the tree it points
  // to.
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Status{} : fail_errno();
  return remove_entry(parent->dir.get(), parent->name, S_ISDIR(st.st_mode));
}

Result<UniqueFd> make_member_directory(const std::string& home, const DirBeneath& parent,
                                       const std::string& name) {
  TRY(one_name(name));
  UniqueFd made_parent;
  int dir = parent.dir.get();
  if (!parent.dir) {
    // Its parent is not on disk yet: made as tar would make it.
    made_parent =
        TRY(walk_beneath(home, parent.canonical, {MissingDirs::Make, nullptr, nullptr})).dir;
    dir = made_parent.get();
  }
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // A link there is replaced, not followed; one that leads out stays.
      std::vector<std::string> own = parent.canonical;
      own.push_back(name);
      auto whole = walk_beneath(home, std::move(own), {MissingDirs::Assume, nullptr, nullptr});
      // Only a link leading out of the home refuses; any other walk failure lets the link be
      // unlinked below.
      if (!whole && whole.error().render() == kLeavesHome) return fail(kLeavesHome);
    }
    // A file or a link that stays inside the home gives way, as tar lets it.
    if (!S_ISDIR(st.st_mode) && ::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail_errno();
  } else if (errno != ENOENT) {
    return fail_errno();
  }
  // Owner-only until tar has laid its contents; the member's own mode
  // comes at the end.
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno();
  // An O_PATH descriptor serves as the base of later *at calls, whether the directory was just
  // made or already there (EEXIST).
  UniqueFd made(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return fail_errno();
  return made;
}

// ---- MemberWriter ------------------------------------------------------------------------

MemberWriter::MemberWriter(std::string home, bool root, mode_t umask)
    : home_(std::move(home)), root_(root), umask_(umask) {}

Status MemberWriter::set_owner_mode_times(int parent, const std::string& name, const Stamp& stamp,
                                          bool mode) const {
  const char* at = name.c_str();
  // Owner first: a change of owner may clear the set-id bits of the mode.
  if (root_ && ::fchownat(parent, at, static_cast<uid_t>(stamp.uid), static_cast<gid_t>(stamp.gid),
                          AT_SYMLINK_NOFOLLOW) != 0)
    return fail_errno();
  if (mode) {
    // For example, as non-root, a stamp of 04755 with umask 022 becomes 0755.
    const mode_t bits = root_ ? stamp.mode : stamp.mode & 0777 & ~umask_;
    if (::fchmodat(parent, at, bits, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  }
  // UTIME_OMIT leaves the access time as it is; only the modification time is set, on the entry
  // itself.
  const struct timespec times[2] = {{0, UTIME_OMIT}, stamp.mtime};
  if (::utimensat(parent, at, times, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return {};
}

Result<int> MemberWriter::parent_dir(const std::vector<std::string>& parts, MissingDirs missing) {
  // A call with the same parts as the last one reuses the kept descriptor without walking again.
  if (last_dir_ && last_parts_ == parts) return last_dir_.get();
  DirBeneath parent = TRY(walk_beneath(home_, parts, {missing, nullptr, nullptr}));
  last_parts_ = parts;
  last_dir_ = std::move(parent.dir);
  return last_dir_.get();
}

Result<int> MemberWriter::clear(const std::vector<std::string>& parent, const std::string& name) {
  TRY(one_name(name));
  const int dir = TRY(parent_dir(parent, MissingDirs::Make));
  // What stands there gives way, as tar lets it: a directory only when empty.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A directory gives way only when empty: otherwise the removal fails and that error is
    // returned.
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT)
      return fail_errno();
  }
  return dir;
}

Status MemberWriter::symlink(const std::vector<std::string>& parent, const std::string& name,
                             const std::string& target, const Stamp& stamp) {
  const int dir = TRY(clear(parent, name));
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) return fail_errno();
  // No mode is set: a symlink's own mode is not changed.
  return set_owner_mode_times(dir, name, stamp, false);
}

Status MemberWriter::fifo(const std::vector<std::string>& parent, const std::string& name,
                          const Stamp& stamp) {
  const int dir = TRY(clear(parent, name));
  // The stamp's full mode is applied afterwards, since mknodat's bits are cut by the umask.
  if (::mknodat(dir, name.c_str(), S_IFIFO | (stamp.mode & 0777), 0) != 0) return fail_errno();
  return set_owner_mode_times(dir, name, stamp, true);
}

Status MemberWriter::hard_link(const std::vector<std::string>& parent, const std::string& name,
                               const std::string& target) {
  const int dir = TRY(clear(parent, name));
  std::vector<std::string> to = path_components(target);
  // A target with no components names nothing to link to.
  if (to.empty()) return fail_os(EINVAL);
  const std::string last = to.back();
  to.pop_back();
  // The target is reached from the home, component by component, like any other path.
  DirBeneath from = TRY(walk_beneath(home_, std::move(to)));
  // Without AT_SYMLINK_FOLLOW: a link there is linked itself, not followed.
  if (::linkat(from.dir.get(), last.c_str(), dir, name.c_str(), 0) != 0) return fail_errno();
  return {};
}

Status MemberWriter::restore_directory(const std::vector<std::string>& path, const Stamp& stamp) {
  std::vector<std::string> parent_path = path;
  // An empty path stands for the home itself, stamped as "." of the walk to no components.
  std::string name = ".";
  if (!parent_path.empty()) {
    name = std::move(parent_path.back());
    parent_path.pop_back();
  }
  // MissingDirs::Fail: a directory being stamped must already exist; it is never made here.
  const int parent = TRY(parent_dir(parent_path, MissingDirs::Fail));
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR);
  return set_owner_mode_times(parent, name, stamp, true);
}

}  // namespace radu::sync
