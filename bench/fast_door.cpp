// A door chunk store built for throughput, so that a benchmark of the sync
// client measures the client and not the store:
//
//   PUT /v1/chunks/<64 lowercase hex>   stores the body (at most 8 MiB);
//                                       200 {"stored":true}
//   GET /v1/chunks/<name>               200 with the bytes, or 404
//
// Both need "Authorization: Bearer <token>" (401 otherwise); other paths are
// 404. Chunks live in memory in shards of their own lock, shared with the
// answers that send them (no copy per GET). Connections are kept alive; one
// io_context is run by --threads threads.
//
//   fast_door --token T [--port N] [--threads N]
//
// Listens on 127.0.0.1 (--port 0, the default, picks a free port), prints the
// port on one line once listening, and runs until SIGINT or SIGTERM or until
// its standard input closes (so a driver that holds a pipe to it stops it by
// going away).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxBody = std::uint64_t{8} << 20;
constexpr std::string_view kChunksPrefix = "/v1/chunks/";
constexpr std::size_t kShards = 64;

using Bytes = std::shared_ptr<const std::string>;

class Store {
 public:
  void put(std::string_view name, Bytes bytes) {
    Shard& shard = shard_of(name);
    std::lock_guard lock(shard.mutex);
    shard.chunks.insert_or_assign(std::string(name), std::move(bytes));
  }
  Bytes get(std::string_view name) {
    Shard& shard = shard_of(name);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.chunks.find(std::string(name));
    return found == shard.chunks.end() ? nullptr : found->second;
  }

 private:
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Bytes> chunks;
  };
  // Names are hashes already: their first two digits spread them evenly.
  Shard& shard_of(std::string_view name) {
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    return shards_[static_cast<std::size_t>(digit(name[0]) * 16 + digit(name[1])) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

struct Door {
  Store store;
  std::string authorization;  // "Bearer <token>"
};

bool is_chunk_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string head(unsigned status, std::string_view reason, std::string_view type,
                 std::size_t length, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!type.empty()) text.append("Content-Type: ").append(type) += "\r\n";
  text += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  return text;
}

std::string small_answer(unsigned status, std::string_view reason, std::string_view body,
                         bool close) {
  return head(status, reason, "application/json", body.size(), close) + std::string(body);
}

// What a request's head asks for, before its body is read.
enum class Route { Put, Get, NotFound, BadMethod, Unauthorized, TooLarge };

Route route(const Door& door, const http::request<http::string_body>& request,
            std::string_view& name) {
  std::string_view path = request.target();
  path = path.substr(0, path.find('?'));
  if (!path.starts_with(kChunksPrefix)) return Route::NotFound;
  name = path.substr(kChunksPrefix.size());
  if (!is_chunk_name(name)) return Route::NotFound;
  const bool put = request.method() == http::verb::put;
  if (!put && request.method() != http::verb::get) return Route::BadMethod;
  const auto auth = request.find(http::field::authorization);
  if (auth == request.end() || auth->value() != door.authorization) return Route::Unauthorized;
  return put ? Route::Put : Route::Get;
}

asio::awaitable<error_code> write_text(tcp::socket& socket, std::string text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
  co_return ec;
}

// Reads a body of `length` bytes straight into its string (not through the
// parser's buffer): what the head's read brought along first, the rest in
// reads as large as the socket gives (Asio's default is 64 KiB at a time).
asio::awaitable<error_code> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                      std::size_t length, std::string& body) {
  body.resize_and_overwrite(length, [](char*, std::size_t n) { return n; });
  const std::size_t have = std::min(length, buffer.size());
  asio::buffer_copy(asio::buffer(body.data(), have), buffer.data());
  buffer.consume(have);
  if (have == length) co_return error_code{};
  const auto unbounded = [](const error_code& ec, std::size_t) -> std::size_t {
    return ec ? 0 : std::size_t{1} << 30;
  };
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(body.data() + have, length - have),
                                           unbounded, kTuple);
  co_return ec;
}

// The answer to a request the door does not serve.
std::string refusal(Route to, bool close) {
  switch (to) {
    case Route::Unauthorized:
      return small_answer(401, "Unauthorized", R"({"error":"unauthorized"})", close);
    case Route::BadMethod: return small_answer(405, "Method Not Allowed", "{}", close);
    case Route::TooLarge: return small_answer(413, "Payload Too Large", "{}", close);
    default: return small_answer(404, "Not Found", R"({"error":"not found"})", close);
  }
}

// Answers a request whose body the door does not want, and ends the
// connection: the answer goes out, sending is shut down, and what the client
// still sends is read and dropped until it closes, so that a client busy
// uploading sees the answer rather than a reset.
asio::awaitable<void> refuse_body(tcp::socket& socket, Route to) {
  if (co_await write_text(socket, refusal(to, true))) co_return;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 64 * 1024> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> serve(tcp::socket socket, Door* door) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxBody);
    auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, kTuple);
    if (hec == http::error::body_limit) {  // a Content-Length beyond the limit
      co_await refuse_body(socket, Route::TooLarge);
      co_return;
    }
    if (hec) {
      if (hec != asio::error::eof && hec != http::error::end_of_stream)
        co_await write_text(socket, small_answer(400, "Bad Request", "{}", true));
      co_return;
    }
    auto& request = parser.get();
    const bool keep_alive = request.keep_alive();
    const bool has_body = !parser.is_done();
    std::string_view name;
    Route to = route(*door, request, name);
    const std::string chunk_name(name);
    if (to != Route::Put && has_body) {
      co_await refuse_body(socket, to);
      co_return;
    }
    const auto expect = request.find(http::field::expect);
    if (expect != request.end() && beast::iequals(expect->value(), "100-continue")) {
      if (co_await write_text(socket, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    }

    error_code wec;
    if (to == Route::Put) {
      std::string body;
      if (parser.chunked()) {
        auto [bec, bn] = co_await http::async_read(socket, buffer, parser, kTuple);
        if (bec == http::error::body_limit) {
          co_await refuse_body(socket, Route::TooLarge);
          co_return;
        }
        if (bec) co_return;
        body = std::move(parser.get().body());
      } else if (has_body) {
        const auto length = static_cast<std::size_t>(*parser.content_length());
        if (co_await read_body(socket, buffer, length, body)) co_return;
      }
      door->store.put(chunk_name, std::make_shared<const std::string>(std::move(body)));
      wec = co_await write_text(socket, small_answer(200, "OK", R"({"stored":true})", !keep_alive));
    } else if (to == Route::Get) {
      if (const Bytes bytes = door->store.get(chunk_name)) {
        const std::string text =
            head(200, "OK", "application/octet-stream", bytes->size(), !keep_alive);
        const std::array<asio::const_buffer, 2> out{asio::buffer(text), asio::buffer(*bytes)};
        auto [ec, n] = co_await asio::async_write(socket, out, kTuple);
        wec = ec;
      } else {
        wec = co_await write_text(
            socket, small_answer(404, "Not Found", R"({"error":"no such chunk"})", !keep_alive));
      }
    } else {
      wec = co_await write_text(socket, refusal(to, !keep_alive));
    }
    if (wec) co_return;
    if (!keep_alive) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// g++ 12 takes the operator new and delete of Asio's coroutine frames for a
// mismatched pair once they are inlined here, where they match: the warning
// is off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Door* door) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or buffers: give the connections a moment.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // The process never starts another, but the rule holds for every
    // descriptor.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), door), asio::detached);
  }
}
#pragma GCC diagnostic pop

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr, "fast_door: %s\nusage: fast_door --token T [--port N] [--threads N]\n",
               message);
  std::exit(2);
}

unsigned long number(const char* text, unsigned long max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > max) usage("bad number");
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  const char* token = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    if (arg == "--port") port = number(argv[++i], 65535);
    else if (arg == "--threads") threads = std::max(1ul, number(argv[++i], 1024));
    else if (arg == "--token") token = argv[++i];
    else usage("unknown option");
  }
  if (token == nullptr) usage("--token is required");
  ::signal(SIGPIPE, SIG_IGN);

  Door door;
  door.authorization = std::string("Bearer ") + token;
  asio::io_context ioc(static_cast<int>(threads));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("fast_door: socket");
    return 1;
  }
  tcp::acceptor acceptor(ioc);
  try {
    acceptor.assign(tcp::v4(), fd);
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "fast_door: cannot listen: %s\n", e.what());
    return 1;
  }
  asio::co_spawn(ioc, accept_loop(acceptor, &door), asio::detached);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&ioc](const error_code&, int) { ioc.stop(); });
  // Standard input closing (the driver went away) stops the door too.
  std::thread([&ioc] {
    char byte[256];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, byte, sizeof byte);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      ioc.stop();
      return;
    }
  }).detach();

  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  std::vector<std::thread> runners;
  for (unsigned long i = 1; i < threads; ++i) runners.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& runner : runners) runner.join();
  // Straight out: the stdin watcher may still be blocked in read, and the
  // chunks need no orderly release.
  std::_Exit(0);
}
