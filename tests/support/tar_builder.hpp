// Tar streams made member by member, for tests that need members GNU tar
// would not write as asked: a hard link to any path, a link and a member
// beneath it in one stream, extended headers (pax records as given, byte
// for byte, and several headers for one member), numbers and checksums in
// base-256, a damaged header. Headers are ustar; a name longer than 100
// bytes gets a GNU long-name header first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace radu::test_support {

// Header fields of a member beyond its type, name, link, data and mode.
struct TarFields {
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t mtime = 1700000000;
  // The size field's 12 bytes as they stand (a base-256 number, say) in
  // place of the data's size in octal; the data is written whole all the
  // same.
  std::optional<std::string> size;
  // Makes the checksum field's 8 bytes from the header's sum (the field
  // counted as spaces), in place of six octal digits, a NUL and a space.
  std::function<std::string(unsigned sum)> checksum;
};

class TarBuilder {
 public:
  TarBuilder& file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    return member('0', name, {}, content, mode);
  }
  TarBuilder& dir(const std::string& name, unsigned mode = 0755) {
    return member('5', name, {}, {}, mode);
  }
  TarBuilder& symlink(const std::string& name, const std::string& target) {
    return member('2', name, target, {}, 0777);
  }
  TarBuilder& hard_link(const std::string& name, const std::string& target) {
    return member('1', name, target, {}, 0644);
  }
  // A pax extended header for the next member.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records,
                  char type = 'x') {
    std::string data;
    for (const auto& [key, value] : records) data += pax_record(key, value);
    return pax_data(data, type);
  }
  // A pax extended header holding `data` as it stands.
  TarBuilder& pax_data(const std::string& data, char type = 'x') {
    return member(type, "PaxHeaders/x", {}, data, 0644);
  }
  // The pax record "<length> <key>=<value>\n".
  static std::string pax_record(const std::string& key, const std::string& value) {
    return with_length(" " + key + "=" + value + "\n");
  }
  // A pax record of any shape: `rest` after the decimal length of the
  // whole record, which it counts itself.
  static std::string with_length(const std::string& rest) {
    std::size_t length = rest.size() + 1;
    while (std::to_string(length).size() + rest.size() != length) ++length;
    return std::to_string(length) + rest;
  }
  // `value` in base-256 in a field of `width` bytes, as GNU tar writes a
  // number that octal cannot hold: big-endian, the first byte's top bit set.
  static std::string base256(std::uint64_t value, std::size_t width) {
    std::string field(width, '\0');
    for (std::size_t i = 0; i < width && i < 8; ++i)
      field[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
    return field;
  }
  // Any member: its type flag, name, link name and data.
  TarBuilder& member(char type, const std::string& name, const std::string& link,
                     const std::string& data, unsigned mode, const TarFields& fields = {}) {
    if (name.size() > 100) member('L', "././@LongLink", {}, name + '\0', 0644);
    std::string block(512, '\0');
    put(block, 0, name.substr(0, 100));
    put_octal(block, 100, 8, mode);
    put_octal(block, 108, 8, fields.uid);
    put_octal(block, 116, 8, fields.gid);
    if (fields.size) put(block, 124, fields.size->substr(0, 12));
    else put_octal(block, 124, 12, data.size());
    put_octal(block, 136, 12, fields.mtime);
    block[156] = type;
    put(block, 157, link.substr(0, 100));
    put(block, 257, std::string("ustar\0", 6));
    put(block, 263, "00");
    put(block, 148, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    if (fields.checksum) {
      put(block, 148, fields.checksum(sum).substr(0, 8));
    } else {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%06o", sum);
      put(block, 148, std::string(digits, 6) + std::string("\0 ", 2));
    }
    bytes_ += block;
    bytes_ += data;
    bytes_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  // Bytes added as they stand: what tar is to read after a header that
  // puts it out of step with another reader.
  TarBuilder& raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  // What has been added, without the end of the archive.
  const std::string& bytes() const { return bytes_; }
  // The stream with its end (two zero blocks).
  std::string finish() const { return bytes_ + std::string(1024, '\0'); }

 private:
  static void put(std::string& block, std::size_t at, const std::string& text) {
    block.replace(at, text.size(), text);
  }
  static void put_octal(std::string& block, std::size_t at, std::size_t width,
                        std::uint64_t value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
    put(block, at, std::string(digits, width - 1));
  }
  std::string bytes_;
};

}  // namespace radu::test_support
