/*
 * Runs a loopback HTTP/2 server on one background thread that answers every completed request with
 * one fixed response built at construction. The constructor prepares the shared Answer, binds a
 * free port and starts accept(), which spawns one serve() coroutine per socket, each owning a
 * Connection with its nghttp2 server session. serve() alternates between flushing what the session
 * wants to send and feeding it what the socket read. on_frame_recv submits the response when a
 * request ends, and read_body hands the body to nghttp2 piece by piece. Every connection points at
 * the one Answer, so it must outlive them all.
 */
#include "mini_h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The fixed response: nva points into status and fields, so neither may change once nva is built.
struct Answer {
  std::string status;
  std::vector<std::pair<std::string, std::string>> fields;  // content-length included
  std::string body;
  std::vector<nghttp2_nv> nva;
};

// The bytes of the body still to send on one stream.
struct Sending {
  const std::string* body = nullptr;
  std::size_t sent = 0;
};

struct Connection {
  const Answer* answer = nullptr;
  nghttp2_session* session = nullptr;
  // Each Sending is held by unique_ptr so the pointer handed to nghttp2 stays valid when the
  // vector grows or erases.
  std::vector<std::unique_ptr<Sending>> sending;  // by stream, freed at close
  ~Connection() {
    if (session) nghttp2_session_del(session);
  }
};

// Copies at most length bytes from where the last call stopped and sets EOF once the whole body is
// out; a 40000-byte body read in 16384-byte calls gives 16384, 16384, then 7232 with EOF. An empty
// body yields 0 with EOF on the first call.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Sending*>(source->ptr);
  const std::size_t n = std::min(length, s->body->size() - s->sent);
  std::memcpy(buf, s->body->data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  // A request is complete when a HEADERS frame with no body, or its last DATA frame, carries
  // END_STREAM; only then is the response submitted.
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  auto* c = static_cast<Connection*>(user);
  auto sending = std::make_unique<Sending>();
  sending->body = &c->answer->body;
  nghttp2_data_provider provider{};
  provider.source.ptr = sending.get();
  provider.read_callback = read_body;
  // Every stream gets the same header array, while its own Sending keeps a separate offset into
  // the one body.
  nghttp2_submit_response(session, frame->hd.stream_id, c->answer->nva.data(),
                          c->answer->nva.size(), &provider);
  c->sending.push_back(std::move(sending));
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
  // Bodies are small and sent at once: forget the ones done.
  auto* c = static_cast<Connection*>(user);
  // Removes every Sending whose body was fully copied, not only the closing stream's.
  std::erase_if(c->sending,
                [](const std::unique_ptr<Sending>& s) { return s->sent == s->body->size(); });
  return 0;
}

asio::awaitable<void> serve(tcp::socket socket, const Answer& answer) {
  Connection c;
  c.answer = &answer;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  // The session passes &c to every callback, so c must outlive the session; the Connection
  // destructor deletes it.
  nghttp2_session_server_new(&c.session, callbacks, &c);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  // Queued before the loop so the first write carries the server's SETTINGS.
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
  std::array<std::uint8_t, 65536> in;
  std::string out;
  try {
    for (;;) {
      out.clear();
      // mem_send returns 0 when nothing is left and a negative code on error; both end the drain.
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(c.session, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      // Everything pending is gathered and written in one call before the next read.
      if (!out.empty()) co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      // Ends the connection once the session has nothing more to read or write.
      if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
      const std::size_t n = co_await socket.async_read_some(asio::buffer(in), asio::use_awaitable);
      // A negative result ends the connection; leaving the coroutine runs the Connection
      // destructor, which frees the session.
      if (nghttp2_session_mem_recv(c.session, in.data(), n) < 0) break;
    }
  } catch (const std::exception&) {
    // the client left
  }
}

}  // namespace

struct MiniH2::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  Answer answer;
  std::thread thread;

  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      // Each connection runs as its own detached coroutine on the single io thread, so callbacks
      // of different connections never run at once.
      asio::co_spawn(io, serve(std::move(socket), answer), asio::detached);
    }
  }
};

MiniH2::MiniH2(unsigned status, std::vector<std::pair<std::string, std::string>> fields,
               std::string body)
    : impl_(std::make_unique<Impl>()) {
  Answer& a = impl_->answer;
  a.status = std::to_string(status);
  a.fields = std::move(fields);
  // Added before nva is built, because emplace_back may reallocate fields and move the strings
  // that earlier pointers would refer to.
  a.fields.emplace_back("content-length", std::to_string(body.size()));
  a.body = std::move(body);
  auto nv = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  // static so the :status name outlives every nv that points at it.
  static const std::string kStatus = ":status";
  a.nva.push_back(nv(kStatus, a.status));
  for (const auto& [name, value] : a.fields) a.nva.push_back(nv(name, value));

  // Port 0 lets the system pick a free port; port() reads it back.
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen(128);
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

MiniH2::~MiniH2() {
  // stop() makes run() return, so the join does not wait on the endless accept loop.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short MiniH2::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace bench
