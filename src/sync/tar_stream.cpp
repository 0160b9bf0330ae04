/*
 * Reads a tar stream, in pieces of any size, into checked members for a TarHandler, and writes the
 * headers, padding and end blocks that go with members passed on. TarReader::feed collects
 * 512-byte header blocks and counts down extended-header data, member data and padding. header()
 * turns each block into a TarMember, taking names and values from the long-name, long-link or pax
 * header that came just before it. extension_done() stores those values until that next header.
 * The first refusal is kept, and every later feed() or finish() answers it again.
 */
#include "sync/tar_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "sync/beneath.hpp"

namespace radu::sync {

namespace {

// Headers, and each member's data with its padding, fill whole 512-byte blocks.
constexpr std::size_t kBlock = 512;
// The most an extended header (a long name, a pax record set) may hold;
// tar's own are far shorter.
constexpr std::uint64_t kMaxExtension = std::uint64_t{1} << 20;
// Sizes from a header or a pax record are capped here, so each one also fits a signed 64-bit
// number.
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();
// Owners and groups above 32 bits are refused.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint32_t>::max();

// A byte range within the 512-byte header block.
struct Field {
  std::size_t at;
  std::size_t length;
};
// The ustar header layout; every field lies inside the block, so field() never clips.
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeAt = 156;
constexpr Field kLinkName{157, 100};
// Eight bytes: the six-byte magic and the two-byte version. POSIX writes "ustar\0" then "00", and
// GNU writes "ustar  \0".
constexpr Field kMagic{257, 8};  // magic and version
constexpr Field kPrefix{345, 155};
constexpr std::string_view kPosixMagic(
    "ustar\0"
    "00",
    8);
constexpr std::string_view kGnuMagic("ustar  \0", 8);

std::string_view field(std::string_view block, Field f) { return block.substr(f.at, f.length); }

// A text field: up to its first NUL.
std::string_view text_field(std::string_view block, Field f) {
  // A field filled to its end with no NUL is taken whole, because find() then answers npos.
  std::string_view v = field(block, f);
  return v.substr(0, v.find('\0'));
}

// A number field. Octal: leading spaces, at least one digit, then nothing
// but NUL and space. Base-256 (when `binary`): a first byte of 0x80 and the
// value in the bytes after it, or 0xff and a negative value in two's
// complement. Nullopt for anything else or a value past 64 bits.
struct Number {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
// Every field read here has at least 8 bytes, so front() always has a byte to read.
std::optional<Number> number_field(std::string_view block, Field f, bool binary) {
  std::string_view v = field(block, f);
  const auto first = static_cast<unsigned char>(v.front());
  if (binary && (first == 0x80 || first == 0xff)) {
    const bool negative = first == 0xff;
    // The bytes after the first, as an unsigned number; for a negative one
    // its two's complement over those bytes.
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const auto byte = static_cast<unsigned char>(v[i]);
      const unsigned char expected_high = negative ? 0xff : 0x00;
      // Example: in a 12-byte field the bytes at 1 to 3 sit above the low 64 bits and must be the
      // sign's fill; bytes 4 to 11 form the value.
      if (v.size() - i > 8) {
        // Bytes above 64 bits: only the sign's own filling.
        if (byte != expected_high) return std::nullopt;
        continue;
      }
      n = (n << 8) | byte;
    }
    if (!negative) return Number{false, n};
    // -(2^64 - n): at least one bit of the 64 must be clear for the value
    // to fit, else it is below -(2^64).
    if (n == 0) return std::nullopt;
    return Number{true, ~n + 1};
  }
  std::size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '7'; ++i, ++digits) {
    // The check runs before the shift: a value above max>>3 would lose bits when shifted 3 places
    // left.
    if (n > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    n = (n << 3) | static_cast<std::uint64_t>(v[i] - '0');
  }
  // A field of only spaces or NULs has no digits and is refused, so it is never read as zero.
  if (digits == 0) return std::nullopt;
  for (; i < v.size(); ++i)
    if (v[i] != ' ' && v[i] != '\0') return std::nullopt;
  return Number{false, n};
}

// Base-256 is allowed unless `binary` is false; the checksum and the mode are read in octal only.
std::optional<std::uint64_t> unsigned_field(std::string_view block, Field f, std::uint64_t max,
                                            bool binary = true) {
  auto n = number_field(block, f, binary);
  if (!n || n->negative || n->magnitude > max) return std::nullopt;
  return n->magnitude;
}

std::optional<struct timespec> time_field(std::string_view block, Field f) {
  auto n = number_field(block, f, true);
  if (!n) return std::nullopt;
  struct timespec t {};
  if (!n->negative) {
    if (n->magnitude > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max()))
      return std::nullopt;
    t.tv_sec = static_cast<time_t>(n->magnitude);
    return t;
  }
  // A magnitude of exactly 2^63 is set straight to the minimum, because negating it as time_t
  // would overflow.
  constexpr std::uint64_t kMost = std::uint64_t{1} << 63;  // |min of time_t|
  if (n->magnitude > kMost) return std::nullopt;
  t.tv_sec = n->magnitude == kMost ? std::numeric_limits<time_t>::min()
                                   : -static_cast<time_t>(n->magnitude);
  return t;
}

// The sum the checksum field holds: every byte, the field itself counted
// as spaces; unsigned or signed (both are in use).
std::int64_t header_sum(std::string_view block, bool signed_bytes) {
  std::int64_t sum = 0;
  // The checksum field is counted as eight spaces, as the writer counted it before filling it in.
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.at && i < kChecksum.at + kChecksum.length;
    const char c = in_field ? ' ' : block[i];
    sum += signed_bytes ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  }
  return sum;
}

bool checksum_holds(std::string_view block) {
  // Read in octal only, with a limit of 8^7. The largest possible sum is about 512*255, so any
  // real checksum fits under that limit.
  const auto stored = unsigned_field(block, kChecksum, 8 * 8 * 8 * 8 * 8 * 8 * 8, false);
  if (!stored) return false;
  const auto want = static_cast<std::int64_t>(*stored);
  return want == header_sum(block, false) || want == header_sum(block, true);
}

// The zero bytes that fill a member's data of `size` bytes up to whole
// blocks.
std::uint64_t padding_of(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// A pax time: an optional '-', decimal seconds, and an optional fraction of
// one to nine digits.
std::optional<struct timespec> pax_time(std::string_view value) {
  // Example: "-1.5" gives whole "-1", seconds -1 and nanos 500000000. The step below then makes
  // that tv_sec -2 and tv_nsec 500000000, which is -1.5.
  const std::size_t dot = value.find('.');
  const std::string_view whole = value.substr(0, dot);
  const bool negative = whole.starts_with('-');
  // A bare "-", or nothing before the dot, is refused before any parsing.
  if (whole.size() == (negative ? 1u : 0u)) return std::nullopt;
  const auto seconds = text::parse_signed_decimal(whole);
  if (!seconds) return std::nullopt;
  long nanos = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = value.substr(dot + 1);
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    // The first digit of the fraction stands for tenths of a second, which is 10^8 nanoseconds.
    long scale = 100'000'000;
    for (char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(*seconds);
  t.tv_nsec = nanos;
  // timespec keeps tv_nsec non-negative, so a negative time with a fraction borrows one second.
  if (negative && nanos > 0) {
    if (t.tv_sec == std::numeric_limits<time_t>::min()) return std::nullopt;
    t.tv_sec -= 1;
    t.tv_nsec = 1'000'000'000 - nanos;
  }
  return t;
}

// A key is printable ASCII without blanks and '=' (extended attribute
// names make keys of most of it).
bool is_key_byte(char c) { return c > ' ' && c < 0x7f && c != '='; }

// A pax record set: "<length> <key>=<value>\n" after one another, each
// length exact and written without leading zeros, nothing after the last.
// Calls `take` for each record; false when the set does not read so.
template <class Take>
bool each_pax_record(std::string_view data, Take take) {
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    // The leading-'0' test refuses both padded lengths and a length of zero.
    if (space == std::string_view::npos || space == 0 || data.front() == '0') return false;
    const auto parsed = text::parse_decimal(data.substr(0, space));
    if (!parsed) return false;
    const std::uint64_t length = *parsed;
    // Example: "11 path=ab\n" has space 2 and length 11 > 5, and byte 10 is '\n'. The record is
    // then substr(3, 7) = "path=ab". The lower bound leaves room for at least a one-byte key and
    // '='.
    if (length <= space + 3 || length > data.size() || data[length - 1] != '\n') return false;
    const std::string_view record = data.substr(space + 1, length - space - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const std::string_view key = record.substr(0, eq);
    if (!std::all_of(key.begin(), key.end(), is_key_byte)) return false;
    if (!take(key, record.substr(eq + 1))) return false;
    data.remove_prefix(length);
  }
  return true;
}

// One pax record, its length counting itself.
std::string pax_record(std::string_view key, std::string_view value) {
  // The length counts its own digits. Example: key "path" and value "ab" give body 9; length 10
  // would need 2+9=11, while 11 gives 2+9=11, so the record is "11 path=ab\n".
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  std::string out = std::to_string(length);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
  return out;
}

void put_text(std::string& block, Field f, std::string_view text) {
  // At most the field's length is copied, and replacing with the same count keeps the block at 512
  // bytes; bytes not written keep the block's NULs.
  block.replace(f.at, std::min(f.length, text.size()), text.substr(0, f.length));
}

void put_octal(std::string& block, Field f, std::uint64_t value) {
  // Zero-padded to length-1 digits, so the field's last byte stays NUL. Callers pass values within
  // octal_limit(f): tar_header fits each one, and modes are masked to 07777.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(f.length - 1),
                static_cast<unsigned long long>(value));
  put_text(block, f, std::string_view(digits, f.length - 1));
}

// The largest value an octal field of `f` holds with its closing NUL.
std::uint64_t octal_limit(Field f) { return (std::uint64_t{1} << (3 * (f.length - 1))) - 1; }

void seal(std::string& block) {
  // Six octal digits, then NUL and space. The sum never exceeds 0777777, because 504*255 plus 256
  // for the spaces is about 128776.
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o",
                static_cast<unsigned>(header_sum(block, false) & 0777777));
  block.replace(kChecksum.at, kChecksum.length, std::string(digits, 6) + std::string("\0 ", 2));
}

std::string header_block(char type, std::string_view name, std::string_view link, mode_t mode,
                         std::uint64_t uid, std::uint64_t gid, std::uint64_t size,
                         std::uint64_t mtime) {
  // The block starts as 512 NULs, so fields not written here (prefix, owner names, device numbers)
  // stay zero. seal() runs last, because the sum covers every other byte.
  std::string block(kBlock, '\0');
  put_text(block, kName, name);
  put_octal(block, kMode, mode);
  put_octal(block, kUid, uid);
  put_octal(block, kGid, gid);
  put_octal(block, kSize, size);
  put_octal(block, kMtime, mtime);
  block[kTypeAt] = type;
  put_text(block, kLinkName, link);
  put_text(block, kMagic, kPosixMagic);
  seal(block);
  return block;
}

// A time as a pax record writes it: seconds, and a fraction without
// trailing zeros when there is one ("-1.5" is half a second before -1).
std::string pax_time_text(const struct timespec& t) {
  // This inverts pax_time. Example: tv_sec -2 with 500000000 ns gives seconds -1 and nanos
  // 500000000, written "-1.5". A tv_sec of -1 gives seconds 0, so the "-" is written by hand to
  // get "-0.5".
  if (t.tv_nsec == 0) return std::to_string(static_cast<long long>(t.tv_sec));
  long long seconds = t.tv_sec;
  long nanos = t.tv_nsec;
  std::string out;
  if (seconds < 0) {
    seconds += 1;
    nanos = 1'000'000'000 - nanos;
    out = "-";
    out += std::to_string(-seconds);
  } else {
    out = std::to_string(seconds);
  }
  char fraction[16];
  // Leading zeros keep each digit in place: 5000000 ns prints "005000000" and ends as ".005".
  std::snprintf(fraction, sizeof fraction, "%09ld", nanos);
  std::string_view f(fraction);
  while (f.ends_with('0')) f.remove_suffix(1);
  out += '.';
  out += f;
  return out;
}

}  // namespace

bool TarMember::operator==(const TarMember& other) const {
  // struct timespec has no ==, so its two fields are compared one by one.
  return type == other.type && name == other.name && link == other.link && size == other.size &&
         mode == other.mode && uid == other.uid && gid == other.gid &&
         mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
}

std::optional<std::string> normalised_tar_name(std::string_view name) {
  // Empty and "." parts are dropped, while an absolute name or any ".." is refused. Example:
  // "./a//b/" becomes "a/b", and "." becomes "" (the home).
  if (name.starts_with('/')) return std::nullopt;
  std::string out;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// ---- reading ---------------------------------------------------------------------------

Error TarReader::refuse(std::string_view member, std::string reason) {
  // Each refusal replaces the stored one. A refusal with no member name is shown as "tar stream".
  const std::string shown = member.empty() ? std::string("tar stream") : utf8::lossy(member);
  refusal_ = Error(shown + ": " + reason);
  return *refusal_;
}

Error TarReader::refuse_here(std::string reason) {
  // header_at_ is the offset of the first byte of the header block being read.
  return refuse({}, std::move(reason) + " at byte " + std::to_string(header_at_));
}

void TarReader::to_padding() {
  // Data that ends on a block boundary has no padding, so the Padding state is skipped.
  left_ = padding_;
  state_ = left_ == 0 ? State::Header : State::Padding;
}

Status TarReader::feed(std::string_view bytes, TarHandler& handler) {
  if (refusal_) return fail(*refusal_);
  // Bytes may split anywhere. A header cut across two calls builds up in block_ until 512 bytes
  // are there.
  while (!bytes.empty()) {
    // Bytes after the end of the archive (the zero blocks tar writes up to its record size) are
    // counted and ignored.
    if (state_ == State::Ended) {
      consumed_ += bytes.size();
      return {};
    }
    if (state_ == State::Header) {
      const std::size_t take = std::min(kBlock - block_.size(), bytes.size());
      // The offset is noted when a block starts, so a refusal points at the start of the header.
      if (block_.empty()) header_at_ = consumed_;
      block_.append(bytes.substr(0, take));
      consumed_ += take;
      bytes.remove_prefix(take);
      if (block_.size() == kBlock) {
        TRY(header(handler));
        block_.clear();
      }
      continue;
    }
    // An extended header's data, a member's data or padding: `left_` bytes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
    const std::string_view part = bytes.substr(0, n);
    left_ -= n;
    consumed_ += n;
    bytes.remove_prefix(n);
    // Extended-header data is buffered, which kMaxExtension bounds. Member data goes to the
    // handler piece by piece as it arrives.
    if (state_ == State::Extension) extension_data_.append(part);
    if (state_ == State::Data) TRY(handler.data(part));
    if (left_ > 0) continue;
    switch (state_) {
      case State::Extension:
        TRY(extension_done());
        to_padding();
        break;
      case State::Data:
        TRY(handler.member_end());
        to_padding();
        break;
      // Only the Padding state reaches this case: once its zeros are read, the next block is a
      // header.
      default: state_ = State::Header; break;
    }
  }
  return {};
}

Status TarReader::finish(TarHandler& handler) {
  if (refusal_) return fail(*refusal_);
  if (state_ == State::Ended) return {};
  // The stream may stop cleanly only at a header boundary with no extended header pending, or
  // inside padding. Once Ended, archive_end is not called a second time.
  if (state_ == State::Data || state_ == State::Extension || extension_ != Extension::None ||
      has_long_name_ || has_long_link_ || has_pax_ || !block_.empty())
    return fail(refuse(member_, "the archive ends inside a member"));
  // Padding not read to its end is no loss: the data was whole.
  state_ = State::Ended;
  return handler.archive_end();
}

Status TarReader::header(TarHandler& handler) {
  const std::string_view block = block_;
  // The first all-zero block ends the archive; the second end block and anything after it is
  // skipped in the Ended state.
  if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) {
    if (has_long_name_ || has_long_link_ || has_pax_)
      return fail(refuse_here("tar extended header without its member"));
    // The end of the archive: tar reads no header after it.
    state_ = State::Ended;
    return handler.archive_end();
  }
  // The checksum is checked before any field is trusted, the magic included.
  if (!checksum_holds(block)) return fail(refuse_here("tar header checksum does not match"));
  const std::string_view magic = field(block, kMagic);
  const bool posix = magic == kPosixMagic;
  if (!posix && magic != kGnuMagic) return fail(refuse_here("tar header format cannot be read"));
  // The size is read before the type, because extended headers use it as the length of their own
  // data.
  const auto size = unsigned_field(block, kSize, kMaxSize);
  if (!size) return fail(refuse_here("tar header size cannot be read"));
  const char type = block[kTypeAt];

  Extension extension = Extension::None;
  switch (type) {
    case 'L': extension = Extension::LongName; break;
    case 'K': extension = Extension::LongLink; break;
    case 'x': extension = Extension::Pax; break;
    case 'g': extension = Extension::Global; break;
    default: break;
  }
  if (extension != Extension::None) {
    // One extended header per member: a pax header, or a long name and a
    // long link; a global header stands alone.
    const bool taken = extension == Extension::LongName ? has_long_name_ || has_pax_
                       : extension == Extension::LongLink
                           ? has_long_link_ || has_pax_
                           : has_long_name_ || has_long_link_ || has_pax_;
    if (taken) return fail(refuse_here("tar member has more than one extended header"));
    if (*size > kMaxExtension) return fail(refuse_here("tar extended header is too large"));
    extension_ = extension;
    extension_data_.clear();
    left_ = *size;
    padding_ = padding_of(*size);
    state_ = State::Extension;
    // A zero-size extension is finished at once. An empty long name is then refused, while an
    // empty pax set reads as no records.
    if (left_ > 0) return {};
    TRY(extension_done());
    to_padding();
    return {};
  }

  // The member's name and link, each from the last word on it.
  std::string raw_name(text_field(block, kName));
  // Only the POSIX magic makes the prefix field part of the name; GNU headers use those bytes for
  // other things.
  if (posix) {
    const std::string_view prefix = text_field(block, kPrefix);
    if (!prefix.empty()) raw_name = std::string(prefix) + "/" + raw_name;
  }
  std::string raw_link(text_field(block, kLinkName));
  // The latest word wins: a pax path over a long name, and a long name over the header's own
  // field.
  if (has_long_name_) raw_name = std::move(long_name_);
  if (has_long_link_) raw_link = std::move(long_link_);
  if (pax_.path) raw_name = std::move(pax_.path_value);
  if (pax_.linkpath) raw_link = std::move(pax_.linkpath_value);
  // The pending extension state is cleared here, so the next member starts with none.
  const Pax pax = std::exchange(pax_, {});
  has_long_name_ = has_long_link_ = has_pax_ = false;
  long_name_.clear();
  long_link_.clear();

  TarMember m;
  switch (type) {
    case '0':
    case '\0':
    // Contiguous files ('7') and old-style regular entries ('\0') are read as regular files.
    case '7': m.type = TarMember::Type::File; break;
    case '1': m.type = TarMember::Type::HardLink; break;
    case '2': m.type = TarMember::Type::Symlink; break;
    case '5': m.type = TarMember::Type::Directory; break;
    case '6': m.type = TarMember::Type::Fifo; break;
    case '3':
    case '4': return fail(refuse(raw_name, "a device node is not laid into the home"));
    default:
      return fail(refuse(raw_name, "tar member type '" + utf8::lossy(std::string_view(&type, 1)) +
                                       "' cannot be checked"));
  }
  auto name = normalised_tar_name(raw_name);
  if (!name) return fail(refuse(raw_name, kLeavesHome));
  // raw_name is tested because normalising drops the trailing slash.
  if (raw_name.ends_with('/') && m.type != TarMember::Type::Directory)
    return fail(refuse(raw_name, "a name ending in \"/\" names a directory only"));
  // Only a directory may have the empty name, which is the home itself.
  if (name->empty() && m.type != TarMember::Type::Directory)
    return fail(refuse(raw_name, "cannot be laid over the home"));
  m.name = std::move(*name);
  if (m.type == TarMember::Type::HardLink) {
    auto target = normalised_tar_name(raw_link);
    // A hard link's target follows the same path rules as a name.
    if (!target) return fail(refuse(m.name, kLeavesHome));
    if (target->empty()) return fail(refuse(m.name, "a hard link names no target"));
    m.link = std::move(*target);
  } else if (m.type == TarMember::Type::Symlink) {
    if (raw_link.empty()) return fail(refuse(m.name, "a symbolic link names no target"));
    // A symbolic link's text is kept as written; it is not normalised.
    m.link = std::move(raw_link);
  }

  // Octal only, up to 21 bits, and then masked to the permission, set-id and sticky bits.
  const auto mode = unsigned_field(block, kMode, 07777777, false);
  const auto uid = unsigned_field(block, kUid, kMaxId);
  const auto gid = unsigned_field(block, kGid, kMaxId);
  const auto mtime = time_field(block, kMtime);
  if (!mode) return fail(refuse(m.name, "tar header mode cannot be read"));
  if (!uid) return fail(refuse(m.name, "tar header owner cannot be read"));
  if (!gid) return fail(refuse(m.name, "tar header group cannot be read"));
  if (!mtime) return fail(refuse(m.name, "tar header time cannot be read"));
  m.mode = static_cast<mode_t>(*mode & 07777);
  // A pax value, when present, overrides the header field, which was still required to parse.
  m.uid = pax.uid ? pax.uid_value : *uid;
  m.gid = pax.gid ? pax.gid_value : *gid;
  m.mtime = pax.mtime ? pax.mtime_value : *mtime;
  m.size = pax.size ? pax.size_value : *size;
  // Only regular files may carry data, so every other member ends at once.
  if (m.type != TarMember::Type::File && m.size != 0)
    return fail(refuse(m.name, "tar member of this type holds data"));

  // Kept so that finish() can name the member when the stream stops inside it.
  member_ = m.name;
  TRY(handler.member(m));
  left_ = m.size;
  padding_ = padding_of(m.size);
  if (left_ > 0) {
    state_ = State::Data;
    return {};
  }
  TRY(handler.member_end());
  to_padding();
  return {};
}

Status TarReader::extension_done() {
  // Both are taken out of the reader, so the extension state is clear whatever this returns.
  const Extension done = std::exchange(extension_, Extension::None);
  std::string data = std::exchange(extension_data_, {});
  if (done == Extension::LongName || done == Extension::LongLink) {
    // The text and one closing NUL.
    if (data.empty() || data.back() != '\0' || data.find('\0') != data.size() - 1)
      return fail(refuse_here("tar long name cannot be read"));
    data.pop_back();
    if (done == Extension::LongName) {
      has_long_name_ = true;
      long_name_ = std::move(data);
    } else {
      has_long_link_ = true;
      long_link_ = std::move(data);
    }
    return {};
  }
  const bool global = done == Extension::Global;
  Pax pax;
  std::vector<std::string> seen;
  std::optional<std::string> refused;
  const bool read = each_pax_record(data, [&](std::string_view key, std::string_view value) {
    // A repeated key makes the whole set unreadable.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    seen.emplace_back(key);
    const bool changes_members = key == "path" || key == "linkpath" || key == "size" ||
                                 key == "uid" || key == "gid" || key == "mtime";
    // Keys that would move the member boundaries, or rename or restamp
    // every later member, are not followed.
    if (key.starts_with("GNU.sparse.") || (global && changes_members)) {
      refused = "tar extended header \"" + std::string(key) + "\" cannot be checked";
      return false;
    }
    if (global) return true;
    if (key == "path" || key == "linkpath") {
      // A name holding a NUL could not be handed to the file system.
      if (value.empty() || value.find('\0') != std::string_view::npos) return false;
      (key == "path" ? pax.path_value : pax.linkpath_value) = std::string(value);
      (key == "path" ? pax.path : pax.linkpath) = true;
    } else if (key == "size") {
      const auto n = text::parse_decimal(value, {.max = kMaxSize});
      if (!n) return false;
      pax.size = true;
      pax.size_value = *n;
    } else if (key == "uid" || key == "gid") {
      const auto n = text::parse_decimal(value, {.max = kMaxId});
      if (!n) return false;
      (key == "uid" ? pax.uid : pax.gid) = true;
      (key == "uid" ? pax.uid_value : pax.gid_value) = *n;
    } else if (key == "mtime") {
      const auto t = pax_time(value);
      if (!t) return false;
      pax.mtime = true;
      pax.mtime_value = *t;
    }
    // Other keys (access and change times, owner names, comments, extended
    // attributes) say nothing tar is handed.
    return true;
  });
  // This is checked first: the callback sets `refused` and also returns false, which would
  // otherwise show only the generic message.
  if (refused) return fail(refuse_here(*refused));
  if (!read) return fail(refuse_here("tar extended header cannot be read"));
  // A global header sets no has_pax_, so a member's own pax header may still follow it.
  if (!global) {
    has_pax_ = true;
    pax_ = std::move(pax);
  }
  return {};
}

// ---- writing ---------------------------------------------------------------------------

std::string tar_header(const TarMember& member) {
  // Writes the ustar header for `member`, after a pax 'x' header whose records carry each value
  // the ustar fields cannot hold. Long names are not split into the prefix field.
  const bool hard_link = member.type == TarMember::Type::HardLink;
  const bool symlink = member.type == TarMember::Type::Symlink;
  const std::string_view link = hard_link || symlink ? std::string_view(member.link) : "";
  // Only whole, non-negative seconds up to 2^33-1 (eleven octal digits) fit the ustar field; any
  // other time gets an mtime record.
  const bool time_fits = member.mtime.tv_sec >= 0 && member.mtime.tv_nsec == 0 &&
                         static_cast<std::uint64_t>(member.mtime.tv_sec) <= octal_limit(kMtime);
  std::string records;
  if (member.name.size() > kName.length) records += pax_record("path", member.name);
  if (link.size() > kLinkName.length) records += pax_record("linkpath", link);
  if (member.size > octal_limit(kSize)) records += pax_record("size", std::to_string(member.size));
  if (member.uid > octal_limit(kUid)) records += pax_record("uid", std::to_string(member.uid));
  if (member.gid > octal_limit(kGid)) records += pax_record("gid", std::to_string(member.gid));
  if (!time_fits) records += pax_record("mtime", pax_time_text(member.mtime));

  // The top directory is named ".": an empty name reads as no member.
  const std::string_view name = member.name.empty() ? std::string_view(".") : member.name;
  std::string out;
  if (!records.empty()) {
    // The pax header's size is the length of its records, and padding follows them up to a whole
    // block.
    out = header_block('x', "././@PaxHeader", {}, 0644, 0, 0, records.size(), 0);
    out += records;
    out += tar_padding(records.size());
  }
  // A value too large for its field is written as 0 there; the pax record added above carries the
  // real value.
  const auto fit = [](std::uint64_t value, Field f) { return value <= octal_limit(f) ? value : 0; };
  // The member's type enum is written as the type byte just as it stands.
  out += header_block(static_cast<char>(member.type), name, link, member.mode & 07777,
                      fit(member.uid, kUid), fit(member.gid, kGid), fit(member.size, kSize),
                      time_fits ? static_cast<std::uint64_t>(member.mtime.tv_sec) : 0);
  return out;
}

std::string_view tar_padding(std::uint64_t size) {
  // A view into a static block of zeros that lasts for the whole program; a size on a block
  // boundary gets an empty view.
  static const std::string zeros(kBlock, '\0');
  return std::string_view(zeros).substr(0, padding_of(size));
}

std::string_view tar_end() {
  // Two zero blocks, the end of an archive; the reader above ends at the first of them.
  static const std::string zeros(2 * kBlock, '\0');
  return zeros;
}

}  // namespace radu::sync
