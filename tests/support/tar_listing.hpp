// The members a tar stream holds as the archive-down check reads them, the
// stream it writes for them, and the two sides of a comparison with GNU
// tar: the lines `tar -tv --numeric-owner --full-time` prints for a stream,
// and the lines it would print for the members read. Shared by the tests
// and the fuzz target of that reading.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sync/tar_stream.hpp"

namespace radu::test_support {

struct ReadMember {
  sync::TarMember member;
  std::string data;
  bool operator==(const ReadMember&) const = default;
};

struct ReadStream {
  std::vector<ReadMember> members;  // those read whole before a refusal
  std::string refusal;              // empty when the whole stream read
};

// Reads `stream` whole with the check's reader.
inline ReadStream read_tar(std::string_view stream, std::size_t piece = 4096) {
  struct Collect : sync::TarHandler {
    ReadStream& out;
    explicit Collect(ReadStream& o) : out(o) {}
    Status member(const sync::TarMember& m) override {
      out.members.push_back({m, {}});
      return {};
    }
    Status data(std::string_view bytes) override {
      out.members.back().data.append(bytes);
      return {};
    }
    Status member_end() override {
      whole = out.members.size();
      return {};
    }
    Status archive_end() override { return {}; }
    std::size_t whole = 0;  // members read to the end of their data
  };
  ReadStream out;
  Collect collect(out);
  sync::TarReader reader;
  Status status;
  for (std::size_t at = 0; at < stream.size() && status; at += piece)
    status = reader.feed(stream.substr(at, piece), collect);
  if (status) status = reader.finish(collect);
  if (!status) out.refusal = status.error().render();
  // A member whose data the stream cut is not one that was read.
  out.members.resize(collect.whole);
  return out;
}

// The stream the check's writer makes of `members`, every type included.
inline std::string write_tar(const std::vector<ReadMember>& members) {
  std::string out;
  for (const ReadMember& m : members) {
    out += sync::tar_header(m.member);
    out += m.data;
    out += sync::tar_padding(m.data.size());
  }
  out += sync::tar_end();
  return out;
}

// A name as GNU tar's listing quotes it (C locale): backslash and control
// bytes escaped, bytes outside printable ASCII in octal.
inline std::string tar_quoted(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const char* named = nullptr;
    switch (c) {
      case '\\': named = "\\\\"; break;
      case '\a': named = "\\a"; break;
      case '\b': named = "\\b"; break;
      case '\f': named = "\\f"; break;
      case '\n': named = "\\n"; break;
      case '\r': named = "\\r"; break;
      case '\t': named = "\\t"; break;
      case '\v': named = "\\v"; break;
      default: break;
    }
    if (named != nullptr) {
      out += named;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out;
}

// The line GNU tar lists for `m`, its fields joined by one space.
inline std::string listing_line(const sync::TarMember& m) {
  using Type = sync::TarMember::Type;
  std::string mode = "-";
  switch (m.type) {
    case Type::File: break;
    case Type::HardLink: mode = "h"; break;
    case Type::Symlink: mode = "l"; break;
    case Type::Directory: mode = "d"; break;
    case Type::Fifo: mode = "p"; break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) mode += (m.mode & (0400u >> i)) ? rwx[i] : '-';
  auto special = [&](std::size_t at, unsigned bit, char with_x, char without_x) {
    if (m.mode & bit) mode[at] = mode[at] == 'x' ? with_x : without_x;
  };
  special(3, 04000, 's', 'S');
  special(6, 02000, 's', 'S');
  special(9, 01000, 't', 'T');
  // GNU tar prints a time before 1970 with a fraction as one second later
  // and the fraction's complement (its own display; it lays them right).
  time_t seconds = m.mtime.tv_sec;
  long nanos = m.mtime.tv_nsec;
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos = 1'000'000'000 - nanos;
  }
  struct tm parts {};
  ::gmtime_r(&seconds, &parts);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &parts);
  std::string time = when;
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09ld", nanos);
    std::string f = fraction;
    while (f.ends_with('0')) f.pop_back();
    time += f;
  }
  const std::string name = m.name.empty() ? "." : m.name;
  std::string line = mode + " " + std::to_string(m.uid) + "/" + std::to_string(m.gid) + " " +
                     std::to_string(m.type == Type::File ? m.size : 0) + " " + time + " " +
                     tar_quoted(name);
  if (m.type == Type::Symlink) line += " -> " + tar_quoted(m.link);
  if (m.type == Type::HardLink) line += " link to " + tar_quoted(m.link);
  return line;
}

// The lines of `a` missing from `b`, each after "- ", and of `b` missing
// from `a`, each after "+ " (order aside): empty when the two agree.
inline std::string listing_difference(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  std::string out;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string* x = i < a.size() ? &a[i] : nullptr;
    const std::string* y = i < b.size() ? &b[i] : nullptr;
    if (x != nullptr && y != nullptr && *x == *y) continue;
    if (x != nullptr) out += "- " + *x + "\n";
    if (y != nullptr) out += "+ " + *y + "\n";
  }
  return out;
}

inline std::vector<std::string> listing_of(const std::vector<ReadMember>& members) {
  std::vector<std::string> out;
  for (const ReadMember& m : members) out.push_back(listing_line(m.member));
  return out;
}

// What `tar -tv --numeric-owner --full-time` lists for `stream` (UTC, C
// locale), each line's fields joined by one space; with `normalise`, names
// and hard-link targets lose a leading "./" and a trailing "/" (the check
// names members so). Empty with `failed` set when tar does not end with 0.
inline std::vector<std::string> gnu_tar_listing(const std::string& stream, bool normalise,
                                                bool* failed = nullptr) {
  char path[] = "/tmp/radu-tar-listing-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::close(fd);
  std::ofstream(path, std::ios::binary) << stream;
  const std::string command =
      std::string("LC_ALL=C TZ=UTC tar -tv --numeric-owner --full-time -f '") + path +
      "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  for (std::size_t n; pipe != nullptr && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    text.append(buf, n);
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  ::unlink(path);
  if (failed != nullptr) *failed = status != 0;
  auto clean = [&](std::string name) {
    if (!normalise) return name;
    while (name.starts_with("./") && name.size() > 2) name.erase(0, 2);
    if (name.size() > 1 && name.ends_with('/')) name.pop_back();
    return name;
  };
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time;
    fields >> mode >> owner >> size >> date >> time;
    std::string rest;
    std::getline(fields, rest);
    // The time column is padded to its widest.
    rest.erase(0, std::min(rest.size(), rest.find_first_not_of(' ')));
    // The name, then " -> <target>" or " link to <target>".
    std::string name = rest, tail;
    const std::string arrow = mode.starts_with('l')   ? " -> "
                              : mode.starts_with('h') ? " link to "
                                                      : "";
    if (!arrow.empty()) {
      const std::size_t at = rest.find(arrow);
      name = rest.substr(0, at);
      tail = arrow + (mode.starts_with('h') ? clean(rest.substr(at + arrow.size()))
                                            : rest.substr(at + arrow.size()));
    }
    lines.push_back(mode + " " + owner + " " + size + " " + date + " " + time + " " + clean(name) +
                    tail);
  }
  return lines;
}

}  // namespace radu::test_support
