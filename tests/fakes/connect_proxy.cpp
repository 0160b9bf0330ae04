// FakeConnectProxy: one coroutine per client connection. A CONNECT request
// turns the connection into a byte pump to its target; an absolute-form
// request is sent on to its origin in origin form and the origin's answer is
// written back, after which the connection reads its next request. Stopping
// works as for FakeHttpServer: the io_context is stopped and destroyed.
#include "fakes/fake_http.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/gcc_warnings.hpp"
#include "base/text.hpp"
#include "fakes/fake_net.hpp"

namespace radu::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Completion token that hands back the error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The same 64 KiB header cap applies to requests from clients and answers from origins.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// All coroutines run on the single io_context thread; the mutex guards received and connections,
// which the test thread also reads.
struct ProxyCore {
  FakeConnectProxy::Options options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::vector<ReceivedRequest> received;
  std::size_t connections = 0;
  std::thread thread;

  void record(ReceivedRequest request) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
  }
};

// The text is taken by value so its bytes live in the coroutine frame across the await.
asio::awaitable<error_code> write_text(tcp::socket& socket, std::string text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), kTuple);
  co_return ec;
}

// A bodiless answer; with `close`, it says the connection ends. (Plain
// functions build the head: g++ 12 miscompiles braced lists in coroutines.)
std::string status_text(unsigned status, bool close, bool ask_credentials = false) {
  Headers headers;
  if (ask_credentials) headers.emplace_back("Proxy-Authenticate", "Basic realm=\"fake\"");
  headers.emplace_back("Content-Length", "0");
  if (close) headers.emplace_back("Connection", "close");
  return detail::response_head(status, detail::reason_phrase(status), headers);
}

// Copies what `from` reads to `to` until either fails or reaches its end.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  // A 64 KiB buffer sits in each pump's frame.
  std::array<char, 64 * 1024> data;
  for (;;) {
    // End of stream arrives as an error too, which ends the pump.
    auto [rec, n] = co_await from.async_read_some(asio::buffer(data), kTuple);
    if (rec) co_return;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(data.data(), n), kTuple);
    if (wec) co_return;
  }
}

// "host:port" (host possibly a bracketed IPv6 literal) → its two parts.
bool split_authority(std::string_view authority, std::string& host, std::string& port,
                     std::string_view default_port) {
  // A colon before the last ']' belongs to an IPv6 literal: "[::1]" takes the default port, while
  // "[::1]:8080" gives "[::1]" and "8080". ":80" and "h:" fail because one part is empty.
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    host = std::string(authority);
    port = std::string(default_port);
  } else {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  return !host.empty() && !port.empty();
}

// "http://host[:port]/path?query" → its authority parts and origin-form
// target. Other schemes are not forwarded.
RADU_FALSE_RESTRICT_WARNING_OFF
bool split_absolute(std::string_view target, std::string& host, std::string& port,
                    std::string& origin_form) {
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() ||
      !text::equal_ignoring_ascii_case(target.substr(0, scheme.size()), scheme))
    return false;
  target.remove_prefix(scheme.size());
  const auto slash = target.find_first_of("/?");
  const std::string_view authority = target.substr(0, slash);
  origin_form = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  if (!origin_form.empty() && origin_form.front() == '?') origin_form.insert(0, "/");
  return split_authority(authority, host, port, "80");
}
RADU_FALSE_RESTRICT_WARNING_ON

// The origin's answer, written back as received except that a body is always
// sent with its Content-Length (a chunked one arrives decoded).
std::string relay_text(const http::response<http::string_body>& response, bool head_request) {
  Headers headers;
  for (const auto& field : response) {
    if (field.name() == http::field::transfer_encoding ||
        field.name() == http::field::content_length)
      continue;
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  const auto length = response.find(http::field::content_length);
  // A HEAD answer carries no body, so the origin's declared length is passed on unchanged, or no
  // length at all when the origin gave none.
  if (head_request && length != response.end())
    headers.emplace_back("Content-Length", std::string(length->value()));
  else if (!head_request)
    headers.emplace_back("Content-Length", std::to_string(response.body().size()));
  std::string text = detail::response_head(response.result_int(), response.reason(), headers);
  if (!head_request) text += response.body();
  return text;
}

// An absolute-form request sent on to its origin over `upstream` (connected
// here unless it already is to `authority`); the answer goes back to
// `client`. Returns whether both connections may carry another request.
asio::awaitable<bool> forward(tcp::socket& client, tcp::socket& upstream,
                              std::string& upstream_authority,
                              const http::request<http::string_body>& request) {
  std::string host, port, origin_form;
  if (!split_absolute(request.target(), host, port, origin_form)) {
    co_await write_text(client, status_text(400, true));
    co_return false;
  }
  const std::string authority = host + ":" + port;
  // The upstream connection is reused only for the same host:port; otherwise it is closed and
  // reopened.
  if (!upstream.is_open() || upstream_authority != authority) {
    error_code ignored;
    upstream.close(ignored);
    if (co_await detail::connect_cloexec(upstream, host, port)) {
      co_await write_text(client, status_text(502, true));
      co_return false;
    }
    upstream_authority = authority;
  }

  // The request in origin form. The client's credentials for the proxy stay
  // here; its body has been read whole already, so neither an expectation
  // nor a chunked framing is passed on.
  std::string out = std::string(request.method_string()) + " " + origin_form + " HTTP/1.1\r\n";
  for (const auto& field : request) {
    if (field.name() == http::field::proxy_authorization || field.name() == http::field::expect ||
        field.name() == http::field::transfer_encoding ||
        field.name() == http::field::content_length)
      continue;
    out.append(field.name_string()).append(": ").append(field.value()) += "\r\n";
  }
  // A length is sent whenever the client framed a body, so an empty body with Content-Length 0
  // still says 0.
  if (!request.body().empty() || request.find(http::field::content_length) != request.end() ||
      request.find(http::field::transfer_encoding) != request.end())
    out += "Content-Length: " + std::to_string(request.body().size()) + "\r\n";
  out += "\r\n";
  out += request.body();
  if (co_await write_text(upstream, out)) {
    co_await write_text(client, status_text(502, true));
    co_return false;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  const bool head_request = request.method() == http::verb::head;
  // Without skip, the parser would wait for a body that a HEAD answer never has.
  if (head_request) parser.skip(true);
  auto [rec, rn] = co_await http::async_read(upstream, buffer, parser, kTuple);
  if (rec) {
    co_await write_text(client, status_text(502, true));
    co_return false;
  }
  const auto& response = parser.get();
  if (co_await write_text(client, relay_text(response, head_request))) co_return false;
  // Bytes left after the answer cannot be matched to a later request, so that connection is
  // dropped.
  if (!response.keep_alive() || buffer.size() != 0) {
    error_code ignored;
    upstream.close(ignored);
  }
  co_return response.keep_alive();
}

asio::awaitable<void> tunnel(ProxyCore* core, tcp::socket client, beast::flat_buffer leftover,
                             std::string target) {
  tcp::socket upstream(core->ioc);
  std::string host, port;
  // Starts as an error so that an authority that fails to split also ends in 502.
  error_code ec = asio::error::invalid_argument;
  if (split_authority(target, host, port, "443"))
    ec = co_await detail::connect_cloexec(upstream, host, port);
  if (ec) {
    co_await write_text(client, status_text(502, true));
    co_return;
  }
  if (co_await write_text(client, "HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
  // Bytes the client sent right behind its CONNECT head belong to the tunnel.
  if (leftover.size() != 0) {
    auto [ec, n] = co_await asio::async_write(upstream, leftover.data(), kTuple);
    if (ec) co_return;
  }
  // Whichever direction ends first cancels the other.
  co_await (pump(client, upstream) || pump(upstream, client));
  error_code ignored;
  client.close(ignored);
  upstream.close(ignored);
}

asio::awaitable<void> serve_client(ProxyCore* core, tcp::socket client, std::size_t connection) {
  // The buffer and the upstream socket persist across requests, so pipelined bytes and origin
  // connections carry over.
  beast::flat_buffer buffer;
  tcp::socket upstream(core->ioc);
  std::string upstream_authority;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(client, buffer, parser, kTuple);
    if (hec) co_return;
    // 100 Continue is sent before the body is read, since a client waiting for it would not send
    // the body otherwise.
    const auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() &&
        text::equal_ignoring_ascii_case(expect->value(), "100-continue")) {
      if (co_await write_text(client, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    }
    if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(client, buffer, parser, kTuple);
      if (bec) co_return;
    }
    auto request = parser.release();

    // The request is recorded before the credential check, so refused requests appear in
    // received() too.
    ReceivedRequest seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request)
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    seen.body = request.body();
    seen.connection = connection;
    core->record(std::move(seen));

    const auto& required = core->options.required_authorization;
    if (required) {
      const auto given = request.find(http::field::proxy_authorization);
      // Credentials must match the header value exactly.
      if (given == request.end() || given->value() != *required) {
        const error_code ec =
            co_await write_text(client, status_text(407, !request.keep_alive(), true));
        // When the client keeps the connection alive, the 407 leaves it open for the next request.
        if (ec || !request.keep_alive()) co_return;
        continue;
      }
    }

    if (request.method() == http::verb::connect) {
      if (core->options.refuse_connect) {
        co_await write_text(client, status_text(*core->options.refuse_connect, true));
        co_return;
      }
      // The buffer goes with the socket, because bytes read past the CONNECT head belong to the
      // tunnel.
      co_await tunnel(core, std::move(client), std::move(buffer), std::string(request.target()));
      co_return;
    }
    const bool reusable = co_await forward(client, upstream, upstream_authority, request);
    if (!reusable || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_client_guarded(ProxyCore* core, tcp::socket client,
                                           std::size_t connection) {
  try {
    co_await serve_client(core, std::move(client), connection);
  } catch (const std::exception&) {
    // A relay cancelled half-way may surface as an exception; the
    // connection is over either way.
  }
}

// Returns once accepting is aborted; any other accept error pauses 10 ms and tries again.
asio::awaitable<void> accept_loop(ProxyCore* core) {
  for (;;) {
    tcp::socket socket(core->ioc);
    const error_code ec = co_await detail::accept_cloexec(core->acceptor, socket);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer pause(core->ioc, std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    std::size_t index;
    {
      std::lock_guard lock(core->mutex);
      // Connection indices start at 1 and follow accept order.
      index = ++core->connections;
    }
    asio::co_spawn(core->ioc, serve_client_guarded(core, std::move(socket), index), asio::detached);
  }
}

}  // namespace

struct FakeConnectProxy::State : ProxyCore {};

FakeConnectProxy::FakeConnectProxy() : FakeConnectProxy(Options{}) {}

// The accept loop is queued before the thread starts running the io_context. st stays valid
// because state_ lives until the destructor has joined the thread.
FakeConnectProxy::FakeConnectProxy(Options options) : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.options = std::move(options);
  st.acceptor = detail::listen_loopback(st.ioc);
  st.port = st.acceptor.local_endpoint().port();
  asio::co_spawn(st.ioc, accept_loop(&st), asio::detached);
  st.thread = std::thread([&st] { st.ioc.run(); });
}

// Stopping the io_context ends run(); coroutines left unfinished are destroyed along with the
// state.
FakeConnectProxy::~FakeConnectProxy() {
  state_->ioc.stop();
  state_->thread.join();
}

std::uint16_t FakeConnectProxy::port() const { return state_->port; }

std::string FakeConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

// Returns a copy taken under the lock, because the proxy thread keeps appending.
std::vector<ReceivedRequest> FakeConnectProxy::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

}  // namespace radu::fakes
