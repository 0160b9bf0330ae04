#include "base/digest.hpp"

#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/text.hpp"

namespace radu::digest {

namespace {

// The algorithm fetched once: EVP_sha256() makes OpenSSL 3 look the
// implementation up again (with its locks) on every digest, which costs more
// than hashing a short token. Never freed; it lives as long as the process.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

// One digest context per thread, reset for each digest rather than
// allocated and freed around it (every request's bearer check hashes).
class ThreadContext {
 public:
  ThreadContext() : ctx_(EVP_MD_CTX_new()) {}
  ~ThreadContext() { EVP_MD_CTX_free(ctx_); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  EVP_MD_CTX* get() const { return ctx_; }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

Sha256 sha256(std::string_view bytes) {
  Sha256 out{};
  unsigned int length = 0;
  thread_local ThreadContext context;
  EVP_MD_CTX* ctx = context.get();
  if (ctx != nullptr && EVP_DigestInit_ex2(ctx, sha256_algorithm(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(ctx, out.data(), &length) == 1)
    return out;
  // No context to be had: the one-shot call allocates its own.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256_algorithm(), nullptr);
  return out;
}

std::string hex(const Sha256& digest) {
  return text::lower_hex(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_algorithm(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256Stream::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Sha256 Sha256Stream::finish() {
  Sha256 digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length);
  return digest;
}

std::string Sha256Stream::finish_hex() { return hex(finish()); }

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace radu::digest
