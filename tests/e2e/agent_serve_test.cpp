// `agent serve` as a process: its start-up failures and the listening line,
// the bearer check, answers and body limit seen through curl, token files
// that are pipes, and a silent client at the real header time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_harness.hpp"

namespace radu::e2e {
namespace {

// The token file's text: the bearer "tok" with white space around it, which
// the start trims.
const std::string kPaddedToken = "  tok\n";

// Builds the whole header line for curl's -H, so callers give only the value; for example
// auth("Bearer tok") gives "Authorization: Bearer tok".
std::string auth(std::string_view value) { return "Authorization: " + std::string(value); }

// Each case runs the binary once and expects status 1 with stdout holding exactly one compact JSON
// object with a single "error" key, then a newline.
TEST(AgentServe, StartUpFailuresAreOneErrorLine) {
  AgentHome files(kPaddedToken);
  // Only white space, so nothing is left once the text is trimmed and the start must report an
  // empty token file rather than an unreadable one.
  write_file(files.path("blank"), " \n\t\n");
  // The single byte between "t" and "k" makes the text invalid UTF-8, which the start reports as
  // unreadable, not as empty.
  write_file(files.path("latin1"), "t\xE9k\n");
  // A port that is taken: a listener of this test holds it.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero so bind picks a free loopback port; getsockname then reads which one, and
  // the listening holder keeps it busy so serve's own bind on it fails.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  // ntohs turns the network-order port into a host number for the "ip:port" text.
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // Replaces the value after each "--dir" flag and keeps every other argument as serve_on built
  // it; the bound i + 1 < size keeps the index in range when "--dir" is last.
  auto with_dir = [&](std::vector<std::string> args, const std::string& dir) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--dir") args[i + 1] = dir;
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string missing = files.path("missing");
  // The fourth case gives both a missing token file and a missing directory, so only the token
  // file's error may appear.
  const Case cases[] = {
      {files.serve_on("localhost:8080"), "--listen must be an ip:port, got localhost:8080"},
      {files.serve_on("0.0.0.0:8080"), "--listen must be a loopback address, got 0.0.0.0:8080"},
      {files.serve_on("[::ffff:127.0.0.1]:80"),
       "--listen must be a loopback address, got [::ffff:127.0.0.1]:80"},
      // The token file is read before the directories are looked at.
      {with_dir(files.serve_on("127.0.0.1:0", missing), files.path("no-dir")),
       "--token-file " + missing + " is not readable: No such file or directory (os error 2)"},
      {files.serve_on("127.0.0.1:0", files.path("blank")), "--token-file is empty"},
      {files.serve_on("127.0.0.1:0", files.path("latin1")),
       "--token-file " + files.path("latin1") +
           " is not readable: stream did not contain valid UTF-8"},
      {with_dir(files.serve_on("127.0.0.1:0"), files.path("no-dir")),
       "--dir " + files.path("no-dir") + " is not usable: No such file or directory (os error 2)"},
      {files.serve_on(taken), "Address already in use (os error 98)"},
  };
  // The expected error is streamed into the status check so a failing case names itself.
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    // dump() writes compact JSON without spaces, so the binary must print that same form, with any
    // escaping of the paths matching byte for byte.
    EXPECT_EQ(r.out, nlohmann::json({{"error", c.error}}).dump() + "\n");
  }
  ::close(holder);
}

// Port 0 lets the system choose; each listen spec is tried once, for IPv4 and IPv6 loopback.
TEST(AgentServe, PrintsTheBoundAddressAndServesOnIt) {
  AgentHome files(kPaddedToken);
  for (const std::string listen : {"127.0.0.2:0", "[::1]:0"}) {
    Served served(files.serve_on(listen));
    const std::string address = served.address();
    ASSERT_FALSE(address.empty()) << served.line() << served.log();
    const std::string prefix = listen.substr(0, listen.size() - 1);
    EXPECT_TRUE(address.starts_with(prefix)) << address;
    EXPECT_NE(address.substr(prefix.size()), "0");
    // The listening line is one JSON object and a newline, with nothing else on stdout.
    EXPECT_EQ(served.line(), nlohmann::json({{"listening", address}}).dump() + "\n");
    // -w "%{http_code}" makes curl print only the status code while the body goes to /dev/null; an
    // authorised request to an unknown path should get 404, which shows the server answers on the
    // printed address.
    RunResult r = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", auth("Bearer tok"),
                        served.url("/nowhere")});
    EXPECT_EQ(r.out, "404") << r.err;
  }
}

// The token must match exactly: lower-case "bearer", two spaces, a colon or no token each give
// 401, as does a missing header.
TEST(AgentServe, TheBearerIsCheckedFirstAndExactly) {
  AgentHome files(kPaddedToken);
  Served served(files.serve_args());
  ASSERT_FALSE(served.address().empty()) << served.line() << served.log();
  struct Case {
    std::vector<std::string> header;
    std::string path;
    std::string code;
  };
  // A missing header on "/unknown" still gives 401, so the bearer is checked before routing; only
  // with the right token does the unknown path become 404.
  const Case cases[] = {
      {{"-H", auth("Bearer tok")}, "/v1/sessions/nope", "404"},
      {{"-H", auth("bearer tok")}, "/v1/sessions/nope", "401"},
      {{"-H", auth("Bearer  tok")}, "/v1/sessions/nope", "401"},
      {{"-H", auth("Bearer:tok")}, "/v1/sessions/nope", "401"},
      {{"-H", auth("Bearer")}, "/v1/sessions/nope", "401"},
      {{}, "/v1/sessions/nope", "401"},
      {{}, "/unknown", "401"},
      {{"-H", auth("Bearer tok")}, "/unknown", "404"},
  };
  const std::string refusal =
      R"({"error":{"message":"invalid bearer token","type":"authentication_error"},"type":"error"})";
  for (const Case& c : cases) {
    // Every case writes into the same body file through -o, so the read below sees only this
    // request's body.
    const std::string body = files.path("body");
    std::vector<std::string> args = {"-o", body, "-w", "%{http_code}"};
    args.insert(args.end(), c.header.begin(), c.header.end());
    args.push_back(served.url(c.path));
    RunResult r = curl(args);
    const std::string label = (c.header.empty() ? "<none>" : c.header[1]) + " " + c.path;
    EXPECT_EQ(r.out, c.code) << label << r.err;
    // Each refusal carries the same JSON error body, whatever the path.
    if (c.code == "401") {
      EXPECT_EQ(read_file(body), refusal) << label;
    }
    // An unknown path with a valid token answers 404 with an empty body.
    if (c.path == "/unknown" && c.code == "404") {
      EXPECT_EQ(read_file(body), "") << label;
    }
  }
}

// -i puts the response headers on stdout ahead of the body, so the status line and the allow
// header can be checked in r.out.
TEST(AgentServe, WrongMethodOnTheStreamPathNamesTheAllowedOnes) {
  AgentHome files(kPaddedToken);
  Served served(files.serve_args());
  ASSERT_FALSE(served.address().empty()) << served.line() << served.log();
  RunResult r = curl(
      {"-i", "-X", "POST", "-H", auth("Bearer tok"), served.url("/v1/sessions/s/events/stream")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 405 ")) << r.out;
  // The header name is lower case and the methods are joined by a comma with no space.
  EXPECT_NE(r.out.find("\r\nallow: GET,HEAD\r\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\n")) << r.out;  // no body
}

// The limit is 4 MiB, 4,194,304 bytes; one body sits exactly at it and one is a byte over. Spaces
// after the 13-byte {"events":[]} keep the JSON valid at any size, so the first body holds
// 4,194,291 spaces.
TEST(AgentServe, BodiesUpToFourMebibytesAreAcceptedWithoutWaitingForContinue) {
  AgentHome files(kPaddedToken);
  Served served(files.serve_args());
  ASSERT_FALSE(served.address().empty()) << served.line() << served.log();
  const std::string head = R"({"events":[]})";
  for (std::size_t size : {std::size_t{4194304}, std::size_t{4194305}}) {
    SCOPED_TRACE(size);
    const std::string file = files.path("body.json");
    write_file(file, head + std::string(size - head.size(), ' '));
    // curl asks for "100 Continue" before a body this large; it would wait
    // 30 s for it, longer than the transfer may take in all.
    RunResult r = curl({"-v", "--expect100-timeout", "30", "-H", auth("Bearer tok"),
                        "--data-binary", "@" + file, served.url("/v1/sessions/x/events")});
    // Without --fail curl still exits 0 on an HTTP error status, so the error answer can be read
    // from r.out.
    ASSERT_EQ(r.status, 0) << r.err;
    // -v writes the sent headers with "> " and the received lines with "< " to stderr, which is
    // where Expect and 100 Continue are looked for.
    EXPECT_NE(r.err.find("> Expect: 100-continue"), std::string::npos);
    // With exceptions off, parse returns a discarded value instead of throwing, so bad output
    // fails the assertion and is shown.
    auto answer = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << r.out;
    const std::string message = answer["error"].value("message", "");
    if (size == 4194305) {
      EXPECT_EQ(message, "unreadable body: length limit exceeded");
      // Refused from its announced length: no "100 Continue" was sent.
      EXPECT_EQ(r.err.find("< HTTP/1.1 100 Continue"), std::string::npos);
    } else {
      // At the limit the server sends 100 Continue and reads the body; the answer may still be
      // some other error, but not one from reading or parsing the body.
      EXPECT_NE(r.err.find("< HTTP/1.1 100 Continue"), std::string::npos);
      EXPECT_FALSE(message.starts_with("unreadable body")) << message;
      EXPECT_FALSE(message.starts_with("invalid JSON")) << message;
    }
  }
}

TEST(AgentServe, APipeTokenFileIsReadAndAFifoWithoutWriterFails) {
  AgentHome files(kPaddedToken);
  // The shell hands over a pipe whose writer may be gone by then.
  std::string command = "exec \"$0\"";
  // serve_on's "TOKEN" placeholder becomes a process substitution that prints the padded token;
  // each other argument is single-quoted, and "$0" is the binary given after the script.
  for (const std::string& arg : files.serve_on("127.0.0.1:0", "TOKEN"))
    command += arg == "TOKEN" ? " <(printf '  tok\\n')" : " '" + arg + "'";
  Served served({"-c", command, RADU_BINARY}, {}, "/bin/bash");
  ASSERT_FALSE(served.address().empty()) << served.line() << served.log();
  RunResult r = curl(
      {"-o", "/dev/null", "-w", "%{http_code}", "-H", auth("Bearer tok"), served.url("/nowhere")});
  EXPECT_EQ(r.out, "404") << r.err;

  // A FIFO that no process writes to yields no data, and the start is expected to give up on it
  // after 5 s with status 1.
  const std::string fifo = files.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunResult failed = run(files.serve_on("127.0.0.1:0", fifo));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(
      failed.out,
      nlohmann::json({{"error", "--token-file " + fifo + " is not readable: no data within 5 s"}})
              .dump() +
          "\n");
}

// The one test at the real header time-out: a client that connects and
// says nothing is closed, without an answer, after 30 s.
TEST(AgentServe, ASilentClientIsClosedAtTheHeaderTimeOut) {
  AgentHome files(kPaddedToken);
  Served served(files.serve_args());
  const std::string address = served.address();
  ASSERT_FALSE(address.empty()) << served.line() << served.log();
  // The client connects to the served port on IPv4 loopback.
  const int port = served.port();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // POLLIN is set when data arrives or the peer closes; a return of 1 within 90,000 ms means the
  // socket became readable.
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 90'000), 1);  // a generous bound around the 30 s
  char byte;
  // recv returning 0 means an orderly close, so the server closed the connection without sending
  // any answer.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // the end, with no byte before it
  ::close(fd);
}

}  // namespace
}  // namespace radu::e2e
