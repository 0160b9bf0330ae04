#include "sync/tar_members.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <unordered_set>

#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "sync/home_writes.hpp"

namespace radu::sync {

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The process's file creation mask, read without changing it.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    std::string_view v = std::string_view(line).substr(6);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    unsigned mask = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mask, 8);
    if (ec == std::errc()) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// A second descriptor of the same directory (none for one not on disk yet).
DirBeneath copy(const DirBeneath& dir) {
  UniqueFd fd;
  if (dir.dir) fd.reset(::fcntl(dir.dir.get(), F_DUPFD_CLOEXEC, 0));
  return DirBeneath{std::move(fd), dir.canonical};
}

}  // namespace

struct MemberCheck::Reached {
  DirBeneath parent;  // with the links the check knows of resolved
  std::string name;
};

MemberCheck::MemberCheck(std::string home)
    : home_(std::move(home)), root_(::geteuid() == 0), umask_(current_umask()) {}

Error MemberCheck::refuse(std::string_view path, std::string_view reason) {
  std::string shown = path.empty() ? std::string("tar stream") : utf8::lossy(path);
  refusal_ = Error(shown + ": " + std::string(reason));
  return *refusal_;
}

// What the reader hands on, turned into what tar is handed.
class MemberCheck::Reading : public TarHandler {
 public:
  Reading(MemberCheck& check, const Sink& sink) : check_(check), sink_(sink) {}

  Status member(const TarMember& m) override {
    const std::optional<TarMember> handed = TRY(check_.member(m));
    check_.passing_.reset();
    if (!handed) return {};
    // tar is handed the paths the check resolved, in a header made here.
    check_.passing_ = m.size;
    return sink_(tar_header(*handed));
  }
  Status data(std::string_view bytes) override {
    if (!check_.passing_) return {};
    return sink_(bytes);
  }
  Status member_end() override {
    if (!check_.passing_) return {};
    return sink_(tar_padding(*std::exchange(check_.passing_, std::nullopt)));
  }
  Status archive_end() override { return sink_(tar_end()); }

 private:
  MemberCheck& check_;
  const Sink& sink_;
};

Status MemberCheck::feed(std::string_view bytes, const Sink& sink) {
  if (refusal_) return fail(*refusal_);
  Reading reading(*this, sink);
  Status fed = reader_.feed(bytes, reading);
  if (!fed && !refusal_ && reader_.refusal()) refusal_ = *reader_.refusal();
  return fed;
}

Status MemberCheck::end(const Sink& sink) {
  if (refusal_) return fail(*refusal_);
  Reading reading(*this, sink);
  Status ended = reader_.finish(reading);
  if (!ended && !refusal_ && reader_.refusal()) refusal_ = *reader_.refusal();
  return ended;
}

Result<std::optional<MemberCheck::Reached>> MemberCheck::reach(const std::string& member,
                                                               const std::string& path) {
  std::vector<std::string> parts = path_components(path);
  if ((!path.empty() && path.front() == '/') ||
      std::find(parts.begin(), parts.end(), "..") != parts.end())
    return fail(refuse(member, kLeavesHome));
  if (parts.empty()) return std::optional<Reached>();
  std::string last = std::move(parts.back());
  parts.pop_back();
  // Out of the home by what is on disk now, or by what the earlier members
  // lay: tar may fail to lay one of those (a hard link to nothing), and
  // then finds the disk as it was.
  // Members come in walk order: most share the parent of the one before.
  if (parent_cache_ && parent_cache_->changes == changes_ && parent_cache_->parts == parts)
    return std::optional<Reached>(Reached{copy(parent_cache_->parent), std::move(last)});
  auto on_disk = walk_beneath(home_, parts, {MissingDirs::Assume, nullptr, nullptr});
  if (!on_disk && on_disk.error().render() == kLeavesHome) return fail(refuse(member, kLeavesHome));
  auto parent = walk_beneath(home_, parts, {MissingDirs::Assume, nullptr, &laid_});
  if (!parent) {
    if (parent.error().render() == kLeavesHome) return fail(refuse(member, kLeavesHome));
    // Something in the way that is no directory: tar will not get that far.
    return std::optional<Reached>();
  }
  parent_cache_ = ParentCache{std::move(parts), changes_, copy(*parent)};
  return std::optional<Reached>(Reached{std::move(*parent), std::move(last)});
}

void MemberCheck::hold(Held held, const std::string& key) {
  ++changes_;
  if (auto it = held_at_.find(key); it != held_at_.end()) held_[it->second].replaced = true;
  held_at_[key] = held_.size();
  held_.push_back(std::move(held));
}

Result<UniqueFd> MemberCheck::make_directory(const std::string& member, const Reached& at) {
  auto made = make_member_directory(home_, at.parent, at.name);
  if (!made) return fail(refuse(member, made.error().render()));
  return made;
}

Result<std::optional<TarMember>> MemberCheck::member(const TarMember& m) {
  using Type = TarMember::Type;
  const std::optional<TarMember> drop;
  const std::string& name = m.name;
  const std::string& link = m.link;
  const Stamp stamp{m.uid, m.gid, m.mode, m.mtime};

  // A hard link's target is reached like a member: tar links what its
  // parents lead to.
  std::optional<Reached> target;
  if (m.type == Type::HardLink) target = TRY(reach(name, link));
  std::optional<Reached> reached = TRY(reach(name, name));

  if (m.type == Type::Directory) {
    if (!reached && path_components(name).empty()) {
      dirs_.push_back(DirMember{{}, stamp});  // the home itself
      return drop;
    }
    if (!reached) {
      // Something in the way of its parents that is no directory.
      std::vector<std::string> parents = path_components(name);
      parents.pop_back();
      auto parent = walk_beneath(home_, std::move(parents), {MissingDirs::Assume, nullptr, &laid_});
      return fail(refuse(name, parent ? "cannot be reached" : parent.error().render()));
    }
    std::vector<std::string> path = reached->parent.canonical;
    path.push_back(reached->name);
    const std::string key = joined(path);
    // Its own name must not lead out either, by a link an earlier member
    // lays (checked here) or one on disk (checked where it is made).
    if (auto it = laid_.find(key); it != laid_.end() && it->second.kind == Laid::Kind::Link) {
      auto whole = walk_beneath(home_, path, {MissingDirs::Assume, nullptr, &laid_});
      if (!whole && whole.error().render() == kLeavesHome) return fail(refuse(name, kLeavesHome));
    }
    UniqueFd made = TRY(make_directory(name, *reached));
    ++changes_;
    laid_.erase(key);
    if (auto it = held_at_.find(key); it != held_at_.end()) held_[it->second].replaced = true;
    // The members that follow are mostly inside it.
    parent_cache_ = ParentCache{path_components(name), changes_, DirBeneath{std::move(made), path}};
    dirs_.push_back(DirMember{std::move(path), stamp});
    return drop;
  }
  if (!reached) {
    if (m.type == Type::File || m.type == Type::HardLink) return std::optional<TarMember>(m);
    return fail(refuse(name, "cannot be laid over the home"));
  }

  std::vector<std::string> path = reached->parent.canonical;
  path.push_back(reached->name);
  const std::string key = joined(path);
  Held held{Held::Kind::Link, reached->parent.canonical, reached->name, link, stamp, false};
  // What tar is handed: the paths with the links among their parents
  // resolved.
  TarMember handed = m;
  handed.name = key;
  switch (m.type) {
    case Type::Symlink:
      laid_[key] = Laid{Laid::Kind::Link, link};
      hold(std::move(held), key);
      return drop;
    case Type::Fifo:
      held.kind = Held::Kind::Fifo;
      laid_[key] = Laid{Laid::Kind::Other, {}};
      hold(std::move(held), key);
      return drop;
    case Type::HardLink:
      if (target) {
        std::vector<std::string> to = target->parent.canonical;
        to.push_back(target->name);
        const std::string to_key = joined(to);
        // A link to something laid here is laid here too, after it.
        if (held_at_.contains(to_key) && !held_[held_at_[to_key]].replaced) {
          held.kind = Held::Kind::HardLink;
          held.target = to_key;
          laid_[key] = Laid{Laid::Kind::Other, {}};
          hold(std::move(held), key);
          return drop;
        }
        handed.link = to_key;
      }
      break;
    case Type::File:
    case Type::Directory: break;
  }

  // tar lays it: whatever was held back for this path gives way, and what
  // it replaces is remembered for later members.
  if (auto it = held_at_.find(key); it != held_at_.end()) {
    held_[it->second].replaced = true;
    held_at_.erase(it);
  }
  bool replaces = laid_.contains(key);
  if (!replaces && reached->parent.dir) {
    struct stat st {};
    // Only a link or a directory there would lead a later member elsewhere.
    replaces = ::fstatat(reached->parent.dir.get(), reached->name.c_str(), &st,
                         AT_SYMLINK_NOFOLLOW) == 0 &&
               (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode));
  }
  if (replaces) {
    laid_[key] = Laid{Laid::Kind::Other, {}};
    ++changes_;
  }
  return std::optional<TarMember>(std::move(handed));
}

// ---- after tar ---------------------------------------------------------------------

Status MemberCheck::finish() {
  // Every step is tried, so that one that fails leaves no directory behind
  // with the owner-only mode it was made with; the first failure is told.
  Status first;
  auto keep = [&first](Status step) {
    if (!step && first) first = std::move(step);
  };
  MemberWriter writer(home_, root_, umask_);
  auto lay = [&](const Held& held) -> Status {
    switch (held.kind) {
      case Held::Kind::Link: return writer.symlink(held.parent, held.name, held.target, held.stamp);
      case Held::Kind::Fifo: return writer.fifo(held.parent, held.name, held.stamp);
      case Held::Kind::HardLink: return writer.hard_link(held.parent, held.name, held.target);
    }
    return {};
  };
  for (const Held& held : held_) {
    if (held.replaced) continue;
    std::vector<std::string> path = held.parent;
    path.push_back(held.name);
    keep(with_context(lay(held), "cannot lay " + utf8::lossy(joined(path))));
  }
  // Innermost first, so that a directory made read-only never stands in
  // the way of one beneath it; the last member of a path counts.
  std::unordered_set<std::string> done;
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    const std::string key = joined(it->path);
    if (!done.insert(key).second) continue;
    const std::string shown = key.empty() ? home_ : utf8::lossy(key);
    keep(with_context(writer.restore_directory(it->path, it->stamp),
                      "cannot set the owner, mode and times of " + shown));
  }
  return first;
}

}  // namespace radu::sync
