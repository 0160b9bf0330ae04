#include "sync/tar_members.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace radu::sync {

namespace {

constexpr std::size_t kBlock = 512;
// The most an extended header (a long name, a pax record set) may hold;
// tar's own names are far shorter.
constexpr std::uint64_t kMaxExtension = std::uint64_t{1} << 20;

// Header fields: offset and length.
struct Field {
  std::size_t at;
  std::size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeAt = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kPrefix{345, 155};
constexpr std::string_view kPosixMagic("ustar\0", 6);

std::string_view field(std::string_view block, Field f) { return block.substr(f.at, f.length); }

// A text field: up to its first NUL.
std::string text_field(std::string_view block, Field f) {
  std::string_view v = field(block, f);
  return std::string(v.substr(0, v.find('\0')));
}

void put_field(std::string& block, Field f, std::string_view text) {
  block.replace(f.at, f.length,
                std::string(text.substr(0, f.length))
                    .append(f.length - std::min(f.length, text.size()), '\0'));
}

// A number field as tar reads it: leading spaces, octal digits, then a
// space or NUL; or base-256 (first byte 0x80) for a large one. Nullopt for
// anything else, also for a field without digits.
std::optional<std::uint64_t> number_field(std::string_view block, Field f) {
  std::string_view v = field(block, f);
  if (!v.empty() && static_cast<unsigned char>(v.front()) == 0x80) {
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (n > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      n = (n << 8) | static_cast<unsigned char>(v[i]);
    }
    return n;
  }
  std::size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '7'; ++i, ++digits) {
    if (n > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    n = (n << 3) | static_cast<std::uint64_t>(v[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  if (i < v.size() && v[i] != ' ' && v[i] != '\0') return std::nullopt;
  return n;
}

// The sum the checksum field holds: every byte, the field itself counted
// as spaces; unsigned or signed (both are in use).
std::int64_t header_sum(std::string_view block, bool signed_bytes) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.at && i < kChecksum.at + kChecksum.length;
    const char c = in_field ? ' ' : block[i];
    sum += signed_bytes ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  }
  return sum;
}

bool checksum_holds(std::string_view block) {
  const auto stored = number_field(block, kChecksum);
  if (!stored) return false;
  const auto want = static_cast<std::int64_t>(*stored);
  return want == header_sum(block, false) || want == header_sum(block, true);
}

// Writes the checksum of a header block changed or made here.
void seal(std::string& block) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o",
                static_cast<unsigned>(header_sum(block, false) & 0777777));
  block.replace(kChecksum.at, kChecksum.length, std::string(digits, 6) + std::string("\0 ", 2));
}

std::optional<std::uint64_t> rounded_up(std::uint64_t size) {
  if (size > std::numeric_limits<std::uint64_t>::max() - (kBlock - 1)) return std::nullopt;
  return (size + kBlock - 1) / kBlock * kBlock;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A pax record set: "<length> <key>=<value>\n" after one another. Calls
// `take` for each record; false when the set does not read as such.
template <class Take>
bool each_pax_record(std::string_view data, Take take) {
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    const auto parsed = text::parse_decimal(data.substr(0, space));
    if (!parsed) return false;
    const std::uint64_t length = *parsed;
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') return false;
    std::string_view record = data.substr(space + 1, length - space - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    if (!take(record.substr(0, eq), record.substr(eq + 1))) return false;
    data.remove_prefix(length);
  }
  return true;
}

// One pax record, its length counting itself.
// g++ 12 reports an overlap inside libstdc++ where a one-character literal is
// put in front of a std::string (`"x" + s`) and inlined here at -O3, where
// none can be (GCC bug 105329): the warning is off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string pax_record(std::string_view key, std::string_view value) {
  const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}
#pragma GCC diagnostic pop

// A pax time: decimal seconds, maybe negative, maybe with a fraction.
std::optional<struct timespec> pax_time(std::string_view value) {
  const std::size_t dot = value.find('.');
  const auto seconds = text::parse_signed_decimal(value.substr(0, dot));
  if (!seconds) return std::nullopt;
  long nanos = 0;
  if (dot != std::string_view::npos) {
    std::string_view fraction = value.substr(dot + 1);
    if (fraction.empty()) return std::nullopt;
    long scale = 100'000'000;
    for (char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  const bool negative = value.starts_with('-');
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(*seconds);
  t.tv_nsec = nanos;
  if (negative && nanos > 0) {
    t.tv_sec -= 1;
    t.tv_nsec = 1'000'000'000 - nanos;
  }
  return t;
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

// A header block of an extended header made here.
std::string extension_block(char type, std::uint64_t size) {
  std::string block(kBlock, '\0');
  put_field(block, kName, "././@PaxHeader");
  put_field(block, kMode, "0000644");
  put_field(block, kUid, "0000000");
  put_field(block, kGid, "0000000");
  char digits[16];
  std::snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(size));
  put_field(block, kSize, digits);
  put_field(block, kMtime, "00000000000");
  block[kTypeAt] = type;
  put_field(block, kMagic, kPosixMagic);
  put_field(block, kVersion, "00");
  seal(block);
  return block;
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
    : home_(std::move(home)), root_(::geteuid() == 0), umask_(current_umask()) {
  block_.reserve(kBlock);
}

Error MemberCheck::refuse(std::string_view path, std::string_view reason) {
  std::string shown = path.empty() ? std::string("tar stream") : utf8::lossy(path);
  refusal_ = Error(shown + ": " + std::string(reason));
  return *refusal_;
}

Status MemberCheck::feed(std::string_view bytes, const Sink& sink) {
  if (refusal_) return fail(*refusal_);
  while (!bytes.empty()) {
    if (ended_) return sink(bytes);
    if (data_left_ > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, bytes.size()));
      const std::string_view part = bytes.substr(0, n);
      if (extension_left_ > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(extension_left_, n));
        extension_data_.append(part.substr(0, take));
        extension_left_ -= take;
      }
      // A member's own extended headers wait for the member; everything
      // else goes on at once.
      if (extension_ != Extension::None && extension_ != Extension::GlobalPax)
        pending_.append(part);
      else TRY(sink(part));
      data_left_ -= n;
      consumed_ += n;
      bytes.remove_prefix(n);
      if (data_left_ == 0 && extension_ != Extension::None) TRY(extension_done());
      continue;
    }
    const std::size_t take = std::min(kBlock - block_.size(), bytes.size());
    block_.append(bytes.substr(0, take));
    consumed_ += take;
    bytes.remove_prefix(take);
    if (block_.size() == kBlock) {
      TRY(header(sink));
      block_.clear();
    }
  }
  return {};
}

Status MemberCheck::header(const Sink& sink) {
  const std::string_view block = block_;
  if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) {
    // The end of the archive: tar reads no header after it.
    ended_ = true;
    TRY(sink(std::exchange(pending_, {})));
    return sink(block);
  }
  // A header that does not read names no member: the stream is named.
  const std::string at = " at byte " + std::to_string(consumed_ - kBlock);
  if (!checksum_holds(block)) return fail(refuse({}, "tar header checksum does not match" + at));
  const auto size = number_field(block, kSize);
  if (!size) return fail(refuse({}, "tar header size cannot be read" + at));
  const char type = block[kTypeAt];

  Extension extension = Extension::None;
  switch (type) {
    case 'L': extension = Extension::LongName; break;
    case 'K': extension = Extension::LongLink; break;
    case 'x':
    case 'X': extension = Extension::Pax; break;
    case 'g': extension = Extension::GlobalPax; break;
    default: break;
  }
  if (extension != Extension::None) {
    // What one member's extended headers hold waits here: bounded, as tar's own are.
    if (*size > kMaxExtension || pending_.size() > 2 * kMaxExtension)
      return fail(refuse({}, "tar extended header is too large" + at));
    extension_ = extension;
    extension_left_ = *size;
    extension_data_.clear();
    data_left_ = *rounded_up(*size);
    if (extension == Extension::GlobalPax) TRY(sink(block));
    else pending_.append(block);
    if (data_left_ == 0) return extension_done();
    return {};
  }

  std::string name = text_field(block, kName);
  if (field(block, kMagic) == kPosixMagic) {
    const std::string prefix = text_field(block, kPrefix);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  if (long_name_) name = std::move(*long_name_);
  std::string link = text_field(block, kLinkName);
  if (long_link_) link = std::move(*long_link_);
  long_name_.reset();
  long_link_.reset();
  std::uint64_t member_size = *size;
  Meta meta;
  std::optional<std::string> unreadable;
  auto number = [&](Field f, std::string_view what) -> std::uint64_t {
    auto n = number_field(block, f);
    if (!n && !unreadable) unreadable = "tar header " + std::string(what) + " cannot be read";
    return n.value_or(0);
  };
  meta.mode = static_cast<mode_t>(number(kMode, "mode") & 07777);
  meta.uid = number(kUid, "owner");
  meta.gid = number(kGid, "group");
  meta.mtime.tv_sec = static_cast<time_t>(number(kMtime, "time"));
  for (const auto& [key, value] : pax_) {
    if (key == "path") name = value;
    if (key == "linkpath") link = value;
    if (key == "size") member_size = text::parse_decimal(value).value_or(0);
    if (key == "uid") meta.uid = text::parse_decimal(value).value_or(meta.uid);
    if (key == "gid") meta.gid = text::parse_decimal(value).value_or(meta.gid);
    if (key == "mtime") meta.mtime = pax_time(value).value_or(meta.mtime);
  }

  const auto data = rounded_up(member_size);
  if (!data) return fail(refuse(name, "tar header size cannot be read"));
  // The numbers matter only for what is laid here, which holds no data.
  if (unreadable && (type == '2' || type == '5' || type == '6'))
    return fail(refuse(name, *unreadable));
  const Route route = TRY(member(type, name, link, member_size, meta));
  std::vector<std::pair<std::string, std::string>> pax = std::exchange(pax_, {});
  std::string extensions = std::exchange(pending_, {});
  data_left_ = *data;
  switch (route) {
    case Route::Drop: return {};
    case Route::Pass: TRY(sink(extensions)); return sink(block);
    case Route::Rename: break;
  }
  // tar is handed the path the check resolved, in a pax header that takes
  // the place of the member's own extended headers (its other records
  // kept); the header's name fields are only a shortened copy.
  std::string records;
  for (const auto& [key, value] : pax)
    if (key != "path" && key != "linkpath") records += pax_record(key, value);
  const bool hard_link = type == '1';
  records += pax_record("path", *renamed_);
  if (hard_link) records += pax_record("linkpath", relinked_.value_or(link));
  std::string renamed = extension_block('x', records.size());
  renamed += records;
  renamed.append(*rounded_up(records.size()) - records.size(), '\0');
  std::string head(block);
  put_field(head, kName, *renamed_);
  if (hard_link) put_field(head, kLinkName, relinked_.value_or(link));
  if (field(head, kMagic) == kPosixMagic) put_field(head, kPrefix, "");
  seal(head);
  renamed_.reset();
  relinked_.reset();
  TRY(sink(renamed));
  return sink(head);
}

Status MemberCheck::extension_done() {
  const Extension done = std::exchange(extension_, Extension::None);
  std::string data = std::move(extension_data_);
  extension_data_.clear();
  if (done == Extension::LongName || done == Extension::LongLink) {
    data.resize(std::min(data.size(), data.find('\0')));
    (done == Extension::LongName ? long_name_ : long_link_) = std::move(data);
    return {};
  }
  std::optional<std::string> refused;
  const bool global = done == Extension::GlobalPax;
  const bool read = each_pax_record(data, [&](std::string_view key, std::string_view value) {
    // Keys that would move the member boundaries, or rename or restamp
    // every later member, cannot be followed here as tar follows them.
    if (key.starts_with("GNU.sparse.") ||
        (global && (key == "path" || key == "linkpath" || key == "size" || key == "uid" ||
                    key == "gid" || key == "mtime"))) {
      refused = "tar extended header \"" + std::string(key) + "\" cannot be checked";
      return true;
    }
    if (global) return true;
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string_view::npos)
      return false;
    if (key == "size" && !text::parse_decimal(value)) return false;
    if ((key == "uid" || key == "gid") && !text::parse_decimal(value)) return false;
    if (key == "mtime" && !pax_time(value)) return false;
    pax_.emplace_back(key, value);
    return true;
  });
  if (refused) return fail(refuse({}, *refused));
  if (!read) return fail(refuse({}, "tar extended header cannot be read"));
  return {};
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
  UniqueFd made_parent;
  int dir = at.parent.dir.get();
  if (!at.parent.dir) {
    // Its parent is not on disk yet: made as tar would make it.
    auto parent = walk_beneath(home_, at.parent.canonical, {MissingDirs::Make, nullptr, nullptr});
    if (!parent) return fail(refuse(member, parent.error().render()));
    made_parent = std::move(parent->dir);
    dir = made_parent.get();
  }
  const char* name = at.name.c_str();
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // A link there is replaced, not followed; one that leads out stays.
      std::vector<std::string> own = at.parent.canonical;
      own.push_back(at.name);
      auto whole = walk_beneath(home_, std::move(own), {MissingDirs::Assume, nullptr, nullptr});
      if (!whole && whole.error().render() == kLeavesHome) return fail(refuse(member, kLeavesHome));
    }
    // A file or a link that stays inside the home gives way, as tar lets it.
    if (!S_ISDIR(st.st_mode) && ::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
      return fail(refuse(member, Error::last_os().render()));
  } else if (errno != ENOENT) {
    return fail(refuse(member, Error::last_os().render()));
  }
  // Owner-only until tar has laid its contents; the member's own mode
  // comes at the end.
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST)
    return fail(refuse(member, Error::last_os().render()));
  UniqueFd made(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return fail(refuse(member, Error::last_os().render()));
  return made;
}

Result<MemberCheck::Route> MemberCheck::member(char type, const std::string& name,
                                               const std::string& link, std::uint64_t size,
                                               const Meta& meta) {
  enum class Kind { File, HardLink, Link, Directory, Fifo };
  Kind kind = Kind::File;
  switch (type) {
    case '0':
    case '\0':
    case '7': break;
    case '1': kind = Kind::HardLink; break;
    case '2': kind = Kind::Link; break;
    case '5': kind = Kind::Directory; break;
    case '6': kind = Kind::Fifo; break;
    case '3':
    case '4': return fail(refuse(name, "a device node is not laid into the home"));
    default:
      return fail(refuse(name, "tar member type '" + utf8::lossy(std::string_view(&type, 1)) +
                                   "' cannot be checked"));
  }
  if (kind != Kind::File && size != 0)
    return fail(refuse(name, "tar member of this type holds data"));

  // A hard link's target is reached like a member: tar links what its
  // parents lead to.
  std::optional<Reached> target;
  if (kind == Kind::HardLink) target = TRY(reach(name, link));
  std::optional<Reached> reached = TRY(reach(name, name));

  if (kind == Kind::Directory) {
    if (!reached && path_components(name).empty()) {
      dirs_.push_back(DirMember{{}, meta});  // the home itself
      return Route::Drop;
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
    dirs_.push_back(DirMember{std::move(path), meta});
    return Route::Drop;
  }
  if (!reached) {
    if (kind == Kind::File || kind == Kind::HardLink) return Route::Pass;
    return fail(refuse(name, "cannot be laid over the home"));
  }

  std::vector<std::string> path = reached->parent.canonical;
  path.push_back(reached->name);
  const std::string key = joined(path);
  Held held{Held::Kind::Link, reached->parent.canonical, reached->name, link, meta, false};
  switch (kind) {
    case Kind::Link:
      laid_[key] = Laid{Laid::Kind::Link, link};
      hold(std::move(held), key);
      return Route::Drop;
    case Kind::Fifo:
      held.kind = Held::Kind::Fifo;
      laid_[key] = Laid{Laid::Kind::Other, {}};
      hold(std::move(held), key);
      return Route::Drop;
    case Kind::HardLink:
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
          return Route::Drop;
        }
        if (to != path_components(link)) relinked_ = to_key;
      }
      break;
    case Kind::File:
    case Kind::Directory: break;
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
  if (path != path_components(name)) renamed_ = key;
  if (relinked_ && !renamed_) renamed_ = key;
  if (!renamed_) return Route::Pass;
  return Route::Rename;
}

// ---- after tar ---------------------------------------------------------------------

Status MemberCheck::set_owner_mode_times(int parent, const char* name, const Meta& meta,
                                         bool mode) const {
  // Owner first: a change of owner may clear the set-id bits of the mode.
  if (root_ && ::fchownat(parent, name, static_cast<uid_t>(meta.uid), static_cast<gid_t>(meta.gid),
                          AT_SYMLINK_NOFOLLOW) != 0)
    return fail_errno();
  if (mode) {
    const mode_t bits = root_ ? meta.mode : meta.mode & 0777 & ~umask_;
    if (::fchmodat(parent, name, bits, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, meta.mtime};
  if (::utimensat(parent, name, times, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return {};
}

Result<int> MemberCheck::parent_dir(const std::vector<std::string>& parts, MissingDirs missing,
                                    LastParent& last) const {
  if (last.dir && last.parts == parts) return last.dir.get();
  DirBeneath parent = TRY(walk_beneath(home_, parts, {missing, nullptr, nullptr}));
  last = LastParent{parts, std::move(parent.dir)};
  return last.dir.get();
}

Status MemberCheck::lay(const Held& held, LastParent& last) const {
  const int dir = TRY(parent_dir(held.parent, MissingDirs::Make, last));
  const char* name = held.name.c_str();
  // What stands there gives way, as tar lets it: a directory only when empty.
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (::unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      return fail_errno();
  }
  switch (held.kind) {
    case Held::Kind::Link:
      if (::symlinkat(held.target.c_str(), dir, name) != 0) return fail_errno();
      return set_owner_mode_times(dir, name, held.meta, false);
    case Held::Kind::Fifo:
      if (::mknodat(dir, name, S_IFIFO | (held.meta.mode & 0777), 0) != 0) return fail_errno();
      return set_owner_mode_times(dir, name, held.meta, true);
    case Held::Kind::HardLink: {
      std::vector<std::string> to = path_components(held.target);
      const std::string target = to.back();
      to.pop_back();
      DirBeneath from = TRY(walk_beneath(home_, std::move(to)));
      if (::linkat(from.dir.get(), target.c_str(), dir, name, 0) != 0) return fail_errno();
      return {};
    }
  }
  return {};
}

Status MemberCheck::restore(const DirMember& dir, LastParent& last) const {
  std::vector<std::string> parent_path = dir.path;
  std::string name = ".";
  if (!parent_path.empty()) {
    name = std::move(parent_path.back());
    parent_path.pop_back();
  }
  const int parent = TRY(parent_dir(parent_path, MissingDirs::Fail, last));
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR);
  return set_owner_mode_times(parent, name.c_str(), dir.meta, true);
}

Status MemberCheck::finish() {
  // Every step is tried, so that one that fails leaves no directory behind
  // with the owner-only mode it was made with; the first failure is told.
  Status first;
  auto keep = [&first](Status step) {
    if (!step && first) first = std::move(step);
  };
  LastParent last;
  for (const Held& held : held_) {
    if (held.replaced) continue;
    std::vector<std::string> path = held.parent;
    path.push_back(held.name);
    keep(with_context(lay(held, last), "cannot lay " + utf8::lossy(joined(path))));
  }
  // Innermost first, so that a directory made read-only never stands in
  // the way of one beneath it; the last member of a path counts.
  std::unordered_set<std::string> done;
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    const std::string key = joined(it->path);
    if (!done.insert(key).second) continue;
    const std::string shown = key.empty() ? home_ : utf8::lossy(key);
    keep(with_context(restore(*it, last), "cannot set the owner, mode and times of " + shown));
  }
  return first;
}

}  // namespace radu::sync
