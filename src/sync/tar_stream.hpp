// A layer's tar stream read by one strict grammar, and the stream handed to
// tar written from that reading alone. tar never sees a byte of the layer's
// own headers: two parsers of one input always differ somewhere (pax
// records, numbers, trailing slashes, checksums), so the check reads each
// member exactly once and tar reads what the check wrote, in one form.
//
// What is read, as GNU tar writes it in its gnu and pax (posix) formats:
// - headers of 512 bytes with the magic "ustar\0" "00" (its prefix field
//   joined before the name) or "ustar  \0" (no prefix), an octal checksum
//   that matches the unsigned or signed sum of the block;
// - numbers in octal (leading spaces, at least one digit, then only NUL or
//   space to the end of the field) or in base-256 (a first byte of 0x80,
//   or 0xff for a negative one); only a time may be negative; a mode is
//   octal;
// - before a member, at most one extended header: a pax header ('x') of
//   records "<length> <key>=<value>\n" whose lengths are exact and whose
//   keys are printable ASCII without blanks, each key once; or a GNU long
//   name ('L') and long link ('K'), each at most once, holding the text
//   and one closing NUL. Global pax headers ('g') may hold no key that
//   changes members;
// - members of the types file ('0', '\0', '7'), hard link ('1'), symbolic
//   link ('2'), directory ('5') and FIFO ('6'); only a file holds data;
// - the end of the archive: the first block of zeros. What follows it is
//   not read.
//
// Names are normalised once: empty and "." components dropped, a trailing
// "/" only on a directory; an absolute name, or one with "..", is refused.
// Anything that does not read exactly so ends the stream with the error
// "<member>: <reason>" ("tar stream: <reason> at byte <n>" before a
// member's name is known).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace radu::sync {

// One member as the reading gives it.
struct TarMember {
  enum class Type : char {
    File = '0',
    HardLink = '1',
    Symlink = '2',
    Directory = '5',
    Fifo = '6',
  };
  Type type = Type::File;
  std::string name;        // normalised; empty for the top directory itself
  std::string link;        // a symbolic link's text as it stands; a hard link's target, normalised
  std::uint64_t size = 0;  // bytes of data (files only)
  mode_t mode = 0;         // permission, set-id and sticky bits
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  struct timespec mtime {};

  bool operator==(const TarMember& other) const;
};

// What the reader hands on, in stream order.
class TarHandler {
 public:
  virtual ~TarHandler() = default;
  // A member whose headers are whole; its data (if any) follows.
  virtual Status member(const TarMember& member) = 0;
  // The next part of the current member's data, its padding left out.
  virtual Status data(std::string_view bytes) = 0;
  // The current member's data is whole.
  virtual Status member_end() = 0;
  // The end of the archive was read.
  virtual Status archive_end() = 0;
};

class TarReader {
 public:
  // Reads the next part of the stream, handing on what it completes. A
  // stream that does not read ends here: the error, and every later call
  // answers it again. A handler's failure is answered as it is.
  Status feed(std::string_view bytes, TarHandler& handler);
  // The stream has no more bytes. Error: one that ends inside a member or
  // its headers. A stream that ends between members without the end block
  // reads as ended (tar takes it so). Calls archive_end() if not yet.
  Status finish(TarHandler& handler);
  // Past the end of the archive.
  bool ended() const { return state_ == State::Ended; }
  // The fault that ended the reading, if the stream did not read.
  const std::optional<Error>& refusal() const { return refusal_; }

 private:
  enum class State { Header, Extension, Data, Padding, Ended };
  enum class Extension : char { None = 0, LongName = 'L', LongLink = 'K', Pax = 'x', Global = 'g' };

  Status header(TarHandler& handler);
  Status extension_done();
  // Past a member's data or an extended header: its padding, or the next header.
  void to_padding();
  Error refuse(std::string_view member, std::string reason);
  Error refuse_here(std::string reason);

  State state_ = State::Header;
  std::uint64_t consumed_ = 0;   // bytes read so far
  std::uint64_t header_at_ = 0;  // where the header being read starts
  std::string block_;
  // The extended header being read, and what the earlier ones of the same
  // member said.
  Extension extension_ = Extension::None;
  std::uint64_t left_ = 0;     // data (or padding) bytes still to read
  std::uint64_t padding_ = 0;  // padding after the data
  std::string extension_data_;
  bool has_long_name_ = false, has_long_link_ = false, has_pax_ = false;
  std::string long_name_, long_link_;
  struct Pax {
    bool path = false, linkpath = false, size = false, uid = false, gid = false, mtime = false;
    std::string path_value, linkpath_value;
    std::uint64_t size_value = 0, uid_value = 0, gid_value = 0;
    struct timespec mtime_value {};
  } pax_;
  std::string member_;  // the name of the member whose data is being read
  std::optional<Error> refusal_;
};

// The header (with a pax header before it when a value does not fit) that
// hands `member` to tar: a ustar header of its own making, numbers in
// octal, names without a prefix, owner names empty.
std::string tar_header(const TarMember& member);
// The zeros that follow `size` bytes of data up to the next block.
std::string_view tar_padding(std::uint64_t size);
// The end of an archive: two blocks of zeros.
std::string_view tar_end();

// The normalised form of a member name: components joined by "/" with
// empty and "." ones dropped, or nullopt for an absolute name or one with
// "..".
std::optional<std::string> normalised_tar_name(std::string_view name);

}  // namespace radu::sync
