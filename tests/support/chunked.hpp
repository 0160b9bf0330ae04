// The payload of an HTTP/1.1 chunked body, for tests that read answers off
// a raw socket: chunks are joined up to the last (zero-size) chunk; chunk
// extensions and trailers are not expected.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace radu::test_support {

inline std::string decode_chunked(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    body.remove_prefix(std::min(body.size(), eol + 2 + size + 2));
  }
  return out;
}

}  // namespace radu::test_support
