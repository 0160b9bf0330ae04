#include "sync/tar_members.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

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
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeAt = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kPrefix{345, 155};

std::string_view field(std::string_view block, Field f) { return block.substr(f.at, f.length); }

// A text field: up to its first NUL.
std::string text_field(std::string_view block, Field f) {
  std::string_view v = field(block, f);
  return std::string(v.substr(0, v.find('\0')));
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

// Whether the stored checksum matches the block's, summed unsigned or
// signed (both are in use), with the checksum field counted as spaces.
bool checksum_holds(std::string_view block) {
  const auto stored = number_field(block, kChecksum);
  if (!stored) return false;
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.at && i < kChecksum.at + kChecksum.length;
    const char c = in_field ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  const auto want = static_cast<std::int64_t>(*stored);
  return want == unsigned_sum || want == signed_sum;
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
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(data.data(), data.data() + space, length);
    if (ec != std::errc() || end != data.data() + space) return false;
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') return false;
    std::string_view record = data.substr(space + 1, length - space - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    if (!take(record.substr(0, eq), record.substr(eq + 1))) return false;
    data.remove_prefix(length);
  }
  return true;
}

}  // namespace

MemberCheck::MemberCheck(std::string home) : home_(std::move(home)) { block_.reserve(kBlock); }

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
      TRY(sink(part));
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
    if (*size > kMaxExtension) return fail(refuse({}, "tar extended header is too large" + at));
    extension_ = extension;
    extension_left_ = *size;
    extension_data_.clear();
    data_left_ = *rounded_up(*size);
    TRY(sink(block));
    if (data_left_ == 0) return extension_done();
    return {};
  }

  std::string name = text_field(block, kName);
  if (field(block, kMagic) == std::string_view("ustar\0", 6)) {
    const std::string prefix = text_field(block, kPrefix);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  if (long_name_) name = std::move(*long_name_);
  if (pax_path_) name = std::move(*pax_path_);
  std::string link = text_field(block, kLinkName);
  if (long_link_) link = std::move(*long_link_);
  if (pax_link_) link = std::move(*pax_link_);
  const std::uint64_t member_size = pax_size_.value_or(*size);
  long_name_.reset();
  long_link_.reset();
  pax_path_.reset();
  pax_link_.reset();
  pax_size_.reset();

  const auto data = rounded_up(member_size);
  if (!data) return fail(refuse(name, "tar header size cannot be read"));
  TRY(member(std::string_view(&type, 1), name, link, member_size));
  data_left_ = *data;
  return sink(block);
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
    // Keys that would move the member boundaries or rename every later
    // member cannot be followed here as tar follows them.
    if (key.starts_with("GNU.sparse.") ||
        (global && (key == "path" || key == "linkpath" || key == "size"))) {
      refused = "tar extended header \"" + std::string(key) + "\" cannot be checked";
      return true;
    }
    if (global) return true;
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string_view::npos)
      return false;
    if (key == "path") pax_path_ = std::string(value);
    if (key == "linkpath") pax_link_ = std::string(value);
    if (key == "size") {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return false;
      pax_size_ = n;
    }
    return true;
  });
  if (refused) return fail(refuse({}, *refused));
  if (!read) return fail(refuse({}, "tar extended header cannot be read"));
  return {};
}

Status MemberCheck::member(std::string_view type, std::string name, std::string link,
                           std::uint64_t size) {
  Laid::Kind kind = Laid::Kind::Other;
  bool hard_link = false;
  switch (type.front()) {
    case '0':
    case '\0':
    case '7': break;
    case '1': hard_link = true; break;
    case '2': kind = Laid::Kind::Link; break;
    case '5': kind = Laid::Kind::Directory; break;
    case '6': break;
    case '3':
    case '4': return fail(refuse(name, "a device node is not laid into the home"));
    default:
      return fail(refuse(name, "tar member type '" + utf8::lossy(type) + "' cannot be checked"));
  }
  const bool regular = !hard_link && kind == Laid::Kind::Other && type.front() != '6';
  if (!regular && size != 0) return fail(refuse(name, "tar member of this type holds data"));

  // The parents of `path` resolved beneath the home, with what earlier
  // members laid; nullopt when tar will not get that far (something in
  // the way that is no directory) or `path` is the home itself. A refusal
  // names the member.
  struct Reached {
    DirBeneath parent;
    std::string name;
  };
  auto reach = [&](const std::string& path) -> Result<std::optional<Reached>> {
    std::vector<std::string> parts = path_components(path);
    if ((!path.empty() && path.front() == '/') ||
        std::find(parts.begin(), parts.end(), "..") != parts.end())
      return fail(refuse(name, kLeavesHome));
    if (parts.empty()) return std::optional<Reached>();
    std::string last = std::move(parts.back());
    parts.pop_back();
    auto parent = walk_beneath(home_, std::move(parts), {MissingDirs::Assume, nullptr, &laid_});
    if (!parent) {
      if (parent.error().render() == kLeavesHome) return fail(refuse(name, kLeavesHome));
      return std::optional<Reached>();
    }
    return std::optional<Reached>(Reached{std::move(*parent), std::move(last)});
  };

  // A hard link's target is reached like a member: tar links what its
  // parents lead to.
  if (hard_link) TRY(reach(link));
  std::optional<Reached> reached = TRY(reach(name));
  if (!reached) return {};

  // Remembered for later members: every link, and whatever replaces an
  // entry that a walk would otherwise take from the disk or from an
  // earlier member.
  reached->parent.canonical.push_back(reached->name);
  std::string key = joined(reached->parent.canonical);
  if (kind == Laid::Kind::Link) {
    laid_[std::move(key)] = Laid{kind, std::move(link)};
    return {};
  }
  bool replaces = laid_.contains(key);
  if (!replaces && reached->parent.dir) {
    struct stat st {};
    const bool there =
        ::fstatat(reached->parent.dir.get(), reached->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    replaces =
        there && (S_ISLNK(st.st_mode) || (kind == Laid::Kind::Directory) != S_ISDIR(st.st_mode));
  }
  if (replaces) laid_[std::move(key)] = Laid{kind, {}};
  return {};
}

}  // namespace radu::sync
