// The client side of a TLS handshake on a connected stream, for the HTTP
// client and the tunnel: the session prepared for the URL's host (SNI, and
// the name or address the peer's certificate must carry), the handshake run,
// with or without a deadline, and its outcome told apart so that each caller
// words it in its own way. A template over the stream, so that this header
// needs no Beast or Asio TLS stream; only the files that hold one include it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "rt/deadline.hpp"

namespace radu::net {

struct TlsHandshakeError {
  enum class Step {
    Prepare,   // the session could not be prepared for the URL (`error` says why)
    TimedOut,  // the deadline passed first; the handshake still runs until the
               // caller closes the stream's socket
    Refused,   // the peer's certificate was refused (`refused` says why, `ec`
               // is the handshake's error)
    Failed,    // the handshake failed otherwise (`ec`); operation_aborted when
               // a cancellation ended it
  };
  Step step = Step::Failed;
  Error error;
  boost::system::error_code ec;
  std::string refused;

  // For Refused and Failed: the refusal under the text of the handshake's
  // error, or that text alone (tls_error_text(), with `truncated` for a peer
  // that closed without close_notify).
  Error reason(std::string_view truncated) const;
};

// How a handshake on `ssl` that ended with `ec` failed: Refused when the
// peer's certificate was refused, Failed otherwise.
TlsHandshakeError tls_handshake_failure(const SSL* ssl, const boost::system::error_code& ec);

// Prepares `stream`'s session for `url` and runs the client handshake.
//
// Without a deadline the handshake itself is awaited: a cancellation of the
// awaiting coroutine reaches it and ends it as Failed with operation_aborted.
// With one, the handshake runs on its own and only the wait for it ends at the
// deadline (TimedOut), so that no operation has to honour a cancellation;
// `keep` (the state the stream lives in) is held until the handshake
// completes, and a cancellation of the awaiting coroutine ends the wait with
// system_error(operation_aborted), as rt::finished_by() does.
template <class Stream, class Keep = std::nullptr_t>
boost::asio::awaitable<std::expected<void, TlsHandshakeError>> tls_handshake(
    Stream& stream, const Url& url, std::optional<rt::Clock::time_point> deadline, Keep keep = {}) {
  namespace asio = boost::asio;
  using Step = TlsHandshakeError::Step;
  SSL* native = stream.native_handle();
  if (auto ready = prepare_tls_session(native, url); !ready)
    co_return std::unexpected(TlsHandshakeError{Step::Prepare, std::move(ready.error()), {}, {}});
  boost::system::error_code ec;
  if (deadline) {
    auto op = rt::make_pending_op(co_await asio::this_coro::executor);
    stream.async_handshake(asio::ssl::stream_base::client, rt::done(op, std::move(keep)));
    const bool finished = co_await rt::finished_by(op, *deadline);
    if (!finished) co_return std::unexpected(TlsHandshakeError{Step::TimedOut, Error(), {}, {}});
    ec = op->ec;
  } else {
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(tls_handshake_failure(native, ec));
  co_return std::expected<void, TlsHandshakeError>();
}

}  // namespace radu::net
