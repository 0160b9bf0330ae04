// The HTTP/1.1 client over Beast's message parser, Asio sockets and OpenSSL.
//
// One request is one `exchange`: a connection taken from the pool or opened
// (resolve, connect, the proxy's CONNECT tunnel, the TLS handshake), the
// request written and the whole answer read. The request's time limits are
// watched by a second coroutine raced against the exchange; when it wins, the
// exchange is cancelled and its connection closed. Cancellation (from the
// limits or from the caller) always leaves an operation as operation_aborted,
// thrown, so that it never reads like an answer or a connection failure.
#include "net/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <exception>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>

#include "base/text.hpp"
#include "net/dial.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"
#include "net/tls_handshake.hpp"
#include "rt/cancel.hpp"
#include "rt/deadline.hpp"
#include "rt/unix.hpp"

namespace radu::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Idle connections kept per pool key; the oldest beyond this are closed.
constexpr std::size_t kMaxIdlePerKey = 64;
// The longest answer head (status line and header fields) accepted.
constexpr std::uint32_t kMaxHead = 64 * 1024;
// Bytes asked for per socket read.
constexpr std::size_t kReadSize = 64 * 1024;

HttpError failed(Error error) { return HttpError{HttpError::Kind::Failed, std::move(error)}; }

bool is_timeout(const error_code& ec) {
  return ec == asio::error::timed_out || ec == std::errc::timed_out;
}

// A socket, resolver or TLS failure under `what`; a time-out of the system
// is a time-out of the request.
HttpError io_failure(std::string what, const error_code& ec) {
  return HttpError{is_timeout(ec) ? HttpError::Kind::TimedOut : HttpError::Kind::Failed,
                   rt::error_from(ec).context(std::move(what))};
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// A live connection: the TCP socket and, for https, the TLS session on it
// (declared after the socket it refers to, so destroyed before it).
struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  Clock::time_point idle_since{};
};
using ConnectionPtr = std::unique_ptr<Connection>;

// A request checked and turned into what goes on the wire.
struct Prepared {
  Request request;
  std::optional<Url> proxy;
  bool https = false;
  std::size_t max_body = 0;
  bool keep_head = false;   // RequestLimits::keep_head_without_body
  std::string target_name;  // "host:port" of the URL
  std::string peer_name;    // whom the request is written to, for messages
  std::string pool_key;     // scheme, host, port and proxy
  std::string head;         // request line and header fields, up to the blank line
};

HttpResult<Prepared> prepare(const ClientSettings& settings, Request request,
                             const RequestLimits& limits) {
  const Url& url = request.url;
  if (url.scheme != "http" && url.scheme != "https")
    return std::unexpected(failed(Error("unsupported URL scheme `" + url.scheme + "`")));
  if (url.host_kind != HostKind::Domain && url.host_kind != HostKind::Ipv4 &&
      url.host_kind != HostKind::Ipv6)
    return std::unexpected(failed(Error("the URL has no host")));
  if (!is_token(request.method))
    return std::unexpected(failed(Error("invalid request method `" + request.method + "`")));
  for (const Header& h : request.headers) {
    if (!is_token(h.name))
      return std::unexpected(failed(Error("invalid header name `" + h.name + "`")));
    if (!text::is_header_value(h.value))
      return std::unexpected(failed(Error("invalid value for header `" + h.name + "`")));
  }

  auto proxy = resolve_proxy(settings, url, process_environment());
  if (!proxy) return std::unexpected(failed(std::move(proxy.error())));

  Prepared p;
  p.proxy = std::move(*proxy);
  p.https = url.scheme == "https";
  p.max_body = limits.max_body;
  p.keep_head = limits.keep_head_without_body;
  p.target_name = authority(url);
  // An http request through a proxy is written to the proxy; an https one
  // goes through its tunnel to the target.
  const bool to_proxy = p.proxy && !p.https;
  p.peer_name = to_proxy ? "the proxy " + authority(*p.proxy) : p.target_name;
  p.pool_key = url.scheme + " " + p.target_name + " " + (p.proxy ? p.proxy->serialize() : "");

  std::string& head = p.head;
  head = request.method + " ";
  head += to_proxy ? url.scheme + "://" + url.host_port() + url.target() : url.target();
  head += " HTTP/1.1\r\nHost: " + url.host_port() + "\r\n";
  if (request.body) head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  if (to_proxy) {
    if (auto auth = proxy_authorization(*p.proxy)) head += "Proxy-Authorization: " + *auth + "\r\n";
  }
  for (const Header& h : request.headers) head += h.name + ": " + h.value + "\r\n";
  head += "\r\n";
  p.request = std::move(request);
  return p;
}

// ---- Time limits -----------------------------------------------------------------

// The limits of one request, moved on by every byte that moves. For a
// request that keeps heads without bodies, also the head of the final answer
// whose body is being read, so that a limit that passes meanwhile still
// leaves that answer.
struct Watch {
  rt::ProgressDeadline limits;
  std::optional<Response> head;
  void moved() { limits.moved(); }
};

// ---- Wire -----------------------------------------------------------------------

// Writes `head` and `body` whole, noting progress after every write.
template <class Stream>
asio::awaitable<error_code> write_all(Stream& stream, std::string_view head, std::string_view body,
                                      Watch& watch) {
  const std::size_t total = head.size() + body.size();
  std::size_t done = 0;
  while (done < total) {
    std::array<asio::const_buffer, 2> pending{
        asio::buffer(head) + std::min(done, head.size()),
        asio::buffer(body) + (done > head.size() ? done - head.size() : 0)};
    error_code ec;
    std::size_t n =
        co_await stream.async_write_some(pending, asio::redirect_error(asio::use_awaitable, ec));
    rt::throw_if_aborted(ec);
    if (ec) co_return ec;
    done += n;
    watch.moved();
  }
  co_return error_code{};
}

// Reads one message into `parser`, through `buffer` (which may hold bytes
// already read and keeps what follows the message). The end of the stream
// completes a message whose body runs until the close; before any byte it is
// http::error::end_of_stream. A TLS peer that closes without close_notify
// counts as the end of the stream.
// With `head_only` it stops once the head is read; a parser that is not eager
// then leaves the body's first bytes in `buffer`.
template <class Stream, class Parser>
asio::awaitable<error_code> read_message(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                         Watch& watch, std::size_t& received,
                                         bool head_only = false) {
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && (parser.is_done() || (head_only && parser.is_header_done())))
        co_return error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    error_code ec;
    std::size_t n = co_await stream.async_read_some(buffer.prepare(kReadSize),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    rt::throw_if_aborted(ec);
    if (n > 0) {
      buffer.commit(n);
      received += n;
      watch.moved();
      continue;
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
      error_code eof;
      parser.put_eof(eof);
      co_return eof;
    }
    if (ec) co_return ec;
  }
}

bool is_http_error(const error_code& ec) {
  return ec.category() == error_code(http::error::need_more).category();
}

template <class Parser>
HttpError answer_failure(const error_code& ec, const Parser& parser, const std::string& peer,
                         std::size_t max_body) {
  if (ec == http::error::end_of_stream)
    return failed(Error("the connection closed before an answer arrived"));
  if (ec == http::error::partial_message)
    return failed(Error(parser.is_header_done()
                            ? "the connection closed before the answer's body ended"
                            : "the connection closed before the answer's head ended"));
  if (ec == http::error::body_limit) {
    HttpError error =
        failed(Error("the answer body is larger than " + std::to_string(max_body) + " bytes"));
    error.body_too_large = true;
    return error;
  }
  if (ec == http::error::header_limit)
    return failed(Error("the answer's head is larger than " + std::to_string(kMaxHead) + " bytes"));
  if (is_http_error(ec)) return failed(Error(ec.message()).context("invalid answer from " + peer));
  return io_failure("cannot read the answer from " + peer, ec);
}

// Reads a body of `length` bytes straight into its string: the bytes already
// in `buffer` first, then from the stream, without a copy through the buffer.
template <class Stream>
asio::awaitable<error_code> read_sized_body(Stream& stream, beast::flat_buffer& buffer,
                                            std::string& body, std::size_t length, Watch& watch,
                                            std::size_t& received) {
  // Every byte is written by the copy and the reads below before the string
  // is used; filling it with zeros first would only cost time. The size is
  // `length` itself, not the operation's argument: libstdc++ 12 passes the
  // grown capacity there.
  body.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  std::size_t have = std::min(buffer.size(), length);
  asio::buffer_copy(asio::buffer(body.data(), have), buffer.data());
  buffer.consume(have);
  while (have < length) {
    error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(body.data() + have, length - have),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    rt::throw_if_aborted(ec);
    if (n > 0) {
      have += n;
      received += n;
      watch.moved();
      continue;
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      co_return error_code(http::error::partial_message);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// The status and header fields of a parsed head, without a body.
template <class Fields>
Response head_of(const http::response_header<Fields>& message) {
  Response response;
  response.status = message.result_int();
  for (const auto& field : message)
    response.headers.push_back(
        Header{std::string(field.name_string()), std::string(field.value())});
  return response;
}

// Reads the final answer (interim 1xx answers are skipped). `keep` tells
// whether the connection may serve another request. When the request keeps
// heads without bodies, a body that fails after the head leaves the answer
// with its body_failure.
template <class Stream>
asio::awaitable<HttpResult<Response>> read_answer(Stream& stream, const Prepared& p, Watch& watch,
                                                  std::size_t& received, bool& keep) {
  keep = false;
  beast::flat_buffer buffer;
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(static_cast<std::uint64_t>(p.max_body));
    if (p.request.method == "HEAD") parser.skip(true);
    // The head first; a body of known length is then read in place, any
    // other (chunked, or up to the close) through the parser.
    error_code ec = co_await read_message(stream, buffer, parser, watch, received, true);
    if (p.keep_head && parser.is_header_done()) {
      const unsigned status = parser.get().result_int();
      // A final answer that is no success is judged by its head alone: its
      // body, however large or slow, is not read.
      if (status >= 300 || status < 100 || status == 101) {
        keep = false;
        co_return head_of(parser.get());
      }
      if (status >= 200) watch.head = head_of(parser.get());
    }
    std::string body;
    const bool sized = !ec && !parser.is_done() && !parser.chunked() && parser.content_length();
    if (sized) {
      const std::uint64_t length = *parser.content_length();
      if (length > p.max_body) ec = http::error::body_limit;
      else ec = co_await read_sized_body(stream, buffer, body, length, watch, received);
    } else if (!ec && !parser.is_done()) {
      parser.eager(true);
      ec = co_await read_message(stream, buffer, parser, watch, received);
      if (!ec) body = std::move(parser.get().body());
    }
    if (ec && !(p.keep_head && parser.is_header_done()))
      co_return std::unexpected(answer_failure(ec, parser, p.peer_name, p.max_body));
    Response response = head_of(parser.get());
    if (ec) {
      response.body_failure = answer_failure(ec, parser, p.peer_name, p.max_body);
      co_return response;
    }
    if (response.status >= 100 && response.status < 200 && response.status != 101) continue;
    response.body = std::move(body);
    keep = parser.keep_alive() && buffer.size() == 0 && response.status != 101;
    co_return response;
  }
}

// ---- Connecting ------------------------------------------------------------------

// Asks the proxy for a tunnel to the target on the connected socket.
asio::awaitable<HttpResult<void>> open_tunnel(Connection& conn, const Prepared& p, Watch& watch) {
  const std::string proxy_name = "the proxy " + authority(*p.proxy);
  std::string head = "CONNECT " + p.target_name + " HTTP/1.1\r\nHost: " + p.target_name + "\r\n";
  if (auto auth = proxy_authorization(*p.proxy)) head += "Proxy-Authorization: " + *auth + "\r\n";
  head += "\r\n";
  error_code ec = co_await write_all(conn.socket, head, {}, watch);
  if (ec)
    co_return std::unexpected(io_failure("cannot send the tunnel request to " + proxy_name, ec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxHead);
  // The answer to CONNECT has no body: the tunnel (or nothing) follows its head.
  parser.skip(true);
  std::size_t received = 0;
  ec = co_await read_message(conn.socket, buffer, parser, watch, received);
  if (ec) {
    HttpError error = answer_failure(ec, parser, proxy_name, 0);
    error.error = std::move(error.error).context("cannot open a tunnel through " + proxy_name);
    co_return std::unexpected(std::move(error));
  }
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299)
    co_return std::unexpected(
        failed(Error("the proxy refused the tunnel: " + status_text(status))));
  if (buffer.size() > 0)
    co_return std::unexpected(failed(Error("the proxy sent data before the tunnel opened")));
  co_return HttpResult<void>();
}

asio::awaitable<HttpResult<void>> handshake(Connection& conn, const Prepared& p) {
  const std::string what = "TLS handshake with " + p.target_name + " failed";
  auto context = client_tls_context();
  if (!context) co_return std::unexpected(failed(std::move(context.error()).context(what)));
  conn.tls = std::make_unique<ssl::stream<tcp::socket&>>(conn.socket, **context);
  // No deadline of its own: the request's limits cancel the whole exchange.
  auto secured = co_await tls_handshake(*conn.tls, p.request.url, std::nullopt);
  if (secured) co_return HttpResult<void>();
  TlsHandshakeError& error = secured.error();
  if (error.step == TlsHandshakeError::Step::Prepare)
    co_return std::unexpected(failed(std::move(error.error).context(what)));
  rt::throw_if_aborted(error.ec);
  // A refusal or a failure of TLS itself is worded by TLS; a socket's failure
  // (a time-out of the system among them) as any other.
  if (error.step == TlsHandshakeError::Step::Refused ||
      error.ec.category() == asio::error::get_ssl_category() ||
      error.ec == ssl::error::stream_truncated)
    co_return std::unexpected(
        failed(error.reason("the connection closed during the handshake").context(what)));
  co_return std::unexpected(io_failure(what, error.ec));
}

// A new connection for `p`: to the proxy when there is one (and through its
// tunnel for https), then TLS for https.
asio::awaitable<HttpResult<ConnectionPtr>> open_connection(const ClientSettings& settings,
                                                           const Prepared& p, Watch& watch) {
  const Url& peer = p.proxy ? *p.proxy : p.request.url;
  const std::string peer_name = p.proxy ? "the proxy " + authority(peer) : p.target_name;
  auto conn = std::make_unique<Connection>(co_await asio::this_coro::executor);
  // No deadline of its own: the request's limits cancel the whole exchange.
  const DialOptions options{
      .default_port = 0, .no_delay = true, .keepalive = settings.tcp_keepalive};
  auto dialled = co_await dial_tcp(conn->socket, peer, options, Clock::time_point::max());
  if (!dialled) {
    DialError& error = dialled.error();
    switch (error.step) {
      case DialError::Step::Resolve:
        co_return std::unexpected(io_failure(
            "cannot resolve " + std::string(p.proxy ? "the proxy host " : "") + peer.host,
            error.ec));
      case DialError::Step::OpenSocket:
        co_return std::unexpected(failed(std::move(error.error).context("cannot open a socket")));
      case DialError::Step::Connect:
        co_return std::unexpected(io_failure("cannot connect to " + peer_name, error.ec));
    }
  }
  watch.moved();

  if (p.https && p.proxy) {
    auto tunnel = co_await open_tunnel(*conn, p, watch);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  }
  if (p.https) {
    auto secured = co_await handshake(*conn, p);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
  }
  co_return std::move(conn);
}

// ---- The client ------------------------------------------------------------------

class ClientImpl final : public HttpClient, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor executor, ClientSettings settings, bool pooled)
      : settings_(std::move(settings)), pooled_(pooled), sweep_timer_(std::move(executor)) {}

  const ClientSettings& settings() const override { return settings_; }
  asio::awaitable<HttpResult<Response>> send(Request request, RequestLimits limits) override;

  // The most recently pooled live connection for `key`, or null.
  ConnectionPtr take(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    ConnectionPtr found;
    auto& list = it->second;
    if (!list.empty()) {
      if (!expired(*list.back(), Clock::now())) {
        found = std::move(list.back());
        list.pop_back();
      } else {
        list.clear();  // the newest has expired, so has every older one
      }
    }
    if (list.empty()) idle_.erase(it);
    return found;
  }

  // Keeps `conn` for a later request to `key`.
  void put_back(const std::string& key, ConnectionPtr conn) {
    if (!pooled_ || settings_.pool_idle_timeout <= std::chrono::seconds::zero()) return;
    conn->idle_since = Clock::now();
    auto& list = idle_[key];
    list.push_back(std::move(conn));
    while (list.size() > kMaxIdlePerKey) list.pop_front();
    arm_sweep();
  }

 private:
  bool expired(const Connection& conn, Clock::time_point now) const {
    return now - conn.idle_since >= settings_.pool_idle_timeout;
  }

  // Closes idle connections as they expire, so that descriptors do not pile
  // up in a client that is not used for a while. The timer's handler holds
  // the client weakly: a client that is gone cancels it.
  void arm_sweep() {
    if (sweep_armed_ || idle_.empty()) return;
    auto oldest = Clock::time_point::max();
    for (const auto& [key, list] : idle_) oldest = std::min(oldest, list.front()->idle_since);
    sweep_armed_ = true;
    sweep_timer_.expires_at(rt::later(oldest, settings_.pool_idle_timeout));
    sweep_timer_.async_wait([weak = weak_from_this()](const error_code&) {
      if (auto self = weak.lock()) self->sweep();
    });
  }

  void sweep() {
    sweep_armed_ = false;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && expired(*list.front(), now)) list.pop_front();
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    arm_sweep();
  }

  ClientSettings settings_;
  bool pooled_;
  // Per pool key, oldest first.
  std::map<std::string, std::deque<ConnectionPtr>> idle_;
  asio::steady_timer sweep_timer_;
  bool sweep_armed_ = false;
};

// One try of a request. `retry` is set when it failed on a reused connection
// before any byte of an answer came: the server had closed the idle
// connection, and the request may go once more on a fresh one.
asio::awaitable<HttpResult<Response>> attempt(ClientImpl& client, const Prepared& p, Watch& watch,
                                              bool may_reuse, bool& retry) {
  retry = false;
  watch.head.reset();
  ConnectionPtr conn = may_reuse ? client.take(p.pool_key) : nullptr;
  const bool reused = conn != nullptr;
  if (!conn) {
    auto opened = co_await open_connection(client.settings(), p, watch);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    conn = std::move(*opened);
  }

  const std::string_view body = p.request.body ? std::string_view(*p.request.body) : "";
  error_code ec;
  if (conn->tls) ec = co_await write_all(*conn->tls, p.head, body, watch);
  else ec = co_await write_all(conn->socket, p.head, body, watch);
  if (ec) {
    retry = reused && !is_timeout(ec);
    co_return std::unexpected(io_failure("cannot send the request to " + p.peer_name, ec));
  }

  std::size_t received = 0;
  bool keep = false;
  HttpResult<Response> answer;
  if (conn->tls) answer = co_await read_answer(*conn->tls, p, watch, received, keep);
  else answer = co_await read_answer(conn->socket, p, watch, received, keep);
  if (!answer) {
    retry = reused && received == 0 && !answer.error().timed_out();
    co_return answer;
  }
  if (keep) client.put_back(p.pool_key, std::move(conn));
  co_return answer;
}

asio::awaitable<HttpResult<Response>> exchange(ClientImpl& client, const Prepared& p,
                                               Watch& watch) {
  bool retry = false;
  auto first = co_await attempt(client, p, watch, true, retry);
  if (first || !retry) co_return first;
  co_return co_await attempt(client, p, watch, false, retry);
}

// ---- Redirects --------------------------------------------------------------------

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL a Location value names, read against `base` the way a browser
// reads a relative reference: absolute, scheme-relative ("//host/p"),
// path-absolute ("/p"), query-only ("?q") or relative to the base's
// directory. Dot segments of the result are resolved by the URL reader.
Result<Url> resolve_location(const Url& base, std::string_view location) {
  if (auto absolute = parse_url(location)) return absolute;
  const std::string origin = base.scheme + "://" + base.host_port();
  std::string joined;
  if (location.starts_with("//")) {
    joined = base.scheme + ":" + std::string(location);
  } else if (location.starts_with("/")) {
    joined = origin + std::string(location);
  } else if (location.starts_with("?")) {
    joined = origin + base.path + std::string(location);
  } else if (location.starts_with("#")) {
    joined = origin + base.target() + std::string(location);
  } else {
    const auto slash = base.path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1);
    joined = origin + directory + std::string(location);
  }
  return parse_url(joined);
}

// The exchange and, when the limits ask for it, the redirects it leads to,
// each one prepared anew (its own proxy and pool key), all under `watch`.
asio::awaitable<HttpResult<Response>> follow(ClientImpl& client, const Prepared& first,
                                             RequestLimits limits, Watch& watch) {
  std::optional<Prepared> current;
  const Prepared* p = &first;
  for (unsigned followed = 0;; ++followed) {
    auto answer = co_await exchange(client, *p, watch);
    if (!answer || answer->body_failure || !limits.redirects || !is_redirect(answer->status))
      co_return answer;
    auto location = answer->header("Location");
    if (!location) co_return answer;
    if (followed >= limits.redirects->max)
      co_return std::unexpected(
          failed(Error("more than " + std::to_string(limits.redirects->max) + " redirects")));
    auto next = resolve_location(p->request.url, *location);
    if (!next)
      co_return std::unexpected(
          failed(std::move(next.error())
                     .context("cannot follow the redirect to `" + std::string(*location) + "`")));
    if (limits.redirects->https_only && next->scheme != "https")
      co_return std::unexpected(
          failed(Error("refusing to follow a redirect to `" + next->serialize() + "`: not https")));

    Request request = p->request;
    const bool same_origin =
        next->scheme == request.url.scheme && next->host_port() == request.url.host_port();
    if (answer->status == 303 ||
        ((answer->status == 301 || answer->status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.reset();
    }
    // Credentials meant for one origin do not travel to another.
    if (!same_origin)
      std::erase_if(request.headers, [](const Header& h) {
        return text::equal_ignoring_ascii_case(h.name, "Authorization");
      });
    request.url = std::move(*next);
    auto prepared = prepare(client.settings(), std::move(request), limits);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    current = std::move(*prepared);
    p = &*current;
  }
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<HttpResult<Response>> run_request(std::shared_ptr<ClientImpl> client,
                                                  Request request, RequestLimits limits) {
  const auto now = Clock::now();
  Watch watch{rt::ProgressDeadline(
                  limits.total ? std::optional(rt::later(now, *limits.total)) : std::nullopt,
                  limits.no_progress, now),
              std::nullopt};
  auto prepared = prepare(client->settings(), std::move(request), limits);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  if (!watch.limits.bounded()) {
    auto answer = co_await follow(*client, *prepared, limits, watch);
    if (!answer) {
      const bool stopped = co_await cancelled();
      if (stopped) rt::throw_aborted();
    }
    co_return answer;
  }

  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, follow(*client, *prepared, limits, watch), asio::deferred),
      asio::co_spawn(executor, rt::until_passed(watch.limits), asio::deferred));
  auto [order, exchange_error, answer, watch_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // An answer that was complete is returned even when a limit or the caller's
  // cancellation came at the same moment: its connection is already settled.
  if (!exchange_error && answer) co_return std::move(answer);
  if (co_await cancelled()) rt::throw_aborted();
  if (order[0] == 0) {
    if (exchange_error) std::rethrow_exception(exchange_error);
    co_return std::move(answer);
  }
  HttpError timed_out{HttpError::Kind::TimedOut, Error("timed out")};
  // The limit passed while a kept head's body was read: the head is the answer.
  if (watch.head) {
    Response response = std::move(*watch.head);
    response.body_failure = std::move(timed_out);
    co_return response;
  }
  co_return std::unexpected(std::move(timed_out));
}

asio::awaitable<HttpResult<Response>> ClientImpl::send(Request request, RequestLimits limits) {
  return run_request(shared_from_this(), std::move(request), limits);
}

struct Reason {
  unsigned code;
  const char* text;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (text::equal_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string status_text(unsigned status) {
  for (const Reason& r : kReasons)
    if (r.code == status) return std::to_string(status) + " " + r.text;
  return std::to_string(status) + " <unknown status code>";
}

Result<std::shared_ptr<HttpClient>> make_client(asio::any_io_executor executor,
                                                ClientSettings settings) {
  if (settings.proxy) {
    if (auto usable = check_proxy(*settings.proxy); !usable) return fail(std::move(usable.error()));
  }
  return std::shared_ptr<HttpClient>(
      std::make_shared<ClientImpl>(std::move(executor), std::move(settings), true));
}

HttpResult<Response> send_blocking(const ClientSettings& settings, Request request,
                                   RequestLimits limits) {
  if (settings.proxy) {
    if (auto usable = check_proxy(*settings.proxy); !usable)
      return std::unexpected(failed(std::move(usable.error())));
  }
  asio::io_context context(1);
  auto client = std::make_shared<ClientImpl>(context.get_executor(), settings, false);
  std::optional<HttpResult<Response>> result;
  std::exception_ptr escaped;
  auto done = [&](std::exception_ptr error, HttpResult<Response> answer) {
    escaped = std::move(error);
    result = std::move(answer);
  };
  asio::co_spawn(context, run_request(client, std::move(request), limits), std::move(done));
  context.run();
  if (escaped) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      return std::unexpected(failed(Error(e.what()).context("the request failed")));
    }
  }
  if (!result) return std::unexpected(failed(Error("the request did not finish")));
  return std::move(*result);
}

}  // namespace radu::net
