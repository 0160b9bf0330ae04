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
                            reinterpret_cast<const unsigned char*>(bytes.data() + in), static_cast<int>(n));
    in += n;
    at += static_cast<std::size_t>(w);
  }
  out.resize(at);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace radu::encoding
