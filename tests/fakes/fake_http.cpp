// FakeHttpServer: one coroutine per connection on the server's own thread, so
// that a delayed or hanging answer holds up nobody else. Stopping does not
// wind the connections down one by one: the io_context is stopped and then
// destroyed, which closes every socket and drops every coroutine where it
// waits.
#include "fakes/fake_http.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.hpp"
#include "fakes/fake_net.hpp"

namespace radu::fakes {

// Returns the value of the first match, so for a name sent twice the first value wins.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (text::equal_ignoring_ascii_case(key, name)) return value;
  return std::nullopt;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// With as_tuple each awaited operation gives back its error_code instead of throwing, so every
// failure is checked where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A request head larger than 64 KiB fails async_read_header, which ends the connection.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// How long a closing TLS connection waits for the peer's close_notify.
constexpr auto kTlsShutdownWait = std::chrono::seconds(2);

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

// What the connection coroutines share; FakeHttpServer::State is this.
struct ServerCore {
  Handler handler;
  FakeHttpServer::Options options;
  // Declared before the io_context: TLS streams inside coroutines that are
  // dropped when the io_context is destroyed still refer to it.
  std::optional<ssl::context> tls;
  // A concurrency hint of one: only the server's thread runs this io_context.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;

  // Guards received and connections, which the test thread reads while the server thread writes
  // them.
  mutable std::mutex mutex;
  std::vector<ReceivedRequest> received;
  std::size_t connections = 0;
  std::thread thread;

  // The request is recorded before the handler runs, so one answered by the no-handler 500 or by a
  // throwing handler still appears in received().
  Reply answer(const ReceivedRequest& request) {
    {
      std::lock_guard lock(mutex);
      received.push_back(request);
    }
    if (!handler) return Reply::answer(500, "no handler");
    try {
      return handler(request);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake http server: the handler threw: %s\n", e.what());
      // A throwing handler becomes a 500 whose body is the exception's message, with the
      // connection closed after it.
      Reply reply = Reply::answer(500, e.what());
      reply.close = true;
      return reply;
    }
  }
};

tcp::socket& socket_of(PlainStream& stream) { return stream.socket(); }
tcp::socket& socket_of(TlsStream& stream) { return stream.next_layer().socket(); }

asio::awaitable<void> close_gracefully(PlainStream& stream) {
  error_code ignored;
  // Shutting the send side before closing lets the peer see an orderly end of stream; errors are
  // ignored as the connection ends anyway.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  co_return;
}

asio::awaitable<void> close_gracefully(TlsStream& stream) {
  // close_notify, then the peer's (or its closing) for a bounded time.
  stream.next_layer().expires_after(kTlsShutdownWait);
  co_await stream.async_shutdown(kTuple);
  error_code ignored;
  stream.next_layer().socket().close(ignored);
}

template <class Stream>
asio::awaitable<error_code> write_text(Stream& stream, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), kTuple);
  co_return ec;
}

// Writes the reply's head followed by `body_bytes` of its body. The head
// gets a Content-Length from the body unless the reply names one itself (a
// test may want it to lie) or its status has no body, and "Connection:
// close" when the connection ends after it.
template <class Stream>
asio::awaitable<error_code> write_reply(Stream& stream, const Reply& reply, bool closing,
                                        std::size_t body_bytes) {
  Headers headers = reply.headers;
  // Statuses below 200, 204 and 304 carry no body: a 204 with an empty body gets no
  // Content-Length, while a 404 with an empty body gets "Content-Length: 0".
  const bool bodiless_status = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!find_header(headers, "Content-Length") && !(bodiless_status && reply.body.empty()))
    headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
  if (closing && !find_header(headers, "Connection")) headers.emplace_back("Connection", "close");
  std::string out =
      detail::response_head(reply.status, detail::reason_phrase(reply.status), headers);
  // append clamps body_bytes to the body's length.
  out.append(reply.body, 0, body_bytes);
  co_return co_await write_text(stream, out);
}

// Waits until the server stops, holding the connection open.
asio::awaitable<void> hang_forever() {
  // A timer at the maximum time point does not fire; this coroutine ends only when the io_context
  // is stopped and destroyed.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(kTuple);
}

bool expects_continue(const http::request<http::string_body>& request) {
  const auto expect = request.find(http::field::expect);
  return expect != request.end() &&
         text::equal_ignoring_ascii_case(expect->value(), "100-continue");
}

template <class Stream>
asio::awaitable<void> serve_requests(ServerCore* core, Stream& stream, std::size_t connection,
                                     bool tls) {
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request, but the buffer is kept across the loop, so bytes of a
    // pipelined next request read along with this one are not lost.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // No body limit: uploads of any size are read whole.
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (hec) co_return;  // closed by the client, or not HTTP
    // The interim 100 Continue goes out before the body is read, since a client waiting for it
    // would not send the body.
    if (expects_continue(parser.get())) {
      if (co_await write_text(stream, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    }
    // A request without a body is already complete after its head.
    if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (bec) co_return;
    }
    auto message = parser.release();
    ReceivedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.tls = tls;
    request.connection = connection;
    const bool keep_alive = message.keep_alive();
    // A HEAD answer writes no body bytes, yet its Content-Length still counts the reply's body.
    const bool head_request = message.method() == http::verb::head;

    // The handler runs synchronously on this thread, blocking all connections while it runs. The
    // delay below is an awaited timer, so it holds up only this connection.
    const Reply reply = core->answer(request);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(kTuple);
    }
    switch (reply.action) {
      case Reply::Action::Hang: co_await hang_forever(); co_return;
      case Reply::Action::Reset: detail::reset_connection(socket_of(stream)); co_return;
      case Reply::Action::ShortBody: {
        // Writes the head with the full Content-Length and half the body, e.g. 5 bytes of an
        // 11-byte body, then closes abruptly with no graceful or TLS shutdown.
        co_await write_reply(stream, reply, true, reply.body.size() / 2);
        error_code ignored;
        socket_of(stream).close(ignored);
        co_return;
      }
      case Reply::Action::StallBody:
        // After a successful write the connection stays open with nothing more sent; a failed
        // write ends it.
        if (!co_await write_reply(stream, reply, false, reply.body.size() / 2))
          co_await hang_forever();
        co_return;
      case Reply::Action::Answer: break;
    }
    // The connection closes after this answer when the reply asks for it or the request was not
    // keep-alive, as with "Connection: close" or HTTP/1.0 without keep-alive.
    const bool closing = reply.close || !keep_alive;
    // A failed write ends the connection without any closing handshake.
    if (co_await write_reply(stream, reply, closing, head_request ? 0 : reply.body.size()))
      co_return;
    if (closing) {
      co_await close_gracefully(stream);
      co_return;
    }
  }
}

asio::awaitable<void> serve_plain(ServerCore* core, tcp::socket socket, std::size_t connection) {
  PlainStream stream(std::move(socket));
  co_await serve_requests(core, stream, connection, false);
}

asio::awaitable<void> serve_tls(ServerCore* core, tcp::socket socket, std::size_t connection) {
  TlsStream stream(PlainStream(std::move(socket)), *core->tls);
  // A failed handshake drops the connection before any request is read or recorded.
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serve_requests(core, stream, connection, true);
}

asio::awaitable<void> accept_loop(ServerCore* core) {
  for (;;) {
    tcp::socket socket(core->ioc);
    const error_code ec = co_await detail::accept_cloexec(core->acceptor, socket);
    // The acceptor being closed ends the loop; any other accept error pauses 10 ms and retries.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or buffers: try again shortly.
      asio::steady_timer pause(core->ioc, std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    std::size_t index;
    {
      std::lock_guard lock(core->mutex);
      // Numbered from 1 under the mutex; the same index is stamped on each ReceivedRequest of that
      // connection.
      index = ++core->connections;
    }
    // Each connection is a detached coroutine on the same io_context, so a hanging one holds up
    // only itself.
    if (core->tls)
      asio::co_spawn(core->ioc, serve_tls(core, std::move(socket), index), asio::detached);
    else asio::co_spawn(core->ioc, serve_plain(core, std::move(socket), index), asio::detached);
  }
}

}  // namespace

struct FakeHttpServer::State : ServerCore {};

FakeHttpServer::FakeHttpServer(Handler handler) : FakeHttpServer(std::move(handler), Options{}) {}

FakeHttpServer::FakeHttpServer(Handler handler, Options options)
    : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.handler = std::move(handler);
  st.options = options;
  // The TLS context is ready before any connection is accepted: SSLv2 and SSLv3 are off, and the
  // chain and key come from the process-wide TestCa.
  if (options.tls) {
    const TestCa& ca = TestCa::instance();
    st.tls.emplace(ssl::context::tls_server);
    st.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3);
    st.tls->use_certificate_chain(asio::buffer(ca.cert_pem()));
    st.tls->use_private_key(asio::buffer(ca.key_pem()), ssl::context::pem);
  }
  // Bound to port 0 on loopback, so the system picks a free port, read back on the next line.
  st.acceptor = detail::listen_loopback(st.ioc);
  st.port = st.acceptor.local_endpoint().port();
  asio::co_spawn(st.ioc, accept_loop(&st), asio::detached);
  // The accept loop is already queued when run starts. The lambda holds st by reference, which
  // stays valid because the destructor joins this thread while state_ still owns State.
  st.thread = std::thread([&st] { st.ioc.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Stopping makes run() return with pending work left; connections still hanging or stalled are
  // dropped when State and its io_context are destroyed.
  state_->ioc.stop();
  state_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::origin() const {
  // The TLS origin names localhost, which TestCa's certificate covers.
  return (state_->options.tls ? "https://localhost:" : "http://127.0.0.1:") +
         std::to_string(state_->port);
}

std::vector<ReceivedRequest> FakeHttpServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t FakeHttpServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace radu::fakes
