// TLS for the HTTP client: one process-wide client context (TLS 1.2 or
// newer, peers verified against the root bundle compiled into the binary),
// built on first use so that a program that never speaks HTTPS never pays for
// it, and the per-connection set-up (SNI and the host name or address the
// peer's certificate must carry).
//
// Test builds only: when TANDOR_RADU_TEST_ROOT_CA names a PEM file while the
// context is built, its certificates are trusted too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "net/url.hpp"

namespace boost::asio::ssl {
class context;
}

namespace radu::net {

// The PEM root bundle compiled into the binary (src/net/tls_roots.cpp).
std::string_view embedded_root_bundle();

// Adds every certificate of the PEM text `pem` to `store` and returns how many
// there were; a text without a certificate, or one that does not parse, is
// an error.
Result<std::size_t> add_pem_certificates(X509_STORE* store, std::string_view pem);

// The client context, built on the first call (from any thread); a failure to
// build it is returned by every call.
Result<boost::asio::ssl::context*> client_tls_context();

// Prepares a connection's session to `url`'s host before its handshake: SNI
// for a domain name, and the name or IP address the certificate must match.
Status prepare_tls_session(SSL* ssl, const Url& url);

// Why the peer's certificate was refused ("hostname mismatch"), when the
// session's verification failed.
std::optional<std::string> tls_verify_failure(const SSL* ssl);

// The text of an error of a TLS connection: OpenSSL's reason for its own
// errors, `truncated` for a peer that closed without close_notify, and the
// os or Asio error otherwise.
std::string tls_error_text(const boost::system::error_code& ec, std::string_view truncated);

}  // namespace radu::net
