// Every change the sync rounds make beneath the home: the down round's
// files, the archive-down round's removals, and the part of an archive
// layer that the daemon lays itself.
//
// Who lays what of an archive layer (sync/tar_members.hpp decides, member
// by member, from its own reading of the stream):
//
//   | tar member                           | laid by                       | owner, mode, times   |
//   |--------------------------------------|-------------------------------|----------------------|
//   | regular file ('0', '\0', '7')        | GNU tar, from the stream that | GNU tar              |
//   |                                      | the member check writes to it |                      |
//   | hard link ('1') to a file tar lays   | GNU tar, from that stream     | (its file's)         |
//   | directory ('5')                      | the daemon, as its members    | the daemon, once tar |
//   |                                      | arrive                        | has ended            |
//   | symbolic link ('2')                  | the daemon, once tar has      | the daemon: owner    |
//   |                                      | ended, in stream order        | and times            |
//   | FIFO ('6')                           | as symbolic links             | the daemon           |
//   | hard link ('1') to what the          | the daemon, after its         | (its target's)       |
//   | daemon laid                          | target                        |                      |
//   | character or block device ('3', '4') | refused: ends the layer       |                      |
//   | sparse file ('S', "GNU.sparse.*")    | refused: ends the layer       |                      |
//   | any other type                       | refused: ends the layer       |                      |
//
// Owners are set only when the daemon runs as root, as tar sets them;
// otherwise the modes of directories and FIFOs lose the bits of the umask.
//
// How a path is reached: from a descriptor of the home, one component at a
// time, never letting the kernel follow a link (sync/beneath.hpp reads a
// link and walks its target only while that stays inside the home). What
// is changed is then one entry of a directory so reached, named by a single
// component and acted on through the directory's descriptor: made by
// openat with O_EXCL | O_NOFOLLOW, mkdirat, symlinkat, mknodat or linkat
// (none of which follows an entry that is there), renamed or unlinked by
// name (neither follows one), opened with O_NOFOLLOW before anything inside
// it is touched, and given its owner, mode and times by the *at calls with
// AT_SYMLINK_NOFOLLOW. A directory swapped for a link after it was reached
// changes nothing outside the home: its descriptor still names the
// directory that was reached. Everything here blocks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "sync/beneath.hpp"

namespace radu::sync {

// ---- entries of a directory reached beneath the home ----------------------------------
//
// `dir` is a directory that walk_beneath() or open_parent_beneath() answered
// (O_PATH will do); `name` is one component: a name that is empty, holds "/"
// or is ".." is refused with EINVAL.

// Creates the new file `name` for writing, mode 0666 before the umask:
// never over an entry that is there, never through a link (O_EXCL,
// O_NOFOLLOW). Its bytes go through the descriptor answered.
Result<UniqueFd> create_new_file(int dir, const std::string& name);

// Gives the file that create_new_file() answered as `file` the mode `mode`,
// through its descriptor.
Status set_file_mode(int file, mode_t mode);

// Renames `from` over `to`, both in `dir`; whatever `to` named (a file, a
// link) is replaced, not followed.
Status rename_into_place(int dir, const std::string& from, const std::string& to);

// Unlinks `name`, anything but a directory; a link is unlinked itself.
Status unlink_entry(int dir, const std::string& name);

// Removes the directory `name` when it is empty.
Status remove_empty_directory(int dir, const std::string& name);

// Removes `name` without following it: a directory after everything inside
// it, anything else unlinked. An entry that is already gone counts as
// removed.
Status remove_entry(int dir, const std::string& name, bool is_dir);

// ---- paths beneath the home --------------------------------------------------------------

// Removes `path` (absolute, inside `home`) as remove_entry() does. Links
// among its parent directories are followed only while they stay inside the
// home (kLeavesHome otherwise); a path that is not there is left alone.
Status remove_path_beneath(const std::string& home, const std::string& path);

// What a member says of its owner, mode and modification time.
struct Stamp {
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  mode_t mode = 0;
  struct timespec mtime {};
};

// Makes the directory `name` in `parent` (which is made with its missing
// ancestors, as tar makes them, when it is not on disk yet) with the
// owner-only mode 0700 that it keeps until tar has laid its contents, and
// answers it opened (O_PATH). A directory there is used; a file or a link
// that stays inside the home gives way; a link there that leads out is
// kLeavesHome.
Result<UniqueFd> make_member_directory(const std::string& home, const DirBeneath& parent,
                                       const std::string& name);

// Lays, once tar has ended, what the daemon lays itself, and gives the
// directories their owners, modes and times. Paths are relative to the home
// with no links in them (as the member check resolved them); the parent
// reached last is kept for the next step in the same directory.
class MemberWriter {
 public:
  // `root`: owners are set and modes given whole; otherwise the modes of
  // directories and FIFOs lose the bits of `umask`, as tar's do.
  MemberWriter(std::string home, bool root, mode_t umask);

  // symlink(), fifo() and hard_link() lay `name` in `parent` (made when
  // missing); what stands there gives way first, a directory only when
  // empty.

  // A symbolic link holding `target`, with its owner and times.
  Status symlink(const std::vector<std::string>& parent, const std::string& name,
                 const std::string& target, const Stamp& stamp);
  // A FIFO with its owner, mode and times.
  Status fifo(const std::vector<std::string>& parent, const std::string& name, const Stamp& stamp);
  // A hard link to `target` (components joined by "/").
  Status hard_link(const std::vector<std::string>& parent, const std::string& name,
                   const std::string& target);

  // The owner, mode and times of the directory `path` (empty for the home
  // itself), which must be a directory.
  Status restore_directory(const std::vector<std::string>& path, const Stamp& stamp);

 private:
  Result<int> parent_dir(const std::vector<std::string>& parts, MissingDirs missing);
  // The parent of `name` (made when missing), with whatever stood at `name` gone.
  Result<int> clear(const std::vector<std::string>& parent, const std::string& name);
  Status set_owner_mode_times(int parent, const std::string& name, const Stamp& stamp,
                              bool mode) const;

  std::string home_;
  bool root_;
  mode_t umask_;
  // The parent directory of the step before.
  std::vector<std::string> last_parts_;
  UniqueFd last_dir_;
};

}  // namespace radu::sync
