#include "sync/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>

#include "base/files.hpp"

namespace radu::sync {

namespace {

// Links followed in one walk, as the kernel allows.
constexpr int kMaxLinks = 40;

// What follows `prefix` in `parts`, or nullopt when `parts` does not start
// with it.
std::optional<std::vector<std::string>> after_prefix(const std::vector<std::string>& parts,
                                                     const std::vector<std::string>& prefix) {
  if (parts.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (parts[i] != prefix[i]) return std::nullopt;
  return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                  parts.end());
}

std::string joined(const std::vector<std::string>& parts, const std::string& last) {
  std::string out;
  for (const std::string& p : parts) {
    out += p;
    out += '/';
  }
  out += last;
  return out;
}

}  // namespace

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = slash + 1;
  }
  return out;
}

Result<std::vector<std::string>> relative_to_home(const std::string& home, std::string_view path) {
  auto relative = after_prefix(path_components(path), path_components(home));
  if (!relative || relative->empty()) return fail(kLeavesHome);
  return std::move(*relative);
}

Result<std::vector<std::string>> link_beneath(const std::string& home,
                                              const std::vector<std::string>& dir,
                                              std::string_view target) {
  std::vector<std::string> parts = path_components(target);
  if (target.empty() || target.front() != '/') {
    std::vector<std::string> out = dir;
    out.insert(out.end(), parts.begin(), parts.end());
    return out;
  }
  // An absolute target inside the home, spelt as the home is given or as
  // its links resolve.
  if (auto inside = after_prefix(parts, path_components(home))) return std::move(*inside);
  char* real = ::realpath(home.c_str(), nullptr);
  std::optional<std::vector<std::string>> inside;
  if (real != nullptr) inside = after_prefix(parts, path_components(real));
  std::free(real);
  if (!inside) return fail(kLeavesHome);
  return std::move(*inside);
}

Result<DirBeneath> walk_beneath(const std::string& home, std::vector<std::string> relative,
                                const WalkOptions& options) {
  const int home_fd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (home_fd < 0) return fail_errno();
  // The home, then each directory entered; an empty descriptor stands for
  // a directory assumed to be made later.
  std::vector<UniqueFd> walked;
  walked.emplace_back(home_fd);
  std::vector<std::string> canonical;

  std::deque<std::string> todo(relative.begin(), relative.end());
  int links = 0;
  int makes = 0;
  // Walks into the directory `c` of the top one (or assumes it).
  auto enter = [&](const std::string& c, int fd) {
    walked.emplace_back(fd);
    canonical.push_back(c);
  };
  // Puts a link's target in its place: a relative one is walked from where
  // the link stands, an absolute one from the home again.
  auto follow = [&](std::string_view target) -> Status {
    if (++links > kMaxLinks) return fail_os(ELOOP);
    std::vector<std::string> parts;
    if (!target.empty() && target.front() == '/') {
      parts = TRY(link_beneath(home, {}, target));
      walked.resize(1);
      canonical.clear();
    } else {
      parts = path_components(target);
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return {};
  };

  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      if (canonical.empty()) return fail(kLeavesHome);
      walked.pop_back();
      canonical.pop_back();
      continue;
    }
    const int top = walked.back().get();

    if (options.laid != nullptr) {
      auto it = options.laid->find(joined(canonical, c));
      if (it != options.laid->end()) {
        const Laid& laid = it->second;
        if (laid.kind == Laid::Kind::Link) {
          TRY(follow(laid.target));
          continue;
        }
        return fail_os(ENOTDIR);
      }
    }

    if (top < 0) {
      // Beneath a directory that is not there yet, nothing is.
      if (options.missing != MissingDirs::Assume) return fail_os(ENOENT);
      enter(c, -1);
      continue;
    }
    struct stat st {};
    if (::fstatat(top, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail_errno();
      if (options.missing == MissingDirs::Assume) {
        enter(c, -1);
        continue;
      }
      if (options.missing != MissingDirs::Make || ++makes > kMaxLinks) return fail_errno();
      if (::mkdirat(top, c.c_str(), 0777) == 0) {
        const int copy = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0 && options.made != nullptr)
          options.made->push_back(MadeDir{UniqueFd(copy), c});
        else if (copy >= 0) ::close(copy);
      } else if (errno != EEXIST) {
        return fail_errno();
      }
      todo.push_front(std::move(c));  // look again at what is there now
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = files::read_link_at(top, c);
      if (!target) return fail(std::move(target.error()));
      TRY(follow(*target));
      continue;
    }
    // Something else in the way: making a directory there would find the
    // name taken; only looking would find it is no directory.
    if (!S_ISDIR(st.st_mode))
      return fail_os(options.missing == MissingDirs::Make ? EEXIST : ENOTDIR);
    const int fd = ::openat(top, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    enter(c, fd);
  }
  return DirBeneath{std::move(walked.back()), std::move(canonical)};
}

Result<ParentBeneath> open_parent_beneath(const std::string& home, const std::string& path,
                                          std::vector<MadeDir>* made) {
  std::vector<std::string> relative = TRY(relative_to_home(home, path));
  std::string name = std::move(relative.back());
  relative.pop_back();
  WalkOptions options;
  if (made != nullptr) options = WalkOptions{MissingDirs::Make, made, nullptr};
  DirBeneath parent = TRY(walk_beneath(home, std::move(relative), options));
  return ParentBeneath{std::move(parent.dir), std::move(name)};
}

Result<ParentBeneath> open_final_beneath(const std::string& home, const std::string& path) {
  std::vector<std::string> relative = TRY(relative_to_home(home, path));
  for (int links = 0;;) {
    std::string name = std::move(relative.back());
    relative.pop_back();
    DirBeneath parent = TRY(walk_beneath(home, std::move(relative)));
    struct stat st {};
    if (::fstatat(parent.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      return ParentBeneath{std::move(parent.dir), std::move(name)};
    if (++links > kMaxLinks) return fail_os(ELOOP);
    auto target = TRY(files::read_link_at(parent.dir.get(), name));
    relative = TRY(link_beneath(home, parent.canonical, target));
    if (relative.empty()) return fail(kLeavesHome);  // the home itself
  }
}

}  // namespace radu::sync
