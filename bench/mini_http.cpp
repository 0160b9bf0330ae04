/*
 * Runs a loopback HTTP/1.1 server on one background thread that answers requests with one fixed
 * response parsed at construction, and holds event-stream requests open for frames pushed by the
 * caller. Connections are served by per-socket coroutines on the io thread. A stream request gets
 * the raw stream head, and its socket then moves into the shared streams list. The public calls
 * run on other threads: wait_for_streams waits on the condition variable, while broadcast and
 * end_streams hand work to the io thread and block on a promise until it is done.
 */
#include "mini_http.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct MiniHttp::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  http::response<http::string_body> response;
  std::string stream_head;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<tcp::socket>>
      streams;  // touched on the io thread; counted under mutex
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        // Matches the path anywhere in the target. The head is written raw, then the socket leaves
        // the tcp_stream for the shared list, so ending this coroutine does not close it.
        if (request.target().find("/events/stream") != beast::string_view::npos) {
          co_await asio::async_write(stream.socket(), asio::buffer(stream_head),
                                     asio::use_awaitable);
          auto held = std::make_shared<tcp::socket>(stream.release_socket());
          // streams is written under the mutex so wait_for_streams on another thread sees the new
          // count.
          std::lock_guard guard(mutex);
          streams.push_back(held);
          changed.notify_all();
          co_return;
        }
        // Copied per request so setting keep_alive does not alter the shared template.
        http::response<http::string_body> answer = response;
        answer.keep_alive(request.keep_alive());
        co_await http::async_write(stream, answer, asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // the client left
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Sends to a snapshot of the streams open at the start; sent must hold at least frames.size()
  // entries. Each frame goes out as one chunk, awaited socket by socket, so a slow reader delays
  // the rest.
  asio::awaitable<void> send(const std::vector<std::string>& frames, std::chrono::microseconds pace,
                             std::vector<std::chrono::steady_clock::time_point>& sent) {
    asio::steady_timer timer(io);
    std::vector<std::shared_ptr<tcp::socket>> targets;
    {
      std::lock_guard guard(mutex);
      targets = streams;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      sent[i] = std::chrono::steady_clock::now();
      for (auto& socket : targets) {
        co_await asio::async_write(*socket, http::make_chunk(asio::buffer(frames[i])),
                                   asio::use_awaitable);
      }
      // A pace of zero sends frames back to back.
      if (pace.count() > 0) {
        timer.expires_after(pace);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
  }
};

MiniHttp::MiniHttp(const std::string& response_bytes, std::string stream_head)
    : impl_(std::make_unique<Impl>()) {
  http::response_parser<http::string_body> parser;
  // eager makes put parse the body too instead of stopping after the head.
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  // put returns the bytes it consumed; the loop feeds the rest until the message is done, an error
  // occurs or the bytes run out.
  while (!ec && !parser.is_done() && used < response_bytes.size()) {
    used +=
        parser.put(asio::buffer(response_bytes.data() + used, response_bytes.size() - used), ec);
  }
  // Bytes that end before a full message, or that fail to parse, are rejected here, before the
  // server starts.
  if (ec || !parser.is_done()) throw std::runtime_error("the response to serve does not parse");
  impl_->response = parser.release();
  impl_->stream_head = std::move(stream_head);
  tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(address.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(address);
  impl_->acceptor.listen(128);
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

MiniHttp::~MiniHttp() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short MiniHttp::port() const { return impl_->acceptor.local_endpoint().port(); }

void MiniHttp::wait_for_streams(std::size_t count) {
  std::unique_lock lock(impl_->mutex);
  // Returns at once when count streams are already open, including when count is 0.
  impl_->changed.wait(lock, [&] { return impl_->streams.size() >= count; });
}

void MiniHttp::broadcast(const std::vector<std::string>& frames, std::chrono::microseconds pace,
                         std::vector<std::chrono::steady_clock::time_point>& sent) {
  std::promise<void> done;
  // The caller blocks until send finishes on the io thread, and an exception from a write is
  // rethrown from get(). Called from the io thread itself, it would never return.
  asio::co_spawn(impl_->io, impl_->send(frames, pace, sent), [&](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  done.get_future().get();
}

void MiniHttp::end_streams() {
  std::promise<void> done;
  // Closing runs on the io thread, where the sockets are used, and under the mutex because the
  // count is read on other threads.
  asio::post(impl_->io, [&] {
    std::lock_guard guard(impl_->mutex);
    for (auto& socket : impl_->streams) {
      beast::error_code ignored;
      socket->close(ignored);
    }
    impl_->streams.clear();
    done.set_value();
  });
  done.get_future().get();
}

}  // namespace bench
