/*
 * Tests the Unix-socket framing layer: listening, accepting, connecting, line reads and whole
 * writes. Each test runs on a test runtime, with its socket files in a temporary directory.
 * Helpers turn listen_unix's descriptor into an acceptor and adopt accepted descriptors into Asio
 * sockets, and connect_pair combines them into a connected server/client Pair. Line reads are
 * checked through both the Asio UnixSocket and the AcceptedSocket, fed by detached coroutines that
 * write chunks and then shut down their send side. Descriptor flags, socket file modes, rendered
 * errors and deadlines are asserted case by case from tables.
 */
#include "wire/framing.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "rt/detached.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::wire {
namespace {

using namespace radu::rt;

using namespace std::chrono_literals;

// Gives every test its own temporary directory; path_ can use dir_ because members are built in
// declaration order and dir_ comes first.
class UnixSocketTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  std::string path_ = dir_ / "sock";
};

// An acceptor for a socket listen_unix() made.
Result<UnixAcceptor> listen_at(const asio::any_io_executor& ex, const std::string& path) {
  UniqueFd fd = TRY(listen_unix(path, 0600));
  UnixAcceptor acceptor(ex);
  boost::system::error_code ec;
  // Until assign succeeds the UniqueFd still owns the listening descriptor, so an early return on
  // error closes it.
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return fail(error_from(ec));
  // Released only after the acceptor holds the descriptor, so the acceptor alone closes it from
  // here on.
  fd.release();
  return acceptor;
}

UnixSocket adopt(const asio::any_io_executor& ex, UniqueFd fd) {
  // The socket takes the connected descriptor; release stops the UniqueFd from closing it when fd
  // goes out of scope.
  UnixSocket socket(ex, asio::local::stream_protocol(), fd.get());
  fd.release();
  return socket;
}

// A plain blocking connect: a listening Unix socket takes it into its
// backlog without anyone accepting yet.
UniqueFd connect_now(const std::string& path) {
  // SOCK_CLOEXEC keeps this descriptor out of child processes; the socket stays blocking, so
  // connect returns once the connection sits in the listener's backlog.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path minus one bytes, so the zeroed struct always keeps a
  // terminating byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A failed connect throws instead of returning a Result, with the OS reason in the message, so
  // the calling test stops there.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect " + path + ": " + Error::last_os().render());
  return fd;
}

// Both ends of one connection: server is the accepted side, client the side connect_unix opened.
struct Pair {
  UnixSocket server;
  UnixSocket client;
};

// Waits until connections are waiting and takes them, at most `max`.
asio::awaitable<Result<std::vector<UniqueFd>>> accept_ready(UnixAcceptor& acceptor,
                                                            std::size_t max) {
  for (;;) {
    // The wait only reports that a connection can be taken and takes none itself; as_tuple turns a
    // wait error into a value instead of an exception.
    auto [ec] =
        co_await acceptor.async_wait(UnixAcceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(error_from(ec));
    auto taken = accept_waiting(acceptor, max);
    // An empty batch sends the loop back to waiting, so this returns either an error or at least
    // one descriptor; with max 3 and five queued connections the first call yields 3.
    if (!taken || !taken->empty()) co_return taken;
  }
}

// path is a value parameter, so the suspended coroutine frame keeps its own copy.
asio::awaitable<Result<Pair>> connect_pair(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  // The listener must exist before connect_unix, or the connect finds no socket file.
  auto acceptor = listen_at(ex, path);
  if (!acceptor) co_return fail(acceptor.error());
  auto client = co_await connect_unix(path);
  if (!client) co_return fail(client.error());
  // With max 1 this takes the one connection made above; front() has an element because
  // accept_ready never succeeds with an empty batch.
  auto server = co_await accept_ready(*acceptor, 1);
  if (!server) co_return fail(server.error());
  co_return Pair{adopt(ex, std::move(server->front())), std::move(*client)};
}

// F_GETFD reads descriptor flags such as FD_CLOEXEC, while F_GETFL below reads file status flags
// such as O_NONBLOCK.
bool has_fd_flag(int fd, int flag) { return (::fcntl(fd, F_GETFD) & flag) != 0; }
bool has_fl_flag(int fd, int flag) { return (::fcntl(fd, F_GETFL) & flag) != 0; }

TEST_F(UnixSocketTest, ConnectedSocketsAreCloseOnExec) {
  Runtime rt = test_support::make_runtime();
  auto pair = rt.run(connect_pair(path_));
  ASSERT_TRUE(pair) << pair.error().render();
  EXPECT_TRUE(test_support::has_cloexec(pair->server.native_handle()));
  EXPECT_TRUE(test_support::has_cloexec(pair->client.native_handle()));
}

TEST_F(UnixSocketTest, ListenCreatesTheSocketFileWithTheGivenMode) {
  // Under a umask of 022, 0777 would come out as 0755, so seeing 0660 and 0777 exactly shows
  // listen_unix sets the mode whatever the umask is.
  const mode_t umask_before = ::umask(022);
  for (const mode_t mode : {mode_t{0600}, mode_t{0660}, mode_t{0777}}) {
    SCOPED_TRACE(mode);
    // Each round reuses path_, so the previous round's socket file is removed first; its
    // descriptor was closed when fd went out of scope.
    std::filesystem::remove(path_);
    auto fd = listen_unix(path_, mode);
    ASSERT_TRUE(fd) << fd.error().render();
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits that
    // S_ISSOCK checked.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_TRUE(has_fd_flag(fd->get(), FD_CLOEXEC));
    EXPECT_TRUE(has_fl_flag(fd->get(), O_NONBLOCK));
    int listening = 0;
    socklen_t len = sizeof listening;
    // SO_ACCEPTCONN reads as nonzero only for a socket that listen() was called on.
    ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
    EXPECT_TRUE(listening);
    // The umask is back to what it was.
    EXPECT_EQ(::umask(022), 022);
  }
  ::umask(umask_before);
}

TEST_F(UnixSocketTest, ListenFailures) {
  // Leaves a socket file at path_ for the "path exists" case; the descriptor is dropped, but the
  // file stays.
  ASSERT_TRUE(listen_unix(path_, 0600));
  // sun_path's full size in 'x' characters, after the directory, is longer than the address can
  // hold, so this case fails before any bind.
  const std::string too_long = dir_.path() + "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  struct Case {
    const char* name;
    std::string path;
    std::string rendered;
  };
  const Case cases[] = {
      {"too long", too_long, "socket path is too long: " + too_long},
      {"path exists", path_, "cannot bind " + path_ + ": Address already in use (os error 98)"},
      {"missing directory", dir_.path() + "/missing/sock",
       "cannot bind " + dir_.path() + "/missing/sock: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = listen_unix(c.path, 0600);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().render(), c.rendered);
  }
}

// A failed connect renders only the OS error, without the path that listen's bind errors carry.
TEST_F(UnixSocketTest, ConnectFailureIsAnOsError) {
  Runtime rt = test_support::make_runtime();
  auto missing = rt.run(connect_unix(dir_.path() + "/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");
}

// Calls accept_ready `calls` times and records each batch size, moving every descriptor into *all
// so each stays open until the test ends.
asio::awaitable<std::vector<std::size_t>> accept_in_batches(UnixAcceptor* acceptor, std::size_t max,
                                                            std::size_t calls,
                                                            std::vector<UniqueFd>* all) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < calls; ++i) {
    auto batch = co_await accept_ready(*acceptor, max);
    if (!batch) throw std::runtime_error(batch.error().render());
    sizes.push_back(batch->size());
    for (auto& fd : *batch) all->push_back(std::move(fd));
  }
  co_return sizes;
}

TEST_F(UnixSocketTest, AcceptTakesWaitingConnectionsUpToMax) {
  Runtime rt = test_support::make_runtime();
  auto acceptor = listen_at(rt.executor(), path_);
  ASSERT_TRUE(acceptor) << acceptor.error().render();
  std::vector<UniqueFd> clients;
  // Five connections queue in the backlog before any accept; with max 3 the first call takes 3 and
  // the second the remaining 2.
  for (int i = 0; i < 5; ++i) clients.push_back(connect_now(path_));
  std::vector<UniqueFd> accepted;
  EXPECT_EQ(rt.run(accept_in_batches(&*acceptor, 3, 2, &accepted)),
            (std::vector<std::size_t>{3, 2}));
  ASSERT_EQ(accepted.size(), 5u);
  // Accepted descriptors must be close-on-exec and non-blocking too.
  for (const auto& fd : accepted) {
    EXPECT_TRUE(has_fd_flag(fd.get(), FD_CLOEXEC));
    EXPECT_TRUE(has_fl_flag(fd.get(), O_NONBLOCK));
  }
}

asio::awaitable<void> connect_later(std::string path, std::vector<UniqueFd>* clients) {
  // The pause lets accept_ready start waiting first, so it has to wait for the connection instead
  // of finding it queued.
  co_await sleep(5ms);
  clients->push_back(connect_now(path));
}

TEST_F(UnixSocketTest, AcceptWithNothingWaitingTakesNothing) {
  Runtime rt = test_support::make_runtime();
  auto acceptor = listen_at(rt.executor(), path_);
  ASSERT_TRUE(acceptor) << acceptor.error().render();
  // accept_waiting does not wait: with an empty backlog it succeeds with no descriptors.
  auto none = accept_waiting(*acceptor, 4);
  ASSERT_TRUE(none) << none.error().render();
  EXPECT_TRUE(none->empty());
}

TEST_F(UnixSocketTest, AcceptReadyWaitsForAConnection) {
  Runtime rt = test_support::make_runtime();
  auto acceptor = listen_at(rt.executor(), path_);
  ASSERT_TRUE(acceptor) << acceptor.error().render();
  std::vector<UniqueFd> clients;
  // The connector and the accept share one executor; by the time rt.run returns, the connector has
  // stored its descriptor in clients.
  start_detached(rt.executor(), connect_later(path_, &clients), "connect");
  std::vector<UniqueFd> accepted;
  EXPECT_EQ(rt.run(accept_in_batches(&*acceptor, 8, 1, &accepted)), (std::vector<std::size_t>{1}));
  EXPECT_EQ(clients.size(), 1u);
}

// Lowers the descriptor limit so that the next descriptor cannot be
// created; restores it on scope exit.
struct NoFreeDescriptors {
  // The limits in force before; the destructor puts them back.
  rlimit saved{};
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Opening and closing finds the lowest free number: if 0 to 9 are in use this yields 10, and a
    // soft limit of 10 then makes the next descriptor fail with EMFILE.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit low = saved;
    // Only the soft limit is lowered; the hard limit stays, so the destructor can raise the soft
    // limit back.
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST_F(UnixSocketTest, AcceptReportsAnAcceptErrorWhenNothingWasTaken) {
  Runtime rt = test_support::make_runtime();
  auto acceptor = listen_at(rt.executor(), path_);
  ASSERT_TRUE(acceptor) << acceptor.error().render();
  UniqueFd client = connect_now(path_);
  {
    NoFreeDescriptors limit;
    // With no descriptor to give the queued connection, accept_ready must report EMFILE instead of
    // an empty batch.
    auto refused = rt.run(accept_ready(*acceptor, 4));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_os(EMFILE)) << refused.error().render();
  }
  // The connection is still waiting and is taken once descriptors are free.
  auto taken = rt.run(accept_ready(*acceptor, 4));
  // Once the limit is back, the same queued connection is taken.
  ASSERT_TRUE(taken) << taken.error().render();
  EXPECT_EQ(taken->size(), 1u);
}

// Writes each chunk whole, pausing 1 ms between chunks so they arrive separately, then shuts down
// sending so the reader gets end of file while the socket stays open.
asio::awaitable<void> send_chunks(UnixSocket* socket, std::vector<std::string> chunks) {
  for (const auto& p : chunks) {
    co_await write_all(*socket, p);
    co_await sleep(1ms);
  }
  socket->shutdown(UnixSocket::shutdown_send);
}

// The serving end of a pair as the daemon holds it: its descriptor taken
// out of the Asio socket, which is left closed.
AcceptedSocket accepted(UnixSocket& server) {
  // server.release() gives up the descriptor without closing it, and the UniqueFd passes its
  // ownership to the AcceptedSocket on the same executor.
  return AcceptedSocket(server.get_executor(), UniqueFd(server.release()));
}

// Reads lines until one does not end with a newline, from a UnixSocket or
// an AcceptedSocket (the same rules either way).
asio::awaitable<Result<LineRead>> next_line(UnixSocket& socket, std::size_t max_bytes) {
  // Returns read_line's awaitable without awaiting it, so this overload is not itself a coroutine.
  return read_line(socket, max_bytes);
}
asio::awaitable<Result<LineRead>> next_line(AcceptedSocket& socket, std::size_t max_bytes) {
  // The 30 s deadline keeps a stuck case from hanging; an empty optional means the deadline passed
  // and is thrown, kept apart from a read error in the inner Result.
  auto line = co_await socket.read_line(max_bytes, std::chrono::seconds(30));
  if (!line) throw std::runtime_error("no line within 30 s");
  co_return std::move(*line);
}

// Works on either socket through the next_line overloads; a read error throws, and the first
// TooLong or Eof line ends the list as its last element.
template <class Socket>
asio::awaitable<std::vector<LineRead>> read_lines(Socket* socket, std::size_t max_bytes) {
  std::vector<LineRead> lines;
  for (;;) {
    auto line = co_await next_line(*socket, max_bytes);
    if (!line) throw std::runtime_error(line.error().render());
    lines.push_back(*line);
    if (line->end != LineRead::End::Newline) co_return lines;
  }
}

using End = LineRead::End;

TEST_F(UnixSocketTest, ReadLineTakesOneLinePerExchangeUpToTheLimit) {
  // 20001 bytes with its newline, so the limit of 20001 fits it and 20000 does not.
  const std::string long_line = std::string(20000, 'x') + "\n";  // several reads' worth
  struct Case {
    const char* name;
    std::size_t max_bytes;
    std::vector<std::string> chunks;
    std::vector<std::pair<End, std::string>> expected;
  };
  // max_bytes counts the newline: with 8, "1234567\n" (8 bytes) fits and "12345678\n" (9) is
  // TooLong; nothing is read after a TooLong.
  const Case cases[] = {
      {"line split across many writes",
       64,
       {"th", "r", "ee", "\n"},
       {{End::Newline, "three\n"}, {End::Eof, ""}}},
      {"empty line", 64, {"\n"}, {{End::Newline, "\n"}, {End::Eof, ""}}},
      {"exactly the limit with its newline",
       8,
       {"1234567\n"},
       {{End::Newline, "1234567\n"}, {End::Eof, ""}}},
      {"exactly the limit across writes",
       8,
       {"1234", "567\n"},
       {{End::Newline, "1234567\n"}, {End::Eof, ""}}},
      {"one byte over with its newline", 8, {"12345678\n"}, {{End::TooLong, ""}}},
      {"over the limit without a newline", 8, {"123456789abc"}, {{End::TooLong, ""}}},
      {"over the limit across writes", 8, {"12345", "6789"}, {{End::TooLong, ""}}},
      {"long line within the limit",
       20001,
       {long_line},
       {{End::Newline, long_line}, {End::Eof, ""}}},
      {"long line one byte over", 20000, {long_line}, {{End::TooLong, ""}}},
      {"eof without text", 64, {}, {{End::Eof, ""}}},
      {"eof with partial text", 64, {"par", "tial"}, {{End::Eof, "partial"}}},
      {"bytes after the newline are dropped",
       64,
       {"one\ntwo\n"},
       {{End::Newline, "one\n"}, {End::Eof, ""}}},
      // At most max_bytes + 1 bytes are taken: "one\nt"; the rest stays for
      // the next exchange.
      {"no more than one byte past the limit is taken",
       4,
       {"one\ntwo\n"},
       {{End::Newline, "one\n"}, {End::Newline, "wo\n"}, {End::Eof, ""}}},
  };
  // Each case runs on both socket kinds, each time with a fresh runtime and socket file, so no
  // state carries between runs.
  for (const auto& c : cases)
    for (const bool as_accepted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_accepted ? ", accepted socket" : ", Asio socket"));
      Runtime rt = test_support::make_runtime();
      std::filesystem::remove(path_);
      auto pair = rt.run(connect_pair(path_));
      ASSERT_TRUE(pair) << pair.error().render();
      // The sender runs detached and only moves on while rt.run drives the reader below.
      start_detached(rt.executor(), send_chunks(&pair->client, c.chunks), "sender");
      std::vector<LineRead> lines;
      if (as_accepted) {
        // accepted() leaves pair->server closed, so only the AcceptedSocket owns the serving
        // descriptor now.
        AcceptedSocket server = accepted(pair->server);
        lines = rt.run(read_lines(&server, c.max_bytes));
      } else {
        lines = rt.run(read_lines(&pair->server, c.max_bytes));
      }
      ASSERT_EQ(lines.size(), c.expected.size());
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].end, c.expected[i].first) << i;
        EXPECT_EQ(lines[i].text, c.expected[i].second) << i;
      }
    }
}

TEST_F(UnixSocketTest, ReadLineDoesNotReserveItsLimit) {
  Runtime rt = test_support::make_runtime();
  auto pair = rt.run(connect_pair(path_));
  ASSERT_TRUE(pair) << pair.error().render();
  start_detached(rt.executor(), send_chunks(&pair->client, {"hi\n"}), "sender");
  // A limit of 64 MiB (64 << 20) for a three-byte line; the text's capacity must stay under 64 KiB
  // (64 << 10), so the buffer grows with the data rather than to max_bytes.
  auto line = rt.run(read_line(pair->server, std::size_t{64} << 20));
  ASSERT_TRUE(line) << line.error().render();
  EXPECT_EQ(line->text, "hi\n");
  EXPECT_LT(line->text.capacity(), std::size_t{64} << 10);
}

TEST_F(UnixSocketTest, ReadLineErrorsAndCancellation) {
  Runtime rt = test_support::make_runtime();
  auto pair = rt.run(connect_pair(path_));
  ASSERT_TRUE(pair) << pair.error().render();

  // Nothing comes: a deadline cancels the read.
  EXPECT_FALSE(rt.run(with_deadline(read_line(pair->server, 64), 5ms)).has_value());

  // A peer that closes with data it never read resets the connection.
  ASSERT_TRUE(rt.run(write_all(pair->server, "unread")));
  // Closing while "unread" sits in the client's receive buffer makes its end send a reset instead
  // of a plain end of file.
  pair->client.close();
  auto reset = rt.run(read_line(pair->server, 64));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().render(), "Connection reset by peer (os error 104)");
}

// What is there is read at once; a line that is not whole yet goes on in
// read_line from the bytes already taken, under the same limit.
TEST_F(UnixSocketTest, ReadLineNowTakesWhatIsThereAndReadLineGoesOn) {
  Runtime rt = test_support::make_runtime();
  struct Case {
    const char* name;
    std::string before;  // sent before read_line_now
    std::string after;   // sent after it
    std::size_t max_bytes, inline_bytes;
    bool at_once;
    End end;
    std::string text;
  };
  const std::string long_line = std::string(40000, 'x') + "\n";
  // inline_bytes bounds what read_line_now takes at once: 40001 bytes exceed 16384, so nothing
  // comes at once and read_line finishes the line under the 65536 limit.
  const Case cases[] = {
      {"whole line", "{\"op\":\"list\"}\n", "", 64, 64, true, End::Newline, "{\"op\":\"list\"}\n"},
      {"nothing yet", "", "late\n", 64, 64, false, End::Newline, "late\n"},
      {"half a line", "ha", "lf\n", 64, 64, false, End::Newline, "half\n"},
      {"too long at once", "123456789", "", 8, 64, true, End::TooLong, ""},
      {"too long once the rest came", "1234", "56789", 8, 64, false, End::TooLong, ""},
      {"longer than read at once", long_line, "", 65536, 16384, false, End::Newline, long_line},
      {"closed at once", "par", "", 64, 64, true, End::Eof, "par"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own socket path, numbered by n, since earlier socket files are not
    // removed.
    auto pair = rt.run(connect_pair(dir_.path() + "/now" + std::to_string(n++)));
    ASSERT_TRUE(pair) << pair.error().render();
    ASSERT_TRUE(rt.run(write_all(pair->client, c.before)));
    // Closing before read_line_now puts end of file there already, so "par" comes back at once as
    // Eof.
    if (std::string(c.name) == "closed at once") pair->client.close();
    AcceptedSocket server = accepted(pair->server);
    // An empty optional means nothing final is there yet; only then is the rest sent, and
    // read_line goes on from the bytes already taken.
    auto now = server.read_line_now(c.max_bytes, c.inline_bytes);
    std::optional<Result<LineRead>> line;
    if (now) {
      line = std::move(*now);
    } else {
      ASSERT_TRUE(rt.run(write_all(pair->client, c.after)));
      line = rt.run(server.read_line(c.max_bytes, std::chrono::seconds(30)));
    }
    EXPECT_EQ(now.has_value(), c.at_once);
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->end, c.end);
    EXPECT_EQ((*line)->text, c.text);
  }
}

// The client's exchange sends the frame with one newline and answers the
// line that comes back, or nothing once its deadline passed.
TEST_F(UnixSocketTest, ExchangeSendsOneLineAndReadsOne) {
  Runtime rt = test_support::make_runtime();
  // One frame has no newline and one already ends in one; exchange must send exactly one newline
  // either way.
  for (const std::string frame : {"{\"op\":\"list\"}", "{\"op\":\"reexec\"}\n"}) {
    SCOPED_TRACE(frame);
    std::filesystem::remove(path_);
    auto pair = rt.run(connect_pair(path_));
    ASSERT_TRUE(pair) << pair.error().render();
    // The answer is there before the request is sent; what follows its line
    // is not read.
    ASSERT_TRUE(rt.run(write_all(pair->server, "[]\nextra")));
    // The outer optional is empty when the deadline passes, the inner Result holds read errors;
    // both must be set.
    auto answer = rt.run(exchange(pair->client, frame, std::chrono::seconds(30)));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->text, "[]\n");
    auto sent = rt.run(read_line(pair->server, 64));
    ASSERT_TRUE(sent) << sent.error().render();
    // "{\"op\":\"list\"}" gains a newline, while the reexec frame is sent unchanged.
    EXPECT_EQ(sent->text, frame.back() == '\n' ? frame : frame + "\n");
    pair->client.close();
    // Once the client closes, nothing follows the single line, so this read is an empty Eof.
    auto rest = rt.run(read_line(pair->server, 64));
    ASSERT_TRUE(rest) << rest.error().render();
    EXPECT_EQ(rest->end, End::Eof);
    EXPECT_EQ(rest->text, "");
  }
  auto silent = rt.run(connect_pair(dir_.path() + "/silent"));
  ASSERT_TRUE(silent) << silent.error().render();
  // A zero deadline with no answer coming gives an empty optional rather than an error.
  EXPECT_FALSE(rt.run(exchange(silent->client, "{}", std::chrono::seconds(0))).has_value());
}

asio::awaitable<std::size_t> count_until_eof(UnixSocket* socket) {
  std::vector<char> buf(65536);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] =
        co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // n is added before the check, so bytes reported along with an error still count; any error,
    // end of file included, ends the count.
    total += n;
    if (ec) co_return total;
  }
}

asio::awaitable<Status> write_then_close(UnixSocket* socket, const std::string* data) {
  Status s = co_await write_all(*socket, *data);
  // Closing right after the write lets the reader's count loop see end of file and stop.
  socket->close();
  co_return s;
}

asio::awaitable<void> count_into(UnixSocket* socket, std::size_t* out) {
  *out = co_await count_until_eof(socket);
}

TEST_F(UnixSocketTest, WriteAllSendsEverything) {
  Runtime rt = test_support::make_runtime();
  auto pair = rt.run(connect_pair(path_));
  ASSERT_TRUE(pair);
  // 4 MiB cannot fit in the socket buffer, so write_all has to wait for the reader to drain it.
  const std::string big(4u << 20, 'x');  // far more than the socket buffer
  std::size_t received = 0;
  start_detached(rt.executor(), count_into(&pair->server, &received), "reader");
  EXPECT_TRUE(rt.run(write_then_close(&pair->client, &big)));
  // eventually_async polls until the detached reader has counted every byte.
  EXPECT_TRUE(rt.run(test_support::eventually_async([&] { return received == big.size(); })));

  // Writing to a peer that has gone is an error value, not a signal.
  auto pair2 = rt.run(connect_pair(dir_.path() + "/second"));
  ASSERT_TRUE(pair2);
  pair2->server.close();
  auto broken = rt.run(write_all(pair2->client, big));
  ASSERT_FALSE(broken);
  // Either EPIPE or ECONNRESET is accepted as the failure.
  EXPECT_TRUE(broken.error().is_os(EPIPE) || broken.error().is_os(ECONNRESET))
      << broken.error().render();
}

// Like write_then_close, but through the AcceptedSocket's own write_all and close.
asio::awaitable<Status> write_accepted(AcceptedSocket* socket, const std::string* data) {
  Status s = co_await socket->write_all(*data);
  socket->close();
  co_return s;
}

// The accepted socket waits through the reactor only when it must, and
// behaves the same before and after its first wait.
TEST_F(UnixSocketTest, AcceptedSocketWaitsOnlyWhenItMust) {
  Runtime rt = test_support::make_runtime();

  // Far more than the socket buffer: the writes wait for the reader, and
  // the peer reads every byte and then its end of file.
  auto pair = rt.run(connect_pair(path_));
  ASSERT_TRUE(pair) << pair.error().render();
  AcceptedSocket writer = accepted(pair->server);
  const std::string big(4u << 20, 'x');
  std::size_t received = 0;
  // The client end counts here, the reverse of WriteAllSendsEverything.
  start_detached(rt.executor(), count_into(&pair->client, &received), "reader");
  EXPECT_TRUE(rt.run(write_accepted(&writer, &big)));
  EXPECT_TRUE(rt.run(test_support::eventually_async([&] { return received == big.size(); })));

  // Nothing comes: a deadline cancels the wait; the descriptor given up
  // afterwards is the same connection, still open.
  auto second = rt.run(connect_pair(dir_.path() + "/second"));
  ASSERT_TRUE(second) << second.error().render();
  AcceptedSocket idle = accepted(second->server);
  // The 5 ms deadline passes with nothing to read, so the optional is empty.
  EXPECT_FALSE(rt.run(idle.read_line(64, 5ms)).has_value());
  auto fd = idle.release();
  ASSERT_TRUE(fd) << fd.error().render();
  // Writing straight to the released descriptor and reading it on the client shows the cancelled
  // wait left the connection open.
  ASSERT_EQ(::write(fd->get(), "late\n", 5), 5);
  auto late = rt.run(read_line(second->client, 64));
  ASSERT_TRUE(late) << late.error().render();
  EXPECT_EQ(late->text, "late\n");

  // A line already there is read without a wait, and the descriptor given
  // up then is just as whole.
  auto third = rt.run(connect_pair(dir_.path() + "/third"));
  ASSERT_TRUE(third) << third.error().render();
  ASSERT_TRUE(rt.run(write_all(third->client, "ready\n")));
  AcceptedSocket ready = accepted(third->server);
  // No time to wait at all: a line already there is still read.
  auto line = rt.run(ready.read_line(64, Duration::zero()));
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->text, "ready\n");
  auto kept = ready.release();
  ASSERT_TRUE(kept) << kept.error().render();
  // The released descriptor keeps close-on-exec.
  EXPECT_TRUE(has_fd_flag(kept->get(), FD_CLOEXEC));

  // Writing to a peer that has gone is an error value, not a signal.
  auto fourth = rt.run(connect_pair(dir_.path() + "/fourth"));
  ASSERT_TRUE(fourth) << fourth.error().render();
  AcceptedSocket orphan = accepted(fourth->server);
  // The client is gone before the write, so the AcceptedSocket's write_all must fail with an error
  // value.
  fourth->client.close();
  auto broken = rt.run(orphan.write_all(big));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is_os(EPIPE) || broken.error().is_os(ECONNRESET))
      << broken.error().render();
}

}  // namespace
}  // namespace radu::wire
