// Tar streams made member by member, for tests that need members GNU tar
// would not write as asked: a hard link to any path, a link and a member
// beneath it in one stream, extended headers, a damaged header. Headers are
// ustar; a name longer than 100 bytes gets a GNU long-name header first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace radu::test_support {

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
    for (const auto& [key, value] : records) {
      const std::string body = " " + key + "=" + value + "\n";
      std::size_t length = body.size() + 1;
      while (std::to_string(length).size() + body.size() != length) ++length;
      data += std::to_string(length) + body;
    }
    return member(type, "PaxHeaders/x", {}, data, 0644);
  }
  // Any member: its type flag, name, link name and data.
  TarBuilder& member(char type, const std::string& name, const std::string& link,
                     const std::string& data, unsigned mode) {
    if (name.size() > 100) member('L', "././@LongLink", {}, name + '\0', 0644);
    std::string block(512, '\0');
    put(block, 0, name.substr(0, 100));
    put_octal(block, 100, 8, mode);
    put_octal(block, 108, 8, 0);
    put_octal(block, 116, 8, 0);
    put_octal(block, 124, 12, data.size());
    put_octal(block, 136, 12, 1700000000);
    block[156] = type;
    put(block, 157, link.substr(0, 100));
    put(block, 257, std::string("ustar\0", 6));
    put(block, 263, "00");
    put(block, 148, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06o", sum);
    put(block, 148, std::string(digits, 6) + std::string("\0 ", 2));
    bytes_ += block;
    bytes_ += data;
    bytes_.append((512 - data.size() % 512) % 512, '\0');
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
