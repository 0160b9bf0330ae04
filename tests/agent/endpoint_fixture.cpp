#include "agent/endpoint_fixture.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/session/events.hpp"
#include "agent/http/server.hpp"
#include "agent/http/stream.hpp"
#include "agent/session_fixture.hpp"
#include "base/json_write.hpp"
#include "rt/detached.hpp"
#include "support/chunked.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"

namespace radu::agent::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tcp = asio::ip::tcp;

// Fills the read-only state that every connection shares. The bearer token is the fixed kToken, so
// test requests authenticate with it.
std::shared_ptr<const http::EndpointState> endpoint_state(std::shared_ptr<SessionManager> manager,
                                                          http::EndpointTiming timing) {
  auto state = std::make_shared<http::EndpointState>();
  state->token = std::make_shared<const std::string>(kToken);
  state->manager = std::move(manager);
  state->timing = timing;
  return state;
}

// Port 0 lets the OS pick a free port; callers read the chosen one back from local_endpoint.
Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor) {
  return http::bind_listener(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// The || operator races the server loop against the stop signal. Whichever finishes first cancels
// the other, so raising stop ends serving.
asio::awaitable<void> serve_until(tcp::acceptor acceptor,
                                  std::shared_ptr<const http::EndpointState> state,
                                  std::shared_ptr<rt::StopSignal> stop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (http::serve_connections(acceptor, std::move(state)) || stop->wait());
}

// Serving for as long as the runtime lives, with no race to leave pending
// when the runtime goes.
asio::awaitable<void> serve_for_ever(tcp::acceptor acceptor,
                                     std::shared_ptr<const http::EndpointState> state) {
  co_await http::serve_connections(acceptor, std::move(state));
}

}  // namespace

// The port is read before the acceptor moves into the serving coroutine, which then owns it. The
// function returns right after starting the server, without waiting for any connection.
asio::awaitable<Result<std::uint16_t>> serve_on_loopback(std::shared_ptr<SessionManager> manager,
                                                         std::shared_ptr<rt::StopSignal> stop,
                                                         http::EndpointTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = bind_loopback(executor);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  const std::uint16_t port = acceptor->local_endpoint().port();
  auto state = endpoint_state(std::move(manager), timing);
  // With no stop signal the for-ever variant is chosen, so no wait on a null signal is ever made.
  auto serving = stop ? serve_until(std::move(*acceptor), std::move(state), std::move(stop))
                      : serve_for_ever(std::move(*acceptor), std::move(state));
  rt::start_detached(executor, std::move(serving), "the test endpoint");
  co_return port;
}

// Binding happens on the constructing thread, so a failure throws here and port() is valid as soon
// as construction returns. Only the serving loop moves to the new thread. stop_ is declared before
// thread_, so it already exists when the lambda reads it.
LoopbackEndpoint::LoopbackEndpoint(http::EndpointTiming timing,
                                   std::shared_ptr<SessionManager> manager)
    : runtime_(test_support::make_runtime()),
      manager_(manager ? std::move(manager) : SessionManager::create(AgentConfig{})) {
  auto acceptor = bind_loopback(runtime_.executor());
  if (!acceptor) throw std::runtime_error(acceptor.error().render());
  port_ = acceptor->local_endpoint().port();
  thread_ = std::thread(
      [this, state = endpoint_state(manager_, timing), acceptor = std::move(*acceptor)]() mutable {
        runtime_.run(serve_until(std::move(acceptor), std::move(state), stop_));
      });
}

// Waits until no stream of an added session still listens on its newest cursor, so server-side
// streams finish before the runtime stops. Only then is stop raised to end serve_until, and the
// thread joined before the members it uses are destroyed.
LoopbackEndpoint::~LoopbackEndpoint() {
  test_support::eventually([&] {
    for (const auto& session : sessions_)
      if (session->newest_cursor.receiver_count() != 0) return false;
    return true;
  });
  stop_->raise();
  thread_.join();
}

// Inserts the session into the manager and keeps it in sessions_, so the destructor can wait for
// its readers. Each appended event carries its index, from 0, in its n member.
std::shared_ptr<Session> LoopbackEndpoint::add_session(const std::string& id, int events,
                                                       std::uint64_t retained) {
  auto session = test_session(SessionFields().id(id).retained(retained));
  manager_->insert_session(session);
  sessions_.push_back(session);
  for (int i = 0; i < events; ++i) append(*session, json{{"type", "agent.message"}, {"n", i}});
  return session;
}

void LoopbackEndpoint::append(Session& session, json event, bool end) {
  append_to(session, {std::move(event)}, end);
}

// Replays from the start and joins one event_frame per event, giving the exact bytes a stream
// opened with no cursor should carry.
std::string LoopbackEndpoint::frames_of(Session& session) {
  std::string out;
  auto page = replay_after(session, std::nullopt);
  if (!page) return "replay failed";
  for (const auto& [cursor, event] : *page) out += http::event_frame(cursor, event);
  return out;
}

// Builds the events page shape: data holds every retained event in order, and next_page is null.
// It is dumped with the project's writer, so the result can be compared byte for byte.
std::string LoopbackEndpoint::page_of(Session& session) {
  json data = json::array();
  for (json& event : events_of(session)) data.push_back(std::move(event));
  json page = json::object();
  page["data"] = std::move(data);
  page["next_page"] = nullptr;
  return radu::json::dump(page);
}

// Every failure closes the descriptor before returning -1, so a caller owns a descriptor only on
// success.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Entries that do not start with a digit (. and ..) and the listing's own descriptor are skipped.
// Any descriptor that is not a connected IPv4 socket fails getsockname, getpeername or the family
// check and is passed over.
std::vector<int> own_tcp_sockets(std::uint16_t local, std::uint16_t peer) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  const int listing = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == listing) continue;
    sockaddr_in mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 ||
        mine.sin_family != AF_INET || theirs.sin_family != AF_INET)
      continue;
    // A local of 0 matches any local port, so only the peer's port narrows the result.
    if ((local == 0 || ntohs(mine.sin_port) == local) && ntohs(theirs.sin_port) == peer)
      found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

bool no_delay(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  // on starts at 0, so a failed getsockopt and an unset option both read as false.
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

HttpAnswer http_exchange(std::uint16_t port, const std::string& request) {
  HttpAnswer answer;
  const int fd = connect_loopback(port);
  if (fd < 0) return answer;
  std::string received;
  // An answer may come before the whole request went out (a refusal of its
  // head): it is read all the same.
  test_support::send_all(fd, request);
  // Each poll waits at most kSoon. The loop ends on the first quiet interval, on the peer closing
  // (recv returns 0) or on an error, so a server that keeps the connection open costs one kSoon
  // after its last bytes.
  const int bound = static_cast<int>(std::chrono::milliseconds(test_support::kSoon).count());
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, bound) <= 0) break;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The status is the three digits right after the 9-byte "HTTP/1.1 " prefix. An answer without
  // that prefix, or without a complete head, leaves status 0.
  const std::size_t head_end = received.find("\r\n\r\n");
  if (!received.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return answer;
  answer.status = std::stoi(received.substr(9, 3));
  std::string head = received.substr(0, head_end);
  // The head is lowercased so the chunked check matches any capitalization of the header.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string payload = received.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos)
    payload = test_support::decode_chunked(payload);
  // Parsing with exceptions off yields a discarded value instead of throwing when the payload is
  // not JSON, an empty body included.
  answer.body = json::parse(payload, nullptr, false);
  return answer;
}

}  // namespace radu::agent::testing
