// The tunnel connection on Beast's WebSocket client over Asio's TLS stream.
//
// Shape of one connection: every socket operation is started with a plain
// completion handler that holds the connection's shared state, and the
// connection's coroutine waits for it on a timer that the handler cancels.
// So every wait can be bounded by a deadline, and a deadline that passes ends
// the connection by closing the socket, which makes every pending operation
// finish; no operation has to honour a cancellation itself.
//
// Reading: at most one read is outstanding, started by the connection's
// coroutine whenever it has taken the previous message; its handler stores
// what it read (message, end of stream, error) and wakes the coroutine. A
// close frame is taken from the control callback as it arrives, before Beast
// answers it, so a peer that stalls the closing handshake cannot hold the
// end back beyond a short bound. WebSocket pings and pongs also arrive
// through the control callback and only move `last_seen`.
//
// Writing: only the connection's coroutine writes, one message at a time,
// from the outbound queue and the ping schedule. A message that comes with
// a rest to write (a large events page) goes out in pieces, one WebSocket
// frame each, as the socket takes them: nothing else is written until its
// last piece, and what the platform sends is served between the pieces.
#include "agent/tunnel/connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include <openssl/err.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/lifetime.hpp"
#include "agent/session/page.hpp"
#include "agent/tunnel/frames.hpp"
#include "agent/tunnel/link.hpp"
#include "agent/tunnel/pump.hpp"
#include "agent/tunnel/request.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "net/dial.hpp"
#include "net/tls.hpp"
#include "net/tls_handshake.hpp"
#include "net/url.hpp"
#include "rt/blocking.hpp"
#include "rt/deadline.hpp"
#include "rt/detached.hpp"
#include "rt/stop_signal.hpp"
#include "rt/time.hpp"
#include "rt/unix.hpp"

namespace radu::agent::tunnel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// How long a close frame of the platform may take to finish its closing
// handshake (Beast's answer and the TLS and TCP teardown) before the
// connection is dropped anyway.
constexpr auto kCloseHandshakeLimit = std::chrono::seconds(1);

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What one read brought.
struct Inbound {
  enum class Kind { Text, Binary, End, Error };
  Kind kind = Kind::Text;
  std::string text;
  std::string error;
};

// The connection's state, shared with the handlers of its pending
// operations so that it outlives every one of them.
struct Conn {
  Conn(const asio::any_io_executor& ex, ssl::context& context) : ws(ex, context) {}

  WsStream ws;
  websocket::response_type upgrade_answer;
  beast::flat_buffer read_buffer;
  bool reading = false;
  std::optional<Inbound> inbound;                          // a read's result, until taken
  std::optional<std::optional<std::uint16_t>> close_code;  // set once a close frame arrived
  Clock::time_point last_seen = Clock::now();
  rt::StopSignal wake;  // raised when a read finished or a close frame arrived

  tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }
  // Drops the connection: every pending operation finishes with an error.
  void drop() {
    error_code ignored;
    socket().close(ignored);
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// How the texts of connection errors word a peer that closed the TLS stream
// without close_notify.
constexpr std::string_view kTruncated = "the TLS stream was truncated";

std::string error_text(const error_code& ec) { return net::tls_error_text(ec, kTruncated); }

Io io(std::string text) { return Io{std::move(text)}; }

// ---- Dialling ---------------------------------------------------------------------

struct Dialled {
  ConnPtr conn;
};
using DialOutcome = std::variant<Dialled, TunnelEnd>;

// Steps 1 and 2: TCP, TLS, the upgrade and the hello, all before `deadline`.
asio::awaitable<DialOutcome> dial(const Endpoint& endpoint, const nlohmann::json& hello,
                                  Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto parsed = net::parse_url(endpoint.url);
  if (!parsed) co_return io(std::move(parsed.error()).context("invalid platform URL").render());
  const net::Url url = std::move(*parsed);
  const std::string peer = net::authority(url);
  auto context = net::client_tls_context();
  if (!context) co_return io(std::move(context.error()).context("cannot set up TLS").render());
  auto conn = std::make_shared<Conn>(ex, **context);

  // Resolve, then connect to the addresses in the resolver's order.
  net::DialOptions options;
  options.default_port = 443;
  // Frames (an event batch, an acknowledgement, a ping) are small and often
  // alone: sent at once, not held back for the platform's delayed ACK.
  options.no_delay = true;
  auto dialled = co_await net::dial_tcp(conn->socket(), url, options, deadline);
  if (!dialled) {
    net::DialError& error = dialled.error();
    switch (error.step) {
      case net::DialError::Step::Resolve:
        if (error.timed_out) co_return io("resolving " + url.host + " timed out");
        co_return io("cannot resolve " + url.host + ": " + error_text(error.ec));
      case net::DialError::Step::OpenSocket:
        co_return io(std::move(error.error).context("cannot open a socket").render());
      case net::DialError::Step::Connect:
        if (error.timed_out) co_return io("connecting to " + peer + " timed out");
        co_return io("cannot connect to " + peer + ": " + error_text(error.ec));
    }
  }

  // TLS, with SNI for a host name and the certificate checked against the
  // name or address.
  auto secured = co_await net::tls_handshake(conn->ws.next_layer(), url, deadline, conn);
  if (!secured) {
    net::TlsHandshakeError& error = secured.error();
    const std::string what = "TLS handshake with " + peer + " failed";
    switch (error.step) {
      case net::TlsHandshakeError::Step::Prepare:
        co_return io(std::move(error.error).context(what).render());
      case net::TlsHandshakeError::Step::TimedOut:
        conn->drop();
        co_return io("TLS handshake with " + peer + " timed out");
      case net::TlsHandshakeError::Step::Refused:
      case net::TlsHandshakeError::Step::Failed:
        co_return io(error.reason(kTruncated).context(what).render());
    }
  }

  // The upgrade, with the credential in one extra header. Only our own
  // deadlines apply; Beast's own time limits are off.
  {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    conn->ws.set_option(limits);
    const std::string authorization = "Bearer " + endpoint.credential;
    conn->ws.set_option(
        websocket::stream_base::decorator([authorization](websocket::request_type& request) {
          request.set("authorization", authorization);
        }));
    auto wait = rt::make_pending_op(ex);
    conn->ws.async_handshake(conn->upgrade_answer, url.host_port(), url.target(),
                             rt::done(wait, conn));
    if (!co_await rt::finished_by(wait, deadline)) {
      conn->drop();
      co_return io("the WebSocket upgrade at " + peer + " timed out");
    }
    if (wait->ec == websocket::error::upgrade_declined)
      co_return UpgradeRejected{static_cast<std::uint16_t>(conn->upgrade_answer.result_int())};
    if (wait->ec)
      co_return io("the WebSocket upgrade at " + peer + " failed: " + error_text(wait->ec));
  }

  // Every later message of the platform goes through the read loop; control
  // frames only show that the platform is there.
  Conn* raw = conn.get();
  conn->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    raw->last_seen = Clock::now();
    if (kind == websocket::frame_type::close && !raw->close_code) {
      const auto code = static_cast<std::uint16_t>(raw->ws.reason().code);
      raw->close_code.emplace(
          code == websocket::close_code::none ? std::nullopt : std::optional<std::uint16_t>(code));
      raw->wake.raise();
    }
  });
  conn->ws.text(true);

  // The hello.
  {
    auto text = std::make_shared<std::string>(frame_text(hello));
    auto wait = rt::make_pending_op(ex);
    conn->ws.async_write(asio::buffer(*text), [done = rt::done(wait, conn), text](
                                                  error_code ec, std::size_t) { done(ec); });
    if (!co_await rt::finished_by(wait, deadline)) {
      conn->drop();
      co_return io("sending the hello to " + peer + " timed out");
    }
    if (wait->ec) co_return io(error_text(wait->ec));
  }
  co_return Dialled{std::move(conn)};
}

// ---- Reading ----------------------------------------------------------------------

// Starts the next read unless one is outstanding, a result waits to be
// taken or the platform has closed.
void start_read(const ConnPtr& conn) {
  if (conn->reading || conn->inbound || conn->close_code) return;
  conn->reading = true;
  conn->ws.async_read(conn->read_buffer, [conn](error_code ec, std::size_t) {
    conn->reading = false;
    if (!conn->close_code) {
      Inbound in;
      if (ec == websocket::error::closed) {
        // A close frame that the control callback did not see.
        const auto code = static_cast<std::uint16_t>(conn->ws.reason().code);
        conn->close_code.emplace(code == websocket::close_code::none
                                     ? std::nullopt
                                     : std::optional<std::uint16_t>(code));
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        in.kind = Inbound::Kind::End;
        conn->inbound = std::move(in);
      } else if (ec) {
        in.kind = Inbound::Kind::Error;
        in.error = error_text(ec);
        conn->inbound = std::move(in);
      } else {
        conn->last_seen = Clock::now();
        in.kind = conn->ws.got_text() ? Inbound::Kind::Text : Inbound::Kind::Binary;
        if (in.kind == Inbound::Kind::Text)
          in.text = beast::buffers_to_string(conn->read_buffer.data());
        conn->read_buffer.consume(conn->read_buffer.size());
        conn->inbound = std::move(in);
      }
    }
    conn->wake.raise();
  });
}

// The end a close frame gives, once its closing handshake has finished or
// had its time.
asio::awaitable<TunnelEnd> closed_by_platform(ConnPtr conn) {
  const auto limit = Clock::now() + kCloseHandshakeLimit;
  while (conn->reading && Clock::now() < limit) {
    auto waited = rt::with_deadline(conn->wake.wait(), limit - Clock::now());
    co_await std::move(waited);
  }
  co_return Closed{*conn->close_code};
}

// Writes one text message, or one piece of a message written in pieces
// (`last`: whether it is the message's last); nullopt once written, else why the
// connection ends: the write's error, or Dead when the write still waits
// once nothing has arrived from the platform for `silence_limit`. A read
// that is outstanding goes on meanwhile (control frames included), so what
// it brings moves that deadline; no new read starts until the write is done.
asio::awaitable<std::optional<TunnelEnd>> write_text(ConnPtr conn, std::string message,
                                                     rt::Duration silence_limit, bool last = true) {
  auto ex = co_await asio::this_coro::executor;
  auto text = std::make_shared<std::string>(std::move(message));
  auto wait = rt::make_pending_op(ex);
  auto written = [done = rt::done(wait, conn), text](error_code ec, std::size_t) { done(ec); };
  conn->ws.async_write_some(last, asio::buffer(*text), std::move(written));
  while (!co_await rt::finished_by(wait, conn->last_seen + silence_limit)) {
    if (Clock::now() < conn->last_seen + silence_limit) continue;
    conn->drop();
    co_return Dead{};
  }
  if (wait->ec) co_return io(error_text(wait->ec));
  co_return std::nullopt;
}

// ---- Serving ----------------------------------------------------------------------

struct Live {
  ConnPtr conn;
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<AckedCursors> acked;
  std::shared_ptr<TunnelLink> link;
  std::optional<rt::ChannelReceiver<Outbound>> outbound;
  // The rest of the message being written in pieces: until it is written,
  // nothing else is (WebSocket messages do not interleave), and the inbound
  // messages are served between its pieces.
  std::unique_ptr<MessageRest> writing;
};

// Writes the next outbound message, or the next piece of the one being
// written; nullopt when done, else why the connection ends.
asio::awaitable<std::optional<TunnelEnd>> write_next(Live& live, rt::Duration silence_limit) {
  std::string piece;
  if (!live.writing) {
    std::optional<Outbound> next = live.outbound->try_receive();
    if (!next) co_return std::nullopt;
    piece = std::move(next->text);
    if (!next->rest || next->rest->left() == 0)
      co_return co_await write_text(live.conn, std::move(piece), silence_limit);
    live.writing = std::move(next->rest);
  }
  live.writing->write(piece, kPagePiece);
  const bool last = live.writing->left() == 0;
  if (last) live.writing.reset();
  co_return co_await write_text(live.conn, std::move(piece), silence_limit, last);
}

void warn_replay_ignored() {
  log::warn(log::target::agent_tunnel, "ma.replay for an unknown session ignored");
}

// Replays `session` after `after` from its pump.
void start_replay(TunnelLink& link, AckedCursors& acked, const std::string& session,
                  std::optional<std::uint64_t> after) {
  acked.set(session, after);
  start_pump(link, session, after);
}

// A replay of a session the map does not hold: looked up in a task of its
// own, since a restore reads the ledger on the blocking pool and the
// connection goes on reading meanwhile.
asio::awaitable<void> replay_restored(std::shared_ptr<TunnelLink> link,
                                      std::shared_ptr<AckedCursors> acked, std::string session,
                                      std::optional<std::uint64_t> after) {
  auto found = co_await lookup_or_restore(link->manager, session);
  if (!found) {
    warn_replay_ignored();
    co_return;
  }
  start_replay(*link, *acked, session, after);
}

// Step 6: one inbound text message.
void dispatch_text(Live& live, std::string text) {
  InboundFrame frame = read_frame(std::move(text));
  if (auto* unhandled = std::get_if<UnhandledFrame>(&frame)) {
    log::write(log::Level::Debug, log::target::agent_tunnel,
               "ignoring frame " + unhandled->op.value_or(""));
  } else if (auto* ack = std::get_if<AckFrame>(&frame)) {
    live.acked->raise_to(ack->session, ack->cursor);
    if (ack_session(*live.manager, ack->session, ack->cursor)) {
      live.acked->erase(ack->session);
      rt::TaskHandle pump;
      {
        std::lock_guard lock(live.link->pumps_mutex);
        auto it = live.link->pumps.find(ack->session);
        if (it != live.link->pumps.end()) {
          pump = std::move(it->second);
          live.link->pumps.erase(it);
        }
      }
      pump.abort();
    }
  } else if (auto* request = std::get_if<RequestFrame>(&frame)) {
    auto task = tunnel_request(live.link, std::move(request->frame));
    rt::start_detached(live.link->executor, std::move(task), "tunnel request failed");
  } else if (auto* replay = std::get_if<ReplayFrame>(&frame)) {
    if (!replay->session) {
      warn_replay_ignored();
    } else if (live.manager->find_session(*replay->session)) {
      start_replay(*live.link, *live.acked, *replay->session, replay->after);
    } else {
      auto task = replay_restored(live.link, live.acked, *replay->session, replay->after);
      rt::start_detached(live.link->executor, std::move(task), "tunnel replay failed");
    }
  }
  // Dropped frames, ready and pong: nothing beyond the traffic they are.
}

// Step 5: serves until the connection ends.
asio::awaitable<TunnelEnd> serve(Live& live, const TunnelTiming& timing) {
  const ConnPtr& conn = live.conn;
  auto& outbound = *live.outbound;
  std::minstd_rand rotation(std::random_device{}());
  Clock::time_point next_tick = Clock::now() + timing.ping_interval;
  conn->last_seen = Clock::now();
  start_read(conn);
  enum Source { kInbound, kOutbound, kTick, kSilence, kNone };
  for (;;) {
    // Which source to serve: the first ready one in a rotation that starts
    // at a random one on every pass.
    const unsigned first = static_cast<unsigned>(rotation() % 4);
    Source chosen = kNone;
    for (;;) {
      const auto now = Clock::now();
      const auto silence_deadline = conn->last_seen + timing.silence_limit;
      // A ping waits while a message is written in pieces.
      const std::array<bool, 4> ready = {conn->inbound.has_value() || conn->close_code.has_value(),
                                         live.writing || outbound.size() > 0,
                                         !live.writing && now >= next_tick,
                                         now >= silence_deadline};
      for (unsigned i = 0; i < 4 && chosen == kNone; ++i) {
        const unsigned source = (first + i) % 4;
        if (ready[source]) chosen = static_cast<Source>(source);
      }
      if (chosen != kNone) break;
      co_await (conn->wake.wait() || outbound.wait_ready() ||
                rt::sleep_until(std::min(next_tick, silence_deadline)));
    }

    switch (chosen) {
      case kInbound: {
        if (conn->close_code) co_return co_await closed_by_platform(conn);
        Inbound in = std::move(*conn->inbound);
        conn->inbound.reset();
        if (in.kind == Inbound::Kind::Error) co_return io(in.error);
        if (in.kind == Inbound::Kind::End) co_return Closed{};
        conn->last_seen = std::max(conn->last_seen, Clock::now());
        start_read(conn);
        if (in.kind == Inbound::Kind::Text) dispatch_text(live, std::move(in.text));
        break;
      }
      case kOutbound: {
        auto written = co_await write_next(live, timing.silence_limit);
        if (written) co_return std::move(*written);
        break;
      }
      case kTick: {
        // Ticks due while the loop was busy come one after another; the
        // schedule itself does not shift.
        next_tick += timing.ping_interval;
        auto written = co_await write_text(conn, frame_text(ping_frame()), timing.silence_limit);
        if (written) co_return std::move(*written);
        break;
      }
      case kSilence:
      case kNone: co_return Dead{};
    }
  }
}

// Step 3: waits for ready until the fixed deadline; nullopt once it came.
asio::awaitable<std::optional<TunnelEnd>> await_ready(const ConnPtr& conn,
                                                      Clock::time_point deadline) {
  start_read(conn);
  for (;;) {
    if (conn->close_code) co_return co_await closed_by_platform(conn);
    if (conn->inbound) {
      Inbound in = std::move(*conn->inbound);
      conn->inbound.reset();
      if (in.kind == Inbound::Kind::Error) co_return io(in.error);
      if (in.kind == Inbound::Kind::End) co_return Closed{};
      if (in.kind == Inbound::Kind::Text &&
          std::holds_alternative<ReadyFrame>(read_frame(std::move(in.text))))
        co_return std::nullopt;
      start_read(conn);
      continue;
    }
    if (Clock::now() >= deadline) co_return io("no ready from the server");
    co_await (conn->wake.wait() || rt::sleep_until(deadline));
  }
}

// Drops the connection on every way out of tunnel_session, a cancellation
// included.
struct DropOnExit {
  ConnPtr conn;
  ~DropOnExit() {
    if (conn) conn->drop();
  }
};

}  // namespace

// ---- The connection ---------------------------------------------------------------

asio::awaitable<SessionOutcome> tunnel_session(std::shared_ptr<SessionManager> manager,
                                               Endpoint endpoint,
                                               std::shared_ptr<AckedCursors> acked_cursors,
                                               std::optional<std::string> status_file,
                                               TunnelTiming timing, TunnelObservers observers) {
  auto ex = co_await asio::this_coro::executor;
  const nlohmann::json hello = hello_frame(manager->config());

  // Steps 1 and 2, bounded as a whole by the ready timeout.
  auto dialled = co_await dial(endpoint, hello, Clock::now() + timing.ready_timeout);
  if (auto* end = std::get_if<TunnelEnd>(&dialled))
    co_return SessionOutcome{std::move(*end), false};
  DropOnExit guard{std::get<Dialled>(dialled).conn};
  const ConnPtr& conn = guard.conn;

  // Step 3: the ready deadline is fixed from the moment the hello was sent.
  if (auto end = co_await await_ready(conn, Clock::now() + timing.ready_timeout))
    co_return SessionOutcome{std::move(*end), false};

  // Step 4: live.
  co_await publish_connect_status(status_file, "connected", "");
  auto [sender, receiver] = rt::Channel<Outbound>::make(kOutboundCapacity);
  Live live;
  live.conn = conn;
  live.manager = manager;
  live.acked = acked_cursors;
  live.outbound.emplace(std::move(receiver));
  live.link = std::make_shared<TunnelLink>(ex, manager, std::move(sender), std::move(observers));
  for (const std::string& id : list_session_ids(*manager))
    start_pump(*live.link, id, acked_cursors->get(id));

  TunnelEnd end = co_await serve(live, timing);

  // Step 7: this share of the link goes (the last one aborts the pumps),
  // then the receiving side of the queue (later sends fail at once), then
  // the connection, without a close frame of our own.
  live.link.reset();
  live.outbound.reset();
  conn->drop();
  co_return SessionOutcome{std::move(end), true};
}

std::string status_temporary_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot) + ".tmp";
  return path + ".tmp";
}

void write_connect_status(const std::optional<std::string>& status_file, std::string_view state,
                          std::string_view detail) {
  if (!status_file) return;
  const std::string& path = *status_file;
  const std::string temporary = status_temporary_path(path);
  nlohmann::json record = {{"detail", std::string(detail)},
                           {"pid", static_cast<std::int64_t>(::getpid())},
                           {"state", std::string(state)}};
  const std::string text = frame_text(record);
  const bool written = files::replace_through(temporary, path, text, 0666).has_value();
  if (!written) log::warn(log::target::agent_tunnel, "could not write the status file " + path);
}

asio::awaitable<void> publish_connect_status(std::optional<std::string> status_file,
                                             std::string state, std::string detail) {
  if (!status_file) co_return;
  auto job = [status_file = std::move(status_file), state = std::move(state),
              detail = std::move(detail)] { write_connect_status(status_file, state, detail); };
  co_await rt::run_blocking(std::move(job));
}

}  // namespace radu::agent::tunnel
