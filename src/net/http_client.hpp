// The program's HTTP/1.1 client, for the door, the ring and login targets and
// the log shipping: plain HTTP and HTTPS (SNI, host-name verification, the
// compiled-in web roots), an explicit proxy or the environment's proxy
// variables (a CONNECT tunnel for https targets, the absolute form for http
// ones), per-request time limits and a pool of kept-alive connections. No
// redirect is followed unless the request's limits ask for it: a 3xx answer
// is then the answer. Nothing is retried but
// for the one case every HTTP/1.1 client handles: a request that fails on a
// reused pooled connection before any byte of an answer came (the server had
// closed the idle connection) is sent once more on a fresh connection.
//
// A client is built for one executor (the daemon's scheduler) and used from
// it; `send_blocking` runs one request on a private io_context on the calling
// thread, for callers on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/client_settings.hpp"
#include "net/url.hpp"
#include "rt/time.hpp"

namespace radu::net {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method;  // "GET", "PUT", "POST", …
  Url url;             // http or https
  // Sent as given, after Host (and Content-Length when there is a body).
  std::vector<Header> headers;
  // Absent: no body and no Content-Length. Present, even empty: sent with
  // its Content-Length.
  std::optional<std::string> body;
};

// Redirects followed by a request that asks for them: an answer 301, 302,
// 303, 307 or 308 with a Location is replaced by the answer to a request to
// that location (relative locations resolved against the request's URL; a
// 303, and a 301 or 302 to a POST, become a GET without body), within the
// same time limits.
struct RedirectPolicy {
  // Redirects followed at most; one more fails the request.
  unsigned max = 10;
  // Only to https locations; any other fails the request, so that a link
  // checked as https is never fetched in clear.
  bool https_only = true;
};

struct RequestLimits {
  // The whole exchange: connecting (through the proxy), sending, the answer's
  // head and its whole body. Absent: no limit.
  std::optional<rt::Duration> total;
  // A transfer that moves no byte in either direction for this long fails as
  // a time-out. Absent: no limit.
  std::optional<rt::Duration> no_progress;
  // The longest answer body read into memory; a longer one fails the request.
  std::size_t max_body = std::size_t{64} << 20;
  // Absent: no redirect is followed, a 3xx answer is the answer.
  std::optional<RedirectPolicy> redirects;
  // For callers that judge an answer by its status first: a final answer
  // that is not a success (2xx) is answered as soon as its head arrives,
  // without reading its body (a redirect is still followed); a success
  // whose body then fails (cut off, longer than max_body, unreadable, or a
  // time limit passed while it was read) is answered with its status and
  // headers and the failure in `Response::body_failure`, instead of failing
  // the request, and is never followed as a redirect. The connection of
  // either is not kept.
  bool keep_head_without_body = false;
};

// A request that got no usable answer: it could not be built or sent, or the
// answer's head or body could not be read. `error` says what failed, with its
// causes ("cannot connect to 127.0.0.1:9: Connection refused (os error 111)").
// It also tells why a kept head's body is missing (Response::body_failure).
struct HttpError {
  enum class Kind {
    TimedOut,  // a time limit of the request, a connect time-out or ETIMEDOUT
    Failed,    // anything else
  };
  Kind kind = Kind::Failed;
  Error error;
  // The answer's body was longer than the request's max_body.
  bool body_too_large = false;
  bool timed_out() const { return kind == Kind::TimedOut; }
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;  // as received, in order
  std::string body;
  // Only with RequestLimits::keep_head_without_body: why the body could not
  // be read; `body` is then empty.
  std::optional<HttpError> body_failure;
  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // What the client was built with.
  virtual const ClientSettings& settings() const = 0;
  // Sends one request and reads its whole answer. Call on the client's
  // executor. Cancelling the awaiting coroutine abandons the request and
  // closes its connection; the await then ends with
  // boost::system::system_error(operation_aborted), as every await of the
  // runtime kit does.
  virtual boost::asio::awaitable<HttpResult<Response>> send(Request request,
                                                            RequestLimits limits) = 0;
};

// Whether the client can use `proxy`: an http URL with a host. The error
// names what is wrong ("unsupported proxy scheme `socks5`").
Status check_proxy(const Url& proxy);

// A client on `executor`. Fails on a proxy that check_proxy refuses. While
// idle connections are pooled, a timer on the executor closes them as they
// expire; destroying the client closes them all. Like every I/O object, a
// client must be destroyed before its io_context.
Result<std::shared_ptr<HttpClient>> make_client(boost::asio::any_io_executor executor,
                                                ClientSettings settings);

// One request on a private io_context on the calling thread, without a pool.
HttpResult<Response> send_blocking(const ClientSettings& settings, Request request,
                                   RequestLimits limits);

using ClientBuilder =
    std::function<Result<std::shared_ptr<HttpClient>>(const ClientSettings& settings)>;

// "<code> <reason>" with the code's standard reason phrase, or "<code>
// <unknown status code>" for a code that has none: "409 Conflict",
// "599 <unknown status code>".
std::string status_text(unsigned status);

}  // namespace radu::net
