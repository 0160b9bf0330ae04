#include "base/encoding.hpp"

#include <openssl/evp.h>

namespace radu::encoding {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; feed it in pieces that keep whole
  // 3-byte groups so the output is the same as one call.
  constexpr std::size_t kPiece = 3u << 28;
  std::size_t in = 0, at = 0;
  while (in < bytes.size()) {
    std::size_t n = std::min(kPiece, bytes.size() - in);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(bytes.data() + in),
                            static_cast<int>(n));
    in += n;
    at += static_cast<std::size_t>(w);
  }
  out.resize(at);
  return out;
}

}  // namespace radu::encoding
