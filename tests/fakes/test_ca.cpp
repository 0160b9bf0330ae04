// TestCa: an EC P-256 certificate authority and a server certificate for
// "localhost" and 127.0.0.1, made with OpenSSL once per test process. Only
// the CA certificate goes to disk (for the client under test to trust); the
// server's certificate and key stay in memory.
#include "fakes/fake_http.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace radu::fakes {

namespace {

// Seconds in one day, 86400.
constexpr long kDay = 24L * 60 * 60;

// Deleters that let unique_ptr free the OpenSSL objects on every exit path, thrown errors
// included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Takes the oldest error off OpenSSL's queue and cuts its text to 255 characters; with an empty
// queue the message says so.
[[noreturn]] void openssl_failed(const char* what) {
  char text[256] = "no OpenSSL error";
  if (const unsigned long code = ERR_get_error(); code != 0)
    ERR_error_string_n(code, text, sizeof text);
  throw std::runtime_error(std::string("test CA: ") + what + ": " + text);
}

void check(bool ok, const char* what) {
  if (!ok) openssl_failed(what);
}

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// The extension is freed whether or not adding it worked, and the certificate keeps its own copy.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, value);
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added == 1, value);
}

// A version 3 certificate for `key` named `common_name`, valid from a day
// ago for ten years, signed by `issuer` (itself when null) with
// `issuer_key`.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");

  // A random positive 63-bit serial number: two runs never share one.
  BIGNUM* serial = BN_new();
  // BN_rand gives a non-negative number of up to 63 bits (the top bit may be zero); the BIGNUM is
  // freed before the result is checked, so a failure leaks nothing.
  check(serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "serial");
  const bool serial_set = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
  BN_free(serial);
  check(serial_set, "serial");

  // Starting a day back lets the certificate pass on a clock running a little behind; the end lies
  // 3650 days ahead.
  check(X509_gmtime_adj(X509_getm_notBefore(x), -kDay) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 10 * 365 * kDay) != nullptr, "notAfter");
  check(X509_set_pubkey(x, key) == 1, "public key");

  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("radu tests"), -1, -1,
                                   0) == 1,
        "subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "subject");
  // Without an issuer the certificate names itself as issuer, making it self-signed.
  check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context's issuer is the certificate itself when self-signed, which the subject and
  // authority key identifiers below are computed from.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (is_ca) {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(x, &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(x, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(x, &ctx, NID_subject_key_identifier, "hash");
    // keyid:always needs the issuer's subject key identifier, which the CA certificate carries as
    // "hash".
    add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  // X509_sign returns the signature's size, so only a positive value means success.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

// The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
  return bio_text(bio.get());
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the private key is written unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  return bio_text(bio.get());
}

// Removes the CA's directory when the process that made it exits; a forked
// child that exits leaves it to its parent.
struct DirectoryRemover {
  std::string path;
  // The process that created the directory; only it removes it.
  pid_t owner;
  ~DirectoryRemover() {
    if (::getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

// A function-local static: built once per process on first use, with initialization safe across
// threads.
const TestCa& TestCa::instance() {
  static const TestCa ca;
  return ca;
}

// The CA certificate is self-signed with its own key; the server certificate is then signed by
// that CA key.
TestCa::TestCa() {
  const Pkey ca_key = new_key();
  const Cert ca_cert = make_cert(ca_key.get(), "radu test CA", nullptr, ca_key.get(), true);
  const Pkey server_key = new_key();
  const Cert server_cert =
      make_cert(server_key.get(), "localhost", ca_cert.get(), ca_key.get(), false);

  const std::string dir = test_support::make_temp_dir("radu-test-ca");
  // Static, so it is constructed once and removes the directory when the process exits.
  static const DirectoryRemover remover{dir, ::getpid()};

  ca_pem_path_ = dir + "/ca.pem";
  // Exclusive creation with mode 0644; only this CA file is written, the server pair stays in
  // cert_pem_ and key_pem_.
  test_support::write_file(ca_pem_path_, pem_of(ca_cert.get()), {.mode = 0644, .exclusive = true});
  cert_pem_ = pem_of(server_cert.get());
  key_pem_ = pem_of(server_key.get());
}

}  // namespace radu::fakes
