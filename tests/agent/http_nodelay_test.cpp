// TCP_NODELAY on every accepted connection of the endpoint, seen from the
// server's side of the connection, whichever transport it carries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/endpoint_fixture.hpp"
#include "agent/http/h2.hpp"
#include "support/files.hpp"

namespace radu::agent::http {
namespace {

// Answers and event frames are small: the server's end of every accepted
// connection sends them at once, whichever transport it turns out to carry.
TEST(AcceptedConnections, HaveNoDelayOnTheServersSide) {
  agent::testing::LoopbackEndpoint endpoint({});
  struct Case {
    std::string name;
    std::string opening;  // what the client sends first; the answer comes back
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "GET /nowhere HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n"},
      {"HTTP/2", std::string(kH2Preface) + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = agent::testing::connect_loopback(endpoint.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test_support::send_all(fd, c.opening));
    // Something came back: the connection was accepted and taken up.
    char chunk[4096];
    ASSERT_GT(::recv(fd, chunk, sizeof chunk, 0), 0);
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size), 0);
    const std::vector<int> server =
        agent::testing::own_tcp_sockets(endpoint.port(), ntohs(mine.sin_port));
    ASSERT_EQ(server.size(), 1u);
    EXPECT_TRUE(agent::testing::no_delay(server[0]));
    ::close(fd);
  }
}

}  // namespace
}  // namespace radu::agent::http
