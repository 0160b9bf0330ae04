// The client commands against a scripted stand-in daemon: what they send,
// and how they treat each kind of answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

// Accepts one connection, records the request line, writes `answer` (may be
// empty: close without answering) and closes.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& home, std::string answer) : answer_(std::move(answer)) {
    std::string run_dir = home + "/run";
    ::mkdir(run_dir.c_str(), 0755);
    socket_path_ = run_dir + "/tandor-radu.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(socket_path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buf[65536];
      while (received_.find('\n') == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      write_all(conn, answer_);
      ::close(conn);
    });
  }
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The request line, once the connection has been served.
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  std::string answer_;
  std::string socket_path_;
  int fd_ = -1;
  std::string received_;
  std::thread thread_;
};

TEST(Client, AnswersTurnIntoOutputAndStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int status;
    std::string out;
  } cases[] = {
      {{"task", "list"},
       "",
       1,
       "{\"error\":\"invalid daemon response: EOF while parsing a value at line 1 column 0\"}\n"},
      {{"reexec"},
       "",
       1,
       "{\"error\":\"serve closed the connection without answering the re-exec\"}\n"},
      {{"task", "list"}, "{\"error\":\"x\",\"id\":\"a\"}\n", 1, "{\"error\":\"x\"}\n"},
      {{"task", "list"}, "{\"error\":5}\n", 1, "{\"error\":\"daemon error\"}\n"},
      {{"task", "list"},
       "not json\n",
       1,
       "{\"error\":\"invalid daemon response: expected ident at line 1 column 2\"}\n"},
      {{"task", "list"}, "{\"b\":1, \"a\":[1, 2]}\n", 0, "{\"a\":[1,2],\"b\":1}\n"},
      {{"reexec"}, "{\"version\":\"0.14.7\"}\n", 0, "{\"version\":\"0.14.7\"}\n"},
  };
  for (const auto& c : cases) {
    TempDir home;
    FakeDaemon fake(home.path(), c.answer);
    RunResult r = run(c.args, {{"TANDOR_HOME", home.path()}});
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_EQ(r.out, c.out) << c.answer;
  }
}

TEST(Client, FramesAsSent) {
  TempDir home;
  char cwd[4096];
  ASSERT_NE(::realpath(home.path().c_str(), cwd), nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"task", "status", "--id", "a", "--id", "b"}, "{\"op\":\"status\",\"id\":[\"a\",\"b\"]}\n"},
      {{"task", "log", "--id", "a"},
       "{\"op\":\"log\",\"id\":\"a\",\"offset\":0,\"max_bytes\":65536}\n"},
      {{"task", "signal", "--id", "a"}, "{\"op\":\"signal\",\"id\":\"a\",\"grace_ms\":2000}\n"},
      {{"task", "list"}, "{\"op\":\"list\"}\n"},
      {{"reexec"}, "{\"op\":\"reexec\"}\n"},
      {{"task", "start", "--id", "t", "--command", "sleep 5", "--cwd", "."},
       "{\"op\":\"start\",\"id\":\"t\",\"command\":\"sleep 5\",\"cwd\":\"" + std::string(cwd) +
           "\",\"max_lifetime_secs\":7200,\"stderr\":\"merge\",\"ring_session\":null,\"ship_url\":"
           "null,"
           "\"ship_stream\":null,\"ship_file\":[]}\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon fake(home.path(), "[]\n");
    // Run from inside the home, so that "--cwd ." names it.
    std::vector<std::string> args = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", home.path(),
                                     RADU_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args, {{"TANDOR_HOME", home.path()}}, "/bin/sh");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fake.received(), c.line);
  }
}

}  // namespace
}  // namespace radu::e2e
