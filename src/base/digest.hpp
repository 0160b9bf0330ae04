// SHA-256 digests, whole or streamed, in bytes or as lower-case hexadecimal
// text (the names of the chunk store), and a comparison whose time does not
// depend on where two byte strings first differ (for secrets such as bearer
// tokens).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace radu::digest {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view bytes);

// A digest as 64 lower-case hexadecimal digits.
std::string hex(const Sha256& digest);
// hex(sha256(bytes)).
std::string sha256_hex(std::string_view bytes);

// A running SHA-256 over bytes given a piece at a time (a file read in
// blocks). Move-only.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the stream is spent afterwards.
  Sha256 finish();
  // hex(finish()).
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// Equal sizes and equal bytes; the time taken depends on the sizes only.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace radu::digest
