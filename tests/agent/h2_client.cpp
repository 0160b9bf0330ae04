/*
 * Implements the test client as a libnghttp2 client session whose callbacks fill one H2Reply per
 * stream id, fed from a blocking socket. request only queues frames in the session. flush takes
 * the encoded bytes out of the session and writes them to the socket. drain and run_until read
 * socket bytes into the session, which then calls on_header, on_data, on_close and on_frame. Flow
 * control is given back by hand in on_data, except for streams in held_, whose bytes are counted
 * until release returns them.
 */
#include "agent/h2_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "agent/endpoint_fixture.hpp"
#include "support/runtime.hpp"

namespace radu::agent::testing {

using test_support::kSoon;

int connect_to(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool closed_by_peer(int fd, std::string* seen) {
  const auto until = std::chrono::steady_clock::now() + kSoon;
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    // Polling in 100 ms slices lets the kSoon deadline be checked again; a timeout or a poll error
    // just loops.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A recv of 0 is the orderly close; an error is counted as a close too.
    if (n <= 0) return true;
    if (seen) seen->append(chunk, static_cast<std::size_t>(n));
  }
  return false;
}

std::optional<std::string> H2Reply::field(std::string_view name) const {
  // Names are compared exactly, and only the first match is returned, so a repeated field yields
  // its first value.
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return std::nullopt;
}

FieldList with_token() { return {{"authorization", "Bearer " + std::string(kToken)}}; }

H2Client::H2Client(std::uint16_t port, std::uint32_t assumed_streams,
                   std::vector<nghttp2_settings_entry> settings)
    : fd_(connect_to(port)) {
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // The session uses this limit only until the server's SETTINGS arrive; a test passes 1000 so
  // that it can send 101 streams at once.
  nghttp2_option_set_peer_max_concurrent_streams(option, assumed_streams);
  // The client gives window back itself, so that one stream can be held.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
  // `this` is the user data that the static callbacks cast back, so the object must stay at one
  // address; copying is deleted for that reason.
  nghttp2_session_client_new2(&session_, cbs, this, option);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(option);
  // The SETTINGS frame is only queued here; it goes out behind the preface on the first flush. An
  // empty list still sends a SETTINGS frame.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

H2Client::~H2Client() {
  // The session is freed before the socket is closed, so nothing can be sent on a closed fd.
  nghttp2_session_del(session_);
  close();
}

void H2Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::int32_t H2Client::request(const std::string& method, const std::string& path, FieldList fields,
                               std::optional<std::string> body, bool stalled) {
  FieldList all = {
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  all.insert(all.end(), fields.begin(), fields.end());
  // These entries point into the strings of `all`, which must outlive the submit call below.
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : all)
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                   reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  auto upload = std::make_shared<Upload>();
  upload->stalled = stalled;
  // A stalled request gets an empty body so that a provider is installed. read_upload then defers
  // for good, so neither DATA nor END_STREAM is ever sent.
  if (stalled) body.emplace();
  nghttp2_data_provider provider{};
  if (body) {
    upload->bytes = std::move(*body);
    provider.source.ptr = upload.get();
    provider.read_callback = read_upload;
  }
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 body ? &provider : nullptr, nullptr);
  // The provider holds a raw pointer to the Upload, so this map keeps it alive for as long as the
  // client lives.
  uploads_[id] = upload;
  // The reply exists from the start, so a test can read it before any frame arrives.
  replies_[id];
  return id;
}

void H2Client::reset(std::int32_t id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  flush();
}

void H2Client::goaway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  flush();
}

void H2Client::shutdown_write() {
  flush();
  ::shutdown(fd_, SHUT_WR);
  write_shut_ = true;
}

bool H2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    // After a half-close the session is still drained, so its state moves on, but the bytes are
    // dropped.
    if (write_shut_) continue;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      const ssize_t w = ::send(fd_, data + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
      // Partial writes loop; a failed or zero-length send ends the flush.
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
  }
}

bool H2Client::take_in(const std::uint8_t* data, std::size_t size) {
  return nghttp2_session_mem_recv(session_, data, size) >= 0;
}

bool H2Client::drain() {
  for (;;) {
    std::uint8_t chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    // EAGAIN means everything available has been read, which counts as success.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
      peer_closed_ = true;
      return false;
    }
    if (!take_in(chunk, static_cast<std::size_t>(n))) return false;
    // The client answers after each chunk, sending SETTINGS ACKs and window updates.
    if (!flush()) return false;
  }
}

bool H2Client::run_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kSoon;
  while (!done()) {
    // The deadline is checked only between 50 ms polls, so it can be overrun by one slice.
    if (std::chrono::steady_clock::now() > until) return false;
    if (!flush()) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    std::uint8_t chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      peer_closed_ = true;
      // Once the peer has closed, the result is whether the condition was already met.
      return done();
    }
    if (!take_in(chunk, static_cast<std::size_t>(n))) return false;
  }
  return flush();
}

void H2Client::release(std::int32_t id) {
  // Only the stream window is returned here, because on_data already returned the connection's
  // share. For a stream that was never held, `held_[id]` is 0 and nothing is returned.
  nghttp2_session_consume_stream(session_, id, held_[id]);
  held_.erase(id);
}

std::uint32_t H2Client::remote_setting(nghttp2_settings_id id) const {
  return nghttp2_session_get_remote_settings(session_, id);
}

H2Reply H2Client::fetch(const std::string& method, const std::string& path, FieldList fields,
                        std::optional<std::string> body) {
  const auto id = request(method, path, std::move(fields), std::move(body));
  // A timeout is recorded as a test failure, but the partial reply is still returned.
  EXPECT_TRUE(run_until([&] { return replies_[id].closed; })) << method << " " << path;
  return replies_[id];
}

ssize_t H2Client::read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* up = static_cast<Upload*>(source->ptr);
  // The stream stays deferred for good, because nothing here resumes it.
  if (up->stalled) return NGHTTP2_ERR_DEFERRED;
  // For example, 40000 bytes with a length of 16384 are read as 16384, 16384 and 7616, and EOF is
  // set on the last read. An empty body sets EOF at once with 0 bytes.
  const std::size_t n = std::min(length, up->bytes.size() - up->sent);
  std::memcpy(buf, up->bytes.data() + up->sent, n);
  up->sent += n;
  if (up->sent == up->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                        std::uint8_t, void* user) {
  auto* self = static_cast<H2Client*>(user);
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  auto& reply = self->replies_[frame->hd.stream_id];
  // Other fields, trailers included, keep their arrival order.
  if (n == ":status") reply.status = std::stoi(v);
  else reply.fields.emplace_back(std::move(n), std::move(v));
  return 0;
}

int H2Client::on_data(nghttp2_session* session, std::uint8_t, std::int32_t id,
                      const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<H2Client*>(user);
  self->replies_[id].body.append(reinterpret_cast<const char*>(data), len);
  // A held stream's window is not given back; the connection's is.
  if (self->held_.contains(id)) {
    // The connection window is returned so that sibling streams keep flowing, while this stream's
    // window shrinks.
    nghttp2_session_consume_connection(session, len);
    self->held_[id] += len;
  } else {
    nghttp2_session_consume(session, id, len);
  }
  return 0;
}

int H2Client::on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& reply = static_cast<H2Client*>(user)->replies_[id];
  reply.closed = true;
  reply.close_code = code;
  return 0;
}

int H2Client::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Client*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
  // A received RST_STREAM is recorded apart from close_code, so a test can tell a reset by the
  // server from other closes.
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    auto& reply = self->replies_[frame->hd.stream_id];
    reply.reset_received = true;
    reply.reset_code = frame->rst_stream.error_code;
  }
  return 0;
}

}  // namespace radu::agent::testing
