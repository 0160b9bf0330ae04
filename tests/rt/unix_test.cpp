/*
 * Tests the Unix-domain socket helpers, each in a fresh temporary directory from the fixture. Most
 * tests build a connected server/client pair with connect_pair and drive coroutines to completion
 * with Runtime::run. A detached sender or reader runs on the same runtime as the side being run,
 * so both ends make progress together. The tests cover close-on-exec on every socket the helpers
 * make, OS error values for failed connect and listen, line reading across several writes with a
 * length limit, and write_all on payloads larger than the socket buffer and on a peer that has
 * gone.
 */
#include "rt/unix.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "rt_test_util.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;

// Each test gets its own directory, removed with everything in it at teardown, so socket files
// never collide between tests.
class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/radu-rt-unix-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

struct Pair {
  UnixSocket server;
  UnixSocket client;
};

// The listener must exist before connect_unix runs, or the connect fails on a missing path. The
// accept is awaited only after the connect has completed. The acceptor is dropped on return, and
// the returned pair stays connected. The first failing step's error is passed up through fail().
asio::awaitable<Result<Pair>> connect_pair(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = listen_unix(ex, path);
  if (!acceptor) co_return fail(acceptor.error());
  auto client = co_await connect_unix(path);
  if (!client) co_return fail(client.error());
  auto server = co_await accept_unix(*acceptor);
  if (!server) co_return fail(server.error());
  co_return Pair{std::move(*server), std::move(*client)};
}

TEST_F(UnixSocketTest, AcceptedAndConnectedSocketsAreCloseOnExec) {
  Runtime rt = testing::make_runtime();
  auto pair = rt.run(connect_pair(path_));
  ASSERT_TRUE(pair) << pair.error().render();
  EXPECT_EQ(get_cloexec(pair->server.native_handle()), true);
  EXPECT_EQ(get_cloexec(pair->client.native_handle()), true);

  auto acceptor = listen_unix(rt.executor(), dir_ + "/other");
  ASSERT_TRUE(acceptor);
  EXPECT_EQ(get_cloexec(acceptor->native_handle()), true);

  // Asio's own open() does not set the flag; mark_cloexec() does.
  UnixSocket plain(rt.io_context());
  plain.open();
  EXPECT_EQ(get_cloexec(plain.native_handle()), false);
  ASSERT_TRUE(mark_cloexec(plain));
  EXPECT_EQ(get_cloexec(plain.native_handle()), true);
}

TEST_F(UnixSocketTest, ConnectAndListenFailuresAreOsErrors) {
  Runtime rt = testing::make_runtime();
  // ENOENT is rendered as the OS text followed by its errno number.
  auto missing = rt.run(connect_unix(dir_ + "/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");

  // The first acceptor is a temporary dropped at once, yet the second bind is expected to fail
  // with EADDRINUSE because path_ is still taken.
  ASSERT_TRUE(listen_unix(rt.executor(), path_));
  auto again = listen_unix(rt.executor(), path_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_os(EADDRINUSE));
}

// The 1 ms pause between writes lets the reader see the chunks as separate reads. shutdown_send
// then gives the reader end of file, which ends read_lines.
asio::awaitable<void> send_chunks(UnixSocket* socket, std::vector<std::string> chunks) {
  for (const auto& p : chunks) {
    co_await write_all(*socket, p);
    co_await sleep(1ms);
  }
  socket->shutdown(UnixSocket::shutdown_send);
}

// Collects lines up to the first one not ended by a newline (Eof or TooLong), which is always the
// last. A read error is thrown, so rt.run fails the test.
asio::awaitable<std::vector<LineReader::Line>> read_lines(UnixSocket* socket,
                                                          std::size_t max_line) {
  LineReader reader(max_line);
  std::vector<LineReader::Line> lines;
  for (;;) {
    auto line = co_await reader.read_line(*socket);
    if (!line) throw std::runtime_error(line.error().render());
    lines.push_back(*line);
    if (line->end != LineReader::Line::End::Newline) co_return lines;
  }
}

using End = LineReader::Line::End;

TEST_F(UnixSocketTest, ReadsLinesAcrossReadsUpToTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::pair<End, std::string>> expected;
  };
  // With the limit of 8, "12345678" fits exactly, while the 9 bytes "123456789" with no newline
  // give TooLong with empty text. Input ending in a newline still yields a final empty Eof line.
  const Case cases[] = {
      {"several lines in one write",
       {"one\ntwo\n"},
       {{End::Newline, "one"}, {End::Newline, "two"}, {End::Eof, ""}}},
      {"line split across writes",
       {"thr", "ee\nfo", "ur\n"},
       {{End::Newline, "three"}, {End::Newline, "four"}, {End::Eof, ""}}},
      {"exactly the limit", {"12345678\n"}, {{End::Newline, "12345678"}, {End::Eof, ""}}},
      {"unterminated rest", {"last"}, {{End::Eof, "last"}}},
      {"empty line", {"\n"}, {{End::Newline, ""}, {End::Eof, ""}}},
      {"over the limit", {"ok\n123456789"}, {{End::Newline, "ok"}, {End::TooLong, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt = testing::make_runtime();
    // Each case has a new runtime but the same path, so the socket file left by the previous case
    // is removed to let listen bind again.
    std::filesystem::remove(path_);
    auto pair = rt.run(connect_pair(path_));
    ASSERT_TRUE(pair) << pair.error().render();
    spawn_detached(rt.executor(), send_chunks(&pair->client, c.chunks), "sender");
    const auto lines = rt.run(read_lines(&pair->server, 8));
    ASSERT_EQ(lines.size(), c.expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].end, c.expected[i].first) << i;
      EXPECT_EQ(lines[i].text, c.expected[i].second) << i;
    }
  }
}

// Bytes are added before the error is checked. End of file arrives as an error, so the loop
// returns the total of every byte received.
asio::awaitable<std::size_t> count_until_eof(UnixSocket* socket) {
  std::vector<char> buf(65536);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] =
        co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) co_return total;
  }
}

asio::awaitable<Status> write_then_close(UnixSocket* socket, const std::string* data) {
  Status s = co_await write_all(*socket, *data);
  // Closing after the write gives the reader its end of file.
  socket->close();
  co_return s;
}

TEST_F(UnixSocketTest, WriteAllSendsEverything) {
  Runtime rt = testing::make_runtime();
  auto pair = rt.run(connect_pair(path_));
  ASSERT_TRUE(pair);
  // 4u << 20 is 4 MiB.
  const std::string big(4u << 20, 'x');  // far more than the socket buffer
  std::size_t received = 0;
  auto reader = [](UnixSocket* s, std::size_t* out) -> asio::awaitable<void> {
    *out = co_await count_until_eof(s);
  };
  // The reader must be running before the writer is run, or write_all would stall once the socket
  // buffer fills.
  spawn_detached(rt.executor(), reader(&pair->server, &received), "reader");
  EXPECT_TRUE(rt.run(write_then_close(&pair->client, &big)));
  // received is set by the detached reader only after end of file, so it is polled.
  EXPECT_TRUE(rt.run(testing::eventually_async([&] { return received == big.size(); })));

  // Writing to a peer that has gone is an error value, not a signal.
  auto pair2 = rt.run(connect_pair(dir_ + "/second"));
  ASSERT_TRUE(pair2);
  pair2->server.close();
  auto broken = rt.run(write_all(pair2->client, big));
  ASSERT_FALSE(broken);
  // Either errno is accepted for a write to a closed peer.
  EXPECT_TRUE(broken.error().is_os(EPIPE) || broken.error().is_os(ECONNRESET))
      << broken.error().render();
}

}  // namespace
}  // namespace radu::rt
