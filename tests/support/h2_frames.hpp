// HTTP/2 frames written and read byte by byte, for end-to-end tests that
// script a client frame by frame over a plain socket: the opening, request
// headers (HPACK literals, never indexed, so that no table state is needed),
// RST_STREAM, and the frames of what the server sent.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radu::test_support::h2 {

inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                              kGoaway = 0x7;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>((stream >> 24) & 0x7f);
  out += static_cast<char>((stream >> 16) & 0xff);
  out += static_cast<char>((stream >> 8) & 0xff);
  out += static_cast<char>(stream & 0xff);
  out += payload;
  return out;
}

// The client preface and an empty SETTINGS frame.
inline std::string opening() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, "");
}

// One HPACK string, literal, of fewer than 127 bytes.
inline std::string hpack_string(std::string_view text) {
  if (text.size() >= 127) throw std::invalid_argument("an HPACK string this long needs more");
  return static_cast<char>(text.size()) + std::string(text);
}

// HEADERS (END_HEADERS, and END_STREAM unless `body_follows`) of a request
// with `fields` after the pseudo-fields.
inline std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           bool body_follows = false) {
  std::string block;
  auto literal = [&](std::string_view name, std::string_view value) {
    block += '\x10';  // literal, never indexed, new name
    block += hpack_string(name);
    block += hpack_string(value);
  };
  literal(":method", method);
  literal(":scheme", "http");
  literal(":authority", "127.0.0.1");
  literal(":path", path);
  for (const auto& [name, value] : fields) literal(name, value);
  const std::uint8_t flags = kEndHeaders | (body_follows ? 0 : kEndStream);
  return frame(kHeaders, flags, stream, block);
}

// RST_STREAM CANCEL.
inline std::string reset(std::uint32_t stream) {
  return frame(kRstStream, 0, stream, std::string("\x00\x00\x00\x08", 4));
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// The whole frames at the start of `bytes` (after a server preface there is
// none: the server's first frame is its SETTINGS).
inline std::vector<Frame> frames(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (byte(1) << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    Frame f;
    f.type = byte(3);
    f.flags = byte(4);
    f.stream = ((std::uint32_t{byte(5)} & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
    f.payload = std::string(bytes.substr(9, length));
    out.push_back(std::move(f));
    bytes.remove_prefix(9 + length);
  }
  return out;
}

// The DATA payloads of `stream`, joined.
inline std::string body_of(const std::vector<Frame>& all, std::uint32_t stream) {
  std::string body;
  for (const Frame& f : all)
    if (f.type == kData && f.stream == stream) body += f.payload;
  return body;
}

}  // namespace radu::test_support::h2
