/*
 * Checks the parsing of the listen address and the reading of the token file by their visible
 * results. The address test prints either the canonical address or the rendered error for each
 * input. The token tests run `read_token_file` to completion on the fixture's runtime, reading
 * regular files, a missing path, a directory, FIFOs and a pipe, all made in a temporary directory.
 */
#include "agent/http/endpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/files.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent::http {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

TEST(HttpListen, AddressesParseAndMustBeLoopback) {
  struct Case {
    std::string_view listen;
    std::string_view result;  // the canonical address, or the error text
  };
  // Leading zeros in the port are dropped (00080 becomes 80), and IPv6 is printed compressed. A
  // sign, a short IPv4 form, an unbracketed IPv6 address or a bracketed IPv4 address is a parse
  // error. An IPv4-mapped loopback and the unspecified address parse but are refused as not
  // loopback.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"127.0.0.2:0", "127.0.0.2:0"},
      {"127.255.0.1:00080", "127.255.0.1:80"},
      {"[::1]:0", "[::1]:0"},
      {"[0:0:0:0:0:0:0:1]:65535", "[::1]:65535"},
      {"localhost:8080", "--listen must be an ip:port, got localhost:8080"},
      {"127.0.0.1", "--listen must be an ip:port, got 127.0.0.1"},
      {"127.0.0.1:", "--listen must be an ip:port, got 127.0.0.1:"},
      {"127.0.0.1:65536", "--listen must be an ip:port, got 127.0.0.1:65536"},
      {"127.0.0.1:+80", "--listen must be an ip:port, got 127.0.0.1:+80"},
      {"127.1:80", "--listen must be an ip:port, got 127.1:80"},
      {"::1:80", "--listen must be an ip:port, got ::1:80"},
      {"[::1]80", "--listen must be an ip:port, got [::1]80"},
      {"[127.0.0.1]:80", "--listen must be an ip:port, got [127.0.0.1]:80"},
      {"0.0.0.0:8080", "--listen must be a loopback address, got 0.0.0.0:8080"},
      {"10.0.0.1:1", "--listen must be a loopback address, got 10.0.0.1:1"},
      {"[::ffff:127.0.0.1]:80", "--listen must be a loopback address, got [::ffff:127.0.0.1]:80"},
      {"[::]:80", "--listen must be a loopback address, got [::]:80"},
      {"[0::2]:80", "--listen must be a loopback address, got [::2]:80"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_listen(c.listen);
    // Folding both outcomes into one string lets a single table column hold either the address or
    // the error.
    const std::string got = parsed ? format_address(*parsed) : parsed.error().render();
    EXPECT_EQ(got, c.result) << c.listen;
  }
}

class TokenFile : public ::testing::Test {
 protected:
  // Blocks until the read finishes; `wait` bounds how long the reader waits for data before
  // failing.
  Result<std::string> read(const std::string& path, rt::Duration wait = 5s) {
    return runtime_.run(read_token_file(path, wait));
  }
  // Every case writes under the same name, so the returned path stays the same across the loop.
  std::string write(std::string_view name, std::string_view bytes) {
    const std::string path = dir_ / name;
    test_support::write_file(path, bytes);
    return path;
  }
  // "<ok>" matches no expected error, so an unexpected success shows up as a failed comparison.
  std::string error_of(const Result<std::string>& r) { return r ? "<ok>" : r.error().render(); }

  rt::Runtime runtime_ = test_support::make_runtime();
  TempDir dir_;
};

TEST_F(TokenFile, RegularFilesAreTrimmedOrRefused) {
  struct Case {
    std::string_view bytes;
    std::string_view result;  // the token, or the error after the path
  };
  // Surrounding whitespace, including the non-ASCII bytes of the second case, is trimmed while the
  // inner space stays. A file that is empty after trimming is refused. Bytes that are not valid
  // UTF-8 are refused with the path named.
  const Case cases[] = {
      {"  tok\n", "tok"},
      {"\xC2\xA0tok en\xE3\x80\x80\t\r\n", "tok en"},
      {" \n \n", "--token-file is empty"},
      {"", "--token-file is empty"},
      {"t\xFFk", "--token-file {} is not readable: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    const std::string path = write("token", c.bytes);
    auto token = read(path);
    std::string expected(c.result);
    // The temporary path differs on each run, so it is put in for the "{}" placeholder.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(token ? *token : token.error().render(), expected) << c.bytes;
  }
}

// The message joins the path, the system's error text and the error number.
TEST_F(TokenFile, OperatingSystemFailuresNameThePath) {
  const std::string missing = dir_ / "missing";
  EXPECT_EQ(error_of(read(missing)),
            "--token-file " + missing + " is not readable: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(read(dir_.path())),
            "--token-file " + dir_.path() + " is not readable: Is a directory (os error 21)");
}

TEST_F(TokenFile, AFifoWithoutWriterFailsAfterTheWait) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO with no writer blocks, so the read ends only when the 200 ms wait runs out. The
  // message reports that wait in milliseconds.
  EXPECT_EQ(error_of(read(fifo, 200ms)),
            "--token-file " + fifo + " is not readable: no data within 200 ms");
}

TEST_F(TokenFile, AFifoIsReadToItsEndWhenTheWriterComes) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // Comes after the reader opened the FIFO and writes in two pieces.
    std::this_thread::sleep_for(50ms);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, " to", 3);
    std::this_thread::sleep_for(50ms);
    (void)!::write(fd, "ken\n", 4);
    ::close(fd);
  });
  // Sending two pieces checks that the token is read up to end of file, not only from the first
  // read. `kSoon` leaves room for both delays.
  auto token = read(fifo, test_support::kSoon);
  writer.join();
  EXPECT_EQ(token ? *token : token.error().render(), "token");
}

TEST_F(TokenFile, APipeWhoseWriterIsGoneStillDeliversItsContent) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_EQ(::write(pipe->write.get(), "tok\n", 4), 4);
  // Closing the write end means the reader meets end of file after the bytes still buffered in the
  // pipe.
  pipe->write.reset();
  auto token = read("/proc/self/fd/" + std::to_string(pipe->read.get()));
  EXPECT_EQ(token ? *token : token.error().render(), "tok");
}

}  // namespace
}  // namespace radu::agent::http
