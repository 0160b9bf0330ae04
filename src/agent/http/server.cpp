#include "agent/http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "agent/http/admission.hpp"
#include "agent/http/h2.hpp"
#include "agent/http/peer.hpp"
#include "agent/http/stream.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "rt/cancel.hpp"
#include "rt/detached.hpp"
#include "rt/task_handle.hpp"
#include "rt/time.hpp"
#include "rt/trim.hpp"
#include "rt/yield.hpp"

namespace radu::agent::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// After an answer that left a request body unread, the connection is closed
// only once the client has stopped sending (or these bounds pass): closing
// with unread bytes would reset the connection and could destroy the answer
// before the client read it.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 64u << 20;

// Bytes a client may send while its event stream runs (a pipelined next
// request); beyond them the socket is no longer read until the stream ends.
constexpr std::size_t kPipelinedBytes = 64u << 10;

// Connections since the last trim that make a burst worth trimming after:
// one client after another never trims, a crowd of readers does once it
// has gone.
constexpr std::size_t kTrimBurst = 64;

// Connections accepted in one pass before the new ones get a turn to read
// their requests: a flood waiting in the backlog cannot push the token
// holder's connection out before its request has been looked at.
constexpr std::size_t kAcceptBatch = 16;

// The pause after an accept that found no descriptor left, once an
// evicted connection has been asked to go: time for it to close.
constexpr auto kRoomPause = std::chrono::milliseconds(5);

// The interim answer written to an HTTP/1.1 client that ended its side of
// the connection while its request's handler runs: the client may read it
// (every HTTP/1.1 client takes 1xx answers before the final one), and a
// client that closed its socket answers it with a reset.
constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";

// Transfer codings that are known, but that the server does not take off
// a request body: it reads chunked framing alone.
constexpr std::array<std::string_view, 5> kKnownCodings = {"compress", "deflate", "gzip",
                                                           "x-compress", "x-gzip"};

// The answer to a request body whose transfer codings are other than
// chunked alone (RFC 9112 sections 6.1 and 6.3): 400 when chunked is not
// the last one, so that the body's end cannot be found, or when a known
// coding or chunked again comes before it; 501 when one of them is a
// coding the server does not know. None without a transfer-encoding field.
// The connection closes after either, since its next request cannot be
// found either.
Response not_chunked_alone() {
  return text_response(400, "a request body's transfer coding must be chunked alone");
}

std::optional<Response> refuse_transfer_codings(const Fields& fields) {
  bool present = false;
  std::vector<std::string> codings;  // lower case, without parameters
  for (const auto& [name, value] : fields) {
    if (!text::equal_ignoring_ascii_case(name, "transfer-encoding")) continue;
    present = true;
    for (std::string_view rest = value; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      element = text::trim_ascii_white_space(element.substr(0, element.find(';')));
      if (!element.empty()) codings.push_back(text::ascii_lowered(element));
    }
  }
  if (!present) return std::nullopt;
  if (codings.empty() || codings.back() != "chunked") return not_chunked_alone();
  codings.pop_back();
  for (const std::string& coding : codings) {
    const bool known = coding == "chunked" || std::find(kKnownCodings.begin(), kKnownCodings.end(),
                                                        coding) != kKnownCodings.end();
    if (!known) return text_response(501, "unknown transfer coding: " + coding);
  }
  if (!codings.empty()) return not_chunked_alone();
  return std::nullopt;
}

RequestHead head_of(const bhttp::request<bhttp::empty_body>& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  for (const auto& field : request)
    head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return head;
}

template <class Message>
void set_fields(Message& message, const Response& response) {
  for (const auto& [name, value] : response.fields) message.set(name, value);
}

// Closes after an answer: stop sending, then read and discard what the
// client still sends until it closes or the bounds pass.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  std::array<char, 16384> scratch;
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
    drained += n;
  }
  stream.close();
}

// The buffers one sendmsg takes (IOV_MAX).
constexpr std::size_t kMostIovecs = 1024;

// Sends as much of `buffers` as the socket takes now, without waiting:
// the bytes sent, or nullopt when the connection failed.
std::optional<std::size_t> send_now(int fd, const std::vector<asio::const_buffer>& buffers) {
  std::array<iovec, kMostIovecs> iov;
  std::size_t sent = 0;
  for (std::size_t at = 0; at < buffers.size();) {
    const std::size_t count = std::min(buffers.size() - at, iov.size());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      iov[i].iov_base = const_cast<void*>(buffers[at + i].data());
      iov[i].iov_len = buffers[at + i].size();
      bytes += iov[i].iov_len;
    }
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < bytes) break;  // the socket is full
    at += count;
  }
  return sent;
}

// `buffers` without their first `skip` bytes.
std::vector<asio::const_buffer> after_bytes(const std::vector<asio::const_buffer>& buffers,
                                            std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  for (const asio::const_buffer& buffer : buffers) {
    if (skip >= buffer.size()) {
      skip -= buffer.size();
      continue;
    }
    rest.push_back(buffer + skip);
    skip = 0;
  }
  return rest;
}

// Writes the rest of an answer's bytes as the client takes them; false
// when the connection failed, or when the client took none of them for
// `limit`: the stream's timer then closes the connection, so that an
// answer nobody reads does not hold it (nor what the answer holds) for
// ever.
asio::awaitable<bool> write_progressing(beast::tcp_stream& stream,
                                        std::vector<asio::const_buffer> buffers,
                                        rt::Duration limit) {
  while (asio::buffer_size(buffers) > 0) {
    stream.expires_after(limit);
    auto [ec, n] = co_await stream.async_write_some(buffers, kAwait);
    if (ec) co_return false;
    buffers = after_bytes(buffers, n);
  }
  stream.expires_never();
  co_return true;
}

// Writes what `serializer` holds, its head alone when `head_only`: what the
// socket takes at once directly, the rest of each piece as write_progressing
// does.
template <class Serializer>
asio::awaitable<bool> write_message(beast::tcp_stream& stream, Serializer& serializer,
                                    bool head_only, rt::Duration limit) {
  serializer.split(head_only);
  const auto finished = [&] {
    return head_only ? serializer.is_header_done() : serializer.is_done();
  };
  while (!finished()) {
    error_code ec;
    std::vector<asio::const_buffer> buffers;
    serializer.next(ec, [&](error_code&, const auto& pieces) {
      for (const asio::const_buffer piece : beast::buffers_range_ref(pieces))
        buffers.push_back(piece);
    });
    if (ec) co_return false;
    const std::optional<std::size_t> sent = send_now(stream.socket().native_handle(), buffers);
    if (!sent) co_return false;
    const std::size_t size = asio::buffer_size(buffers);
    if (*sent < size) {
      // The serializer's buffers stay valid until they are consumed.
      const bool written = co_await write_progressing(stream, after_bytes(buffers, *sent), limit);
      if (!written) co_return false;
    }
    serializer.consume(size);
  }
  co_return true;
}

// What reading a request's body came to.
struct BodyOutcome {
  BodyRead body;           // the bytes, or why they could not be read
  bool body_left = false;  // bytes of the body may still be on their way
  bool dropped = false;    // the connection is gone or timed out: no answer
};

asio::awaitable<BodyOutcome> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       bhttp::request_parser<bhttp::empty_body>& head_parser,
                                       std::uint64_t limit, const EndpointTiming& timing) {
  const unsigned version = head_parser.get().version();
  const bool expect_continue =
      text::equal_ignoring_ascii_case(head_parser.get()[bhttp::field::expect], "100-continue");
  bhttp::request_parser<bhttp::string_body> parser(std::move(head_parser));
  parser.body_limit(limit);
  BodyOutcome outcome;
  if (!parser.is_done()) {
    if (expect_continue) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
      bhttp::response_serializer<bhttp::empty_body> serializer{go_on};
      if (!co_await write_message(stream, serializer, false, timing.send_timeout)) {
        outcome.dropped = true;
        co_return outcome;
      }
    }
    stream.expires_after(timing.body_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kAwait);
    stream.expires_never();
    if (ec == bhttp::error::body_limit) {
      outcome.body = std::unexpected(std::string(kLengthLimitExceeded));
      outcome.body_left = true;
      co_return outcome;
    }
    const bool framing_error =
        ec && ec.category() == bhttp::make_error_code(bhttp::error::body_limit).category() &&
        ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
    if (framing_error) {
      // A malformed body (chunk framing): answered, then the connection
      // closes since the rest of the body cannot be found.
      outcome.body = std::unexpected(ec.message());
      outcome.body_left = true;
      co_return outcome;
    }
    if (ec) {
      outcome.dropped = true;
      co_return outcome;
    }
  }
  outcome.body = std::move(parser.get().body());
  co_return outcome;
}

// Frames that are ready at once go into one write, up to these bounds: in
// a chunked body a frame takes two buffers, so that the whole write fits
// the buffers of one sendmsg (IOV_MAX, 1024).
constexpr std::size_t kGatherBytes = 256u << 10;
constexpr std::size_t kGatherFrames = 255;
// The most turns of the other tasks that one write lets pass to gather
// more frames.
constexpr std::size_t kGatherTurns = 4;
// Bytes a body may send without the scheduler passing to other tasks,
// while the socket takes everything at once and frames are ready (a large
// page to a client that reads as fast): well under a millisecond's work.
constexpr std::size_t kBytesPerTurn = 1u << 20;

// The frames of one write of a streamed body, written from their shared
// texts without copying them: the buffers point into the frames and into
// the chunk framing between them.
class GatheredFrames {
 public:
  void clear() {
    frames_.clear();
    bytes_ = 0;
  }
  void add(Frame frame) {
    bytes_ += frame->size();
    frames_.push_back(std::move(frame));
  }
  bool full() const { return bytes_ >= kGatherBytes || frames_.size() >= kGatherFrames; }
  std::size_t size() const { return frames_.size(); }

  // The bytes to write: in a chunked body each frame as one chunk
  // ("<size in lower-case hex>\r\n<frame>\r\n", what Beast's make_chunk
  // writes) and, when `last`, the last chunk "0\r\n\r\n"; otherwise the
  // frames back to back. Valid until the next call or clear().
  const std::vector<asio::const_buffer>& buffers(bool chunked, bool last) {
    buffers_.clear();
    if (!chunked) {
      for (const Frame& frame : frames_) buffers_.push_back(asio::buffer(*frame));
      return buffers_;
    }
    // The framing before a frame holds the end of the chunk before it, so a
    // frame costs two buffers. Reserved in full first ("\r\n", at most 16
    // hex digits and "\r\n" a frame): the buffers point into the text as it
    // grows.
    constexpr std::size_t kMostPerFrame = 2 + 16 + 2;
    constexpr std::string_view kLastChunk = "0\r\n\r\n";
    framing_.clear();
    framing_.reserve(frames_.size() * kMostPerFrame + 2 + kLastChunk.size());
    for (const Frame& frame : frames_) {
      const std::size_t at = framing_.size();
      if (at > 0) framing_ += "\r\n";
      char size[16];
      const auto end = std::to_chars(size, size + sizeof size, frame->size(), 16).ptr;
      framing_.append(size, end);
      framing_ += "\r\n";
      buffers_.emplace_back(framing_.data() + at, framing_.size() - at);
      buffers_.push_back(asio::buffer(*frame));
    }
    const std::size_t at = framing_.size();
    if (!frames_.empty()) framing_ += "\r\n";
    if (last) framing_ += kLastChunk;
    if (framing_.size() > at) buffers_.emplace_back(framing_.data() + at, framing_.size() - at);
    return buffers_;
  }

 private:
  std::vector<Frame> frames_;
  std::size_t bytes_ = 0;
  std::string framing_;
  std::vector<asio::const_buffer> buffers_;
};

// Writes the frames of a streamed body until it ends; false when a write
// failed. The frames that are ready when one arrives go with it in one
// write; while the write has room, the other ready tasks get a turn first
// (up to kGatherTurns, as long as each brings more frames): the task that
// appends a session's events usually appends more in its turn, so each of
// many readers writes a burst in a few large writes instead of many small
// ones. What the socket takes at once is sent directly, without an
// operation of its own; the rest waits for room, which holds a reader that
// does not read to the frames of one write, and for no longer than
// `send_limit` without the client taking a byte.
asio::awaitable<bool> pump_frames(beast::tcp_stream& stream, BodyStream& body, bool chunked,
                                  rt::Duration send_limit) {
  GatheredFrames gathered;
  // Takes the frames that are ready now; false when the body ended.
  const auto gather = [&] {
    while (!gathered.full()) {
      std::optional<std::optional<Frame>> more = body.ready();
      if (!more) return true;
      if (!*more) return false;
      gathered.add(std::move(**more));
    }
    return true;
  };
  std::size_t since_turn = 0;  // bytes sent since the other tasks last had a turn
  for (bool ended = false; !ended;) {
    gathered.clear();
    std::optional<Frame> frame = co_await body.next();
    if (frame) {
      gathered.add(std::move(*frame));
      ended = !gather();
      for (std::size_t turns = 0; !ended && !gathered.full() && turns < kGatherTurns; ++turns) {
        const std::size_t before = gathered.size();
        co_await rt::yield_now();
        ended = !gather();
        if (gathered.size() == before) break;  // nothing came meanwhile
      }
    } else {
      ended = true;
    }
    const std::vector<asio::const_buffer>& buffers = gathered.buffers(chunked, ended);
    if (buffers.empty()) continue;
    const std::optional<std::size_t> sent = send_now(stream.socket().native_handle(), buffers);
    if (!sent) co_return false;
    if (*sent == asio::buffer_size(buffers)) {
      since_turn += *sent;
      if (since_turn >= kBytesPerTurn && !ended) {
        since_turn = 0;
        co_await rt::yield_now();
      }
      continue;
    }
    since_turn = 0;
    if (!co_await write_progressing(stream, after_bytes(buffers, *sent), send_limit))
      co_return false;
  }
  co_return true;
}

// What watch_client writes, or has written, once the client ended its side
// of the connection: bytes the client may read, or a keep-alive frame of
// the streamed body. None for an HTTP/1.0 client, to which nothing can be
// written before its answer.
struct Probe {
  std::string_view interim;    // written by the watcher itself
  BodyStream* body = nullptr;  // asked for a frame, which its pump writes
  rt::Duration send_limit{};   // the bound on the interim's write
};

// Reads the socket while a request's handler runs or its body streams out:
// ends when the client has gone, that is when the connection was reset or
// failed (or when cancelled). A clean end of the client's stream is not its
// going: it may have half-closed the connection and wait for the answer.
// Then `ended` is set and the probe written, which a client that closed its
// socket answers with a reset, and the watch waits for that. Bytes the
// client sends meanwhile are kept in `buffer` for the next request.
//
// The socket is read directly, the reactor only waited on once a read found
// nothing: the reactor's edge-triggered readiness would not announce the end
// of the stream a second time, so a read of the reactor's that meets the end
// leaves any later one waiting for an event that never comes. Nothing reads
// the connection after its end has been seen here.
asio::awaitable<void> watch_client(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   Probe probe, bool& ended) {
  tcp::socket& socket = stream.socket();
  if (!ended) {
    for (;;) {
      if (buffer.size() >= kPipelinedBytes) {
        // Not read further; a reset is still noticed.
        co_await until_reset(socket);
        co_return;
      }
      const auto space = buffer.prepare(4096);
      const ssize_t n = ::recv(socket.native_handle(), space.data(), space.size(), 0);
      if (n > 0) {
        buffer.commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;  // reset, or another failure
      // No other task runs between the read that found nothing and this
      // wait's registration, so no arrival is missed.
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
      if (ec) co_return;
    }
    ended = true;
    if (!probe.interim.empty()) {
      // Written whole whatever happens meanwhile: the answer follows it on
      // the same stream, and a cancellation (the handler finished) must not
      // cut it short. A client that takes none of it within the send limit
      // has its connection closed, as for any answer.
      stream.expires_after(probe.send_limit);
      auto written =
          asio::async_write(stream, asio::buffer(probe.interim),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), kAwait));
      auto [ec, n] = co_await std::move(written);
      stream.expires_never();
      if (ec) co_return;
    } else if (probe.body != nullptr) {
      probe.body->hurry();
    }
  }
  // (A client that ended its side before this request was probed then.)
  co_await until_reset(socket);
}

// Runs a JSON request's handler while watching the connection: a client
// that closes or resets it cancels the handler, and what the handler
// started (a listing's adapter) stops with it. Nullopt then: nobody is
// left to answer. A client that only half-closed the connection gets its
// answer (after an interim 100 when it speaks HTTP/1.1, the probe of
// watch_client), and `client_ended` is set. Bytes the client sends
// meanwhile stay in `buffer`.
asio::awaitable<std::optional<Response>> answer_while_connected(
    beast::tcp_stream& stream, beast::flat_buffer& buffer, const EndpointState& state,
    const RequestHead& head, RouteMatch route, BodyRead body, unsigned version,
    bool& client_ended) {
  auto ex = co_await asio::this_coro::executor;
  const Probe probe{version >= 11 ? kInterim : std::string_view(), nullptr,
                    state.timing.send_timeout};
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, answer_json(state, head, route, std::move(body)), asio::deferred),
      asio::co_spawn(ex, watch_client(stream, buffer, probe, client_ended), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, handler_error, response, watch_error] = co_await std::move(wait);
  if (order[0] == 1) co_return std::nullopt;
  if (handler_error) std::rethrow_exception(handler_error);
  co_return std::move(response);
}

// Writes a streamed answer; false when the connection is to be closed (the
// client left, a write failed, or the stream was delimited neither by its
// length nor by chunks). A body of a known length goes out with it, as a
// whole body's answer does (the same head), and its frames back to back;
// another as chunks. A client that half-closed meanwhile still gets the
// whole stream, and `client_ended` is set.
asio::awaitable<bool> write_stream(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   Response& response, unsigned version, bool head_only, bool keep,
                                   bool& client_ended, rt::Duration send_limit) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), version};
  set_fields(head, response);
  const bool sized = response.stream_length.has_value();
  const bool chunked = !sized && version >= 11;
  // Otherwise the end of the body is the end of the connection.
  if (!head_only && !sized && !chunked) keep = false;
  if (sized) head.content_length(*response.stream_length);
  head.keep_alive(keep);
  if (!head_only && chunked) head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  if (!co_await write_message(stream, serializer, true, send_limit)) co_return false;
  if (head_only) {
    response.stream.reset();
    co_return keep;
  }
  auto ex = co_await asio::this_coro::executor;
  const Probe probe{std::string_view(), response.stream.get()};
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, pump_frames(stream, *response.stream, chunked, send_limit),
                     asio::deferred),
      asio::co_spawn(ex, watch_client(stream, buffer, probe, client_ended), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, pump_error, pumped, watch_error] = co_await std::move(wait);
  // Drops the subscription behind the body now, whoever ended first.
  response.stream.reset();
  if (order[0] == 1) co_return false;  // the client left
  if (pump_error) {
    log::warn(log::target::agent, "an event stream failed",
              {{"error", rt::describe_exception(pump_error)}});
    co_return false;
  }
  co_return pumped&& keep;
}

// Writes an answer; true when the connection may serve another request.
// The session a creation made stays once its answer is written whole.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     Response& response, unsigned version, bool head_only,
                                     bool keep, bool& client_ended, rt::Duration send_limit) {
  if (response.stream)
    co_return co_await write_stream(stream, buffer, response, version, head_only, keep,
                                    client_ended, send_limit);
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), version};
  set_fields(message, response);
  message.body() = std::move(response.body);
  message.prepare_payload();
  message.keep_alive(keep);
  bhttp::response_serializer<bhttp::string_body> serializer{message};
  const bool written = co_await write_message(stream, serializer, head_only, send_limit);
  if (written && response.created) response.created->delivered();
  co_return written&& keep;
}

enum class Opening { Http1, Http2, Gone };

// Reads until the first bytes either are the HTTP/2 preface or differ from
// it; the bytes read stay in `buffer`.
asio::awaitable<Opening> read_opening(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    const auto data = buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t n = std::min(seen.size(), kH2Preface.size());
    if (seen.substr(0, n) != kH2Preface.substr(0, n)) co_return Opening::Http1;
    if (n == kH2Preface.size()) co_return Opening::Http2;
    // A small first read: most connections send their head or preface in
    // one piece, and an idle one should hold little.
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(512), kAwait);
    if (ec) co_return Opening::Gone;
    buffer.commit(got);
  }
}

// `client` counts the connection while it is served, for the trim that
// follows a burst of them; `ticket` is its place among the endpoint's
// connections, marked once a request shows the token. Until then every
// request head must be complete by the first one's deadline.
asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const EndpointState> state,
                                       rt::TrimAfterBurst::Client client,
                                       Admission::Ticket ticket) {
  const EndpointTiming& timing = state->timing;
  const auto first_request_by = std::chrono::steady_clock::now() + timing.header_timeout;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // The preface and the first request head share the header time-out.
  stream.expires_after(timing.header_timeout);
  const Opening opening = co_await read_opening(stream, buffer);
  if (opening == Opening::Gone) {
    stream.close();
    co_return;
  }
  if (opening == Opening::Http2) {
    stream.expires_never();
    std::string received = beast::buffers_to_string(buffer.cdata());
    // What the head reader would have kept goes before the connection
    // settles in.
    buffer = beast::flat_buffer();
    co_await serve_h2_connection(stream.release_socket(), std::move(received), state,
                                 first_request_by, ticket);
    co_return;
  }
  // Set once the client's stream has ended (seen while a handler ran or a
  // body streamed out): what the buffer holds then is all that will come.
  bool client_ended = false;
  for (bool first = true;; first = false) {
    if (client_ended && buffer.size() == 0) break;
    bhttp::request_parser<bhttp::empty_body> head_parser;
    // Nothing is refused by its length before the bearer has been checked.
    head_parser.body_limit(boost::none);
    if (!first) {
      const auto due = std::chrono::steady_clock::now() + timing.header_timeout;
      stream.expires_at(ticket.authenticated() ? due : std::min(due, first_request_by));
    }
    auto [read_error, n] = co_await bhttp::async_read_header(stream, buffer, head_parser, kAwait);
    if (read_error == bhttp::error::bad_transfer_encoding) {
      // A second transfer-encoding field after chunked, or one beside a
      // content length: the body's end cannot be found.
      stream.expires_never();
      Response refused = not_chunked_alone();
      co_await write_response(stream, buffer, refused, head_parser.get().version(), false, false,
                              client_ended, timing.send_timeout);
      break;
    }
    if (read_error) break;  // closed, timed out or malformed: no answer
    stream.expires_never();

    const auto& request = head_parser.get();
    const unsigned version = request.version();
    const bool head_only = request.method() == bhttp::verb::head;
    bool keep = request.keep_alive();
    bool body_left = !head_parser.is_done();
    const RequestHead head = head_of(request);

    // The body's framing comes first, before the token: as over HTTP/2,
    // whose framing layer resets a stream with a transfer-encoding field.
    Decision decision;
    if (std::optional<Response> unframed = refuse_transfer_codings(head.fields)) {
      decision = AnswerNow{std::move(*unframed), true};
      body_left = true;  // its end cannot be found: the connection closes after the answer
    } else {
      std::optional<std::uint64_t> declared;
      if (const auto length = head_parser.content_length()) declared = *length;
      decision = decide(*state, head, BodyAhead{declared, body_left});
    }
    if (shows_token(decision)) ticket.authenticate();

    Response response;
    if (auto* now = std::get_if<AnswerNow>(&decision)) {
      response = std::move(now->response);
    } else if (const auto* events = std::get_if<StreamEvents>(&decision)) {
      response = co_await events_stream_handler(*state, events->route.id, events->route.query,
                                                head.fields);
    } else {
      const NeedsBody& needs = std::get<NeedsBody>(decision);
      BodyOutcome read = co_await read_body(stream, buffer, head_parser, needs.limit, timing);
      if (read.dropped) {
        stream.close();
        co_return;
      }
      body_left = read.body_left;
      std::optional<Response> answered = co_await answer_while_connected(
          stream, buffer, *state, head, needs.route, std::move(read.body), version, client_ended);
      if (!answered) {
        stream.close();
        co_return;
      }
      response = std::move(*answered);
    }
    if (body_left) keep = false;
    const bool again = co_await write_response(stream, buffer, response, version, head_only, keep,
                                               client_ended, timing.send_timeout);
    if (!again) break;
  }
  co_await close_gracefully(stream);
}

bool skipped_accept_error(int error) {
  return error == ECONNREFUSED || error == ECONNABORTED || error == ECONNRESET;
}

}  // namespace

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                    const tcp::endpoint& address) {
  const int family = address.protocol().family();
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return fail_errno();
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail_errno();
  if (::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0)
    return fail_errno();
  // The largest backlog the system allows: many readers that connect at
  // once (a dashboard opening a thousand streams) are queued rather than
  // have their connection attempts dropped and retried a second later.
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail_errno();
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(address.protocol(), fd.get(), ec);
  if (ec) return fail_os(ec.value());
  fd.release();
  return acceptor;
}

asio::awaitable<void> serve_connections(tcp::acceptor& acceptor,
                                        std::shared_ptr<const EndpointState> state) {
  auto ex = co_await asio::this_coro::executor;
  const tcp protocol = acceptor.local_endpoint().protocol();
  // What a burst of connections leaves freed (their buffers, the frames
  // queued for their event streams) goes back to the system once the last
  // of them has closed.
  rt::TrimAfterBurst trim(kTrimBurst);
  // Room for the token holder: connections that have not shown the token
  // make way when descriptors run short or too many of them are open.
  Admission admission(process_admission_limits());
  for (;;) {
    auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (wait_error) {
      rt::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
      log::error(log::target::agent, "accept error: " + Error::os(wait_error.value()).render());
      co_await rt::sleep(state->timing.accept_pause);
      continue;
    }
    for (std::size_t accepted = 0;;) {
      // accept4 makes each connection close-on-exec from its first moment,
      // so an adapter process started meanwhile never holds one.
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EINTR || skipped_accept_error(error)) continue;
        if ((error == EMFILE || error == ENFILE) && admission.evict_oldest()) {
          // No descriptor left: the oldest connection without the token
          // goes, and accepting resumes once it has had the time to close.
          co_await rt::sleep(kRoomPause);
          break;
        }
        log::error(log::target::agent, "accept error: " + Error::os(error).render());
        co_await rt::sleep(state->timing.accept_pause);
        break;
      }
      tcp::socket socket(ex);
      error_code ec;
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      set_no_delay(socket);
      auto start = [&](Admission::Ticket ticket) {
        auto task = serve_connection(std::move(socket), state, trim.enter(ex), std::move(ticket));
        return rt::TaskHandle::spawn(ex, std::move(task), "an agent endpoint connection failed");
      };
      admission.admit(fd, start);
      if (++accepted == kAcceptBatch) {
        // The connections just accepted read their first bytes before
        // more are taken.
        co_await rt::yield_now();
        accepted = 0;
      }
    }
  }
}

}  // namespace radu::agent::http
