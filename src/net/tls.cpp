/*
 * Builds one process-wide TLS client context on first use, with TLS 1.2 as the minimum, peer
 * verification, and the compiled-in PEM root bundle plus, in builds with test hooks, roots named
 * by an environment variable. prepare_tls_session then sets SNI and the expected host name or IP
 * address on each session. A build failure is stored next to the context, so every later call
 * reports that same error. tls_verify_failure and tls_error_text turn OpenSSL verify results and
 * asio error codes into readable text.
 */
#include "net/tls.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/files.hpp"
#include "rt/unix.hpp"

namespace radu::net {
namespace {

namespace ssl = boost::asio::ssl;

// The reason of the most recent OpenSSL error, and the queue cleared.
std::string openssl_reason(std::string_view fallback) {
  // The last queued error is the most recent one; the queue is cleared so a stale error cannot be
  // mistaken for a later failure.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Exactly one member is set: the context on success, the error otherwise.
struct Built {
  std::unique_ptr<ssl::context> context;
  std::optional<Error> error;
};

Status trust_test_roots(X509_STORE* store) {
#ifdef RADU_TEST_HOOKS
  // Unset or empty means no extra roots, which is not an error.
  const char* path = std::getenv("TANDOR_RADU_TEST_ROOT_CA");
  if (path == nullptr || *path == '\0') return {};
  const std::string where =
      std::string("the test roots in `TANDOR_RADU_TEST_ROOT_CA` (") + path + ")";
  auto pem = files::read_regular(path);
  if (!pem) return fail(std::move(pem.error()).context("cannot read " + where));
  auto added = add_pem_certificates(store, *pem);
  if (!added) return fail(std::move(added.error()).context("cannot use " + where));
#else
  (void)store;
#endif
  return {};
}

Built build_context() {
  Built built;
  try {
    // Constructing the context may throw system_error; the catch below turns that into the stored
    // error.
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
      built.error = Error(openssl_reason("cannot require TLS 1.2"));
      return built;
    }
    // Without a callback, a handshake whose chain does not verify against the store fails.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    if (auto added = add_pem_certificates(store, embedded_root_bundle()); !added) {
      built.error = std::move(added.error()).context("cannot load the compiled-in root bundle");
      return built;
    }
    if (auto test = trust_test_roots(store); !test) {
      built.error = std::move(test.error());
      return built;
    }
    // The context is published only once every step has succeeded.
    built.context = std::move(context);
  } catch (const boost::system::system_error& e) {
    built.error = Error(e.code().message()).context("cannot set up TLS");
  }
  return built;
}

}  // namespace

Result<std::size_t> add_pem_certificates(X509_STORE* store, std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so larger texts are refused.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return fail("the PEM text is too large");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail(openssl_reason("cannot read PEM text"));
  // Clearing here ensures the error examined after the loop comes from this loop.
  ERR_clear_error();
  std::size_t count = 0;
  for (;;) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) break;
    // A certificate that is already in the store is not an error.
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
    ++count;
  }
  // The loop ends at the end of the text, which OpenSSL reports as "no start
  // line"; anything else is a broken block.
  unsigned long last = ERR_peek_last_error();
  // Two good certificates followed by a corrupt block fail as "cannot read certificate 3".
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    return fail(Error(openssl_reason("bad PEM block"))
                    .context("cannot read certificate " + std::to_string(count + 1)));
  ERR_clear_error();
  // Empty text, or text with no PEM certificate, is an error.
  if (count == 0) return fail("no certificate in the PEM text");
  return count;
}

Result<ssl::context*> client_tls_context() {
  // Built on first use (thread-safe function-local static), never at start-up.
  static Built built = build_context();
  if (built.error) return fail(*built.error);
  return built.context.get();
}

Status prepare_tls_session(SSL* ssl, const Url& url) {
  // Domain hosts get SNI and a host-name check; partial wildcards such as "w*.example.com" are not
  // accepted.
  if (url.host_kind == HostKind::Domain) {
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1)
      return fail(Error(openssl_reason("SNI refused")).context("cannot set the server name"));
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, url.host.c_str()) != 1)
      return fail(Error(openssl_reason("refused")).context("cannot set the expected host name"));
    return {};
  }
  if (url.host_kind == HostKind::Ipv4 || url.host_kind == HostKind::Ipv6) {
    std::string ip = url.host;
    // The brackets are dropped because the address check takes bare address text; IP hosts get no
    // SNI.
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) != 1)
      return fail(Error(openssl_reason("refused")).context("cannot set the expected address"));
    return {};
  }
  return fail("the URL has no host to verify");
}

std::optional<std::string> tls_verify_failure(const SSL* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return std::nullopt;
  return std::string(X509_verify_cert_error_string(result));
}

std::string tls_error_text(const boost::system::error_code& ec, std::string_view truncated) {
  namespace asio = boost::asio;
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return reason;
  }
  // stream_truncated means the peer closed without a TLS close; the caller's wording is used for
  // it.
  if (ec == asio::ssl::error::stream_truncated) return std::string(truncated);
  return rt::error_from(ec).render();
}

}  // namespace radu::net
