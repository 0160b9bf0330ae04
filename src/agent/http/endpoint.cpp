#include "agent/http/endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "agent/http/server.hpp"
#include "agent/ledger.hpp"
#include "agent/session/manager.hpp"
#include "agent/restore.hpp"
#include "agent/timing.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/gcc_warnings.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"

namespace radu::agent::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A token delivered through a pipe or a device is read up to this size; a
// larger one is refused rather than read for ever (from /dev/zero, say).
constexpr std::size_t kPipedTokenLimit = 1u << 20;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = text::parse_decimal(text, {.max = 65535});
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The bytes of the token file. A regular file is read to its end; anything
// else is opened without waiting for a writer and read within `wait`, each
// read preceded by a wait for readiness (a FIFO with no writer yet reads as
// empty and finished, so reading first would take that for the content).
Result<std::string> read_token_bytes(const std::string& path, rt::Duration wait) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (S_ISREG(st.st_mode)) return files::read_to_end(fd.get());
  return files::read_ready_within(fd.get(), std::chrono::ceil<std::chrono::milliseconds>(wait),
                                  kPipedTokenLimit, "more than 1 MiB");
}

}  // namespace

Result<tcp::endpoint> parse_listen(std::string_view listen) {
  auto refuse = [&] { return fail("--listen must be an ip:port, got " + std::string(listen)); };
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (listen.starts_with('[')) {
    const std::size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
      return refuse();
    host = std::string(listen.substr(1, close - 1));
    port_text = listen.substr(close + 2);
    v6 = true;
  } else {
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return refuse();
    host = std::string(listen.substr(0, colon));
    port_text = listen.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port || host.find('\0') != std::string::npos) return refuse();
  tcp::endpoint address;
  bool loopback = false;
  if (v6) {
    in6_addr raw{};
    if (::inet_pton(AF_INET6, host.c_str(), &raw) != 1) return refuse();
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(raw.s6_addr), std::end(raw.s6_addr), bytes.begin());
    const asio::ip::address_v6 ip(bytes);
    loopback = ip == asio::ip::address_v6::loopback();
    address = tcp::endpoint(ip, *port);
  } else {
    in_addr raw{};
    if (::inet_pton(AF_INET, host.c_str(), &raw) != 1) return refuse();
    const asio::ip::address_v4 ip(ntohl(raw.s_addr));
    loopback = ip.to_bytes()[0] == 127;
    address = tcp::endpoint(ip, *port);
  }
  if (!loopback) return fail("--listen must be a loopback address, got " + format_address(address));
  return address;
}

RADU_FALSE_RESTRICT_WARNING_OFF
std::string format_address(const tcp::endpoint& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const std::string port = std::to_string(address.port());
  if (address.address().is_v4()) {
    const auto bytes = address.address().to_v4().to_bytes();
    ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    return std::string(text) + ":" + port;
  }
  const auto bytes = address.address().to_v6().to_bytes();
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + port;
}
RADU_FALSE_RESTRICT_WARNING_ON

asio::awaitable<Result<std::string>> read_token_file(std::string path, rt::Duration wait) {
  auto job = [path, wait] { return read_token_bytes(path, wait); };
  Result<std::string> bytes = co_await rt::run_blocking(std::move(job));
  const std::string unreadable = "--token-file " + utf8::lossy(path) + " is not readable";
  if (!bytes) co_return fail(std::move(bytes.error()).context(unreadable));
  if (!utf8::valid(*bytes))
    co_return fail(Error("stream did not contain valid UTF-8").context(unreadable));
  std::string token(utf8::trim_white_space(*bytes));
  if (token.empty()) co_return fail("--token-file is empty");
  co_return token;
}

EndpointTiming process_endpoint_timing() {
  EndpointTiming timing;
#ifdef RADU_TEST_HOOKS
  if (const char* value = std::getenv("TANDOR_RADU_TEST_ENDPOINT_TIMING_MS"))
    replace_millis(value, {&timing.header_timeout, &timing.body_timeout, &timing.send_timeout,
                           &timing.keep_alive, &timing.token_wait, &timing.accept_pause});
#endif
  return timing;
}

asio::awaitable<Status> serve_agent_endpoint(ServeOptions options,
                                             std::optional<std::string> state_dir,
                                             AgentTiming agent_timing, EndpointTiming timing) {
  auto address = parse_listen(options.listen);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto token = co_await read_token_file(options.token_file, timing.token_wait);
  if (!token) co_return std::unexpected(std::move(token.error()));

  std::vector<DirEntry> dirs;
  for (const std::string& dir : options.dirs) dirs.push_back(DirEntry{dir, std::nullopt});
  // The checks look at the file system: they run on the blocking pool.
  auto check = [dirs = std::move(dirs), adapter = options.adapter,
                adapter_runtime = options.adapter_runtime] {
    return build_agent_config(dirs, adapter, adapter_runtime);
  };
  Result<AgentConfig> config = co_await rt::run_blocking(std::move(check));
  if (!config) co_return std::unexpected(std::move(config.error()));
  config->ledger_root = std::move(state_dir);
  config->allow_bypass = options.allow_bypass;
  // Sessions are written to the ledger as their events change, and a
  // request naming an id the map does not hold restores it from there.
  AgentCollaborators collaborators;
  collaborators.ledger_writer = &write_ledger;
  // When the endpoint goes away (the process is stopping), entries still
  // queued for the ledger's writing thread are written first, with the
  // reservations it no longer needs given back.
  struct LedgerFlush {
    ~LedgerFlush() { close_ledger(); }
  } ledger_flush;
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<SessionManager> manager =
      SessionManager::create(std::move(*config), ledger_restore_hook(executor),
                             std::move(agent_timing), std::move(collaborators));

  auto acceptor = bind_listener(executor, *address);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) co_return fail_os(ec.value());
  print_json_line(nlohmann::json{{"listening", format_address(bound)}});

  auto state = std::make_shared<EndpointState>();
  state->token = std::make_shared<const std::string>(std::move(*token));
  state->manager = std::move(manager);
  state->timing = timing;
  co_await serve_connections(*acceptor, std::move(state));
  co_return Status{};
}

}  // namespace radu::agent::http
