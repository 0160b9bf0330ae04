/*
 * Sorts a failed client handshake into a TlsHandshakeError: Refused when tls_verify_failure()
 * reports why the certificate was refused, Failed otherwise; reason() then joins that refusal with
 * tls_error_text()'s wording.
 */
#include "net/tls_handshake.hpp"

#include <utility>

namespace radu::net {

Error TlsHandshakeError::reason(std::string_view truncated) const {
  std::string text = tls_error_text(ec, truncated);
  if (step != Step::Refused) return Error(std::move(text));
  return Error(refused).context(std::move(text));
}

TlsHandshakeError tls_handshake_failure(const SSL* ssl, const boost::system::error_code& ec) {
  TlsHandshakeError failure{TlsHandshakeError::Step::Failed, Error(), ec, {}};
  if (auto refused = tls_verify_failure(ssl)) {
    failure.step = TlsHandshakeError::Step::Refused;
    failure.refused = std::move(*refused);
  }
  return failure;
}

}  // namespace radu::net
