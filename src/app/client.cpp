#include "app/client.hpp"

#include <stdlib.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "cli/protocol.hpp"
#include "daemon/ship.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/unix.hpp"

namespace radu::app {

namespace asio = boost::asio;

namespace {

// Reads the variable `name` once and removes it from our environment.
Result<std::string> take_variable(const std::string& name, const char* missing) {
  const char* value = std::getenv(name.c_str());
  if (!value || !utf8::valid(value)) return fail(missing);
  std::string text = value;
  ::unsetenv(name.c_str());
  return text;
}

// One exchange: connect, send `frame` (then the newline unless it carries
// one), and read one line within `deadline`.
asio::awaitable<Result<std::string>> exchange(std::string socket_path, std::string frame,
                                              std::chrono::seconds deadline) {
  auto socket = co_await rt::connect_unix(socket_path);
  if (!socket) co_return fail(std::move(socket.error()).context("serve unavailable at " + socket_path));
  if (auto sent = co_await rt::write_all(*socket, frame); !sent) co_return std::unexpected(sent.error());
  if (frame.empty() || frame.back() != '\n') {
    if (auto sent = co_await rt::write_all(*socket, "\n"); !sent) co_return std::unexpected(sent.error());
  }
  auto read_line = [](rt::UnixSocket& s) -> asio::awaitable<Result<std::string>> {
    std::string line;
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(s, asio::dynamic_buffer(line), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::string();  // closed without a line
    if (ec) co_return fail(rt::error_from(ec));
    line.resize(n);
    co_return line;
  };
  auto answer = co_await rt::with_deadline(read_line(*socket), deadline);
  if (!answer) co_return fail("deadline has elapsed");
  co_return std::move(*answer);
}

// Turns the answer line into the printed answer or the command's failure.
Status finish(const std::string& line) {
  auto value = json::parse(line);
  if (!value) return fail(std::move(value.error()).context("invalid daemon response"));
  if (const json::Value* error = value->find("error"))
    return fail(error->is_string() ? error->as_string() : std::string("daemon error"));
  print_json_line(json::to_nlohmann(*value));
  return {};
}

Status run_exchange(const std::string& socket_path, std::string frame, std::chrono::seconds deadline,
                    bool reexec) {
  auto runtime = TRY(rt::Runtime::create());
  std::string line = TRY(runtime.run(exchange(socket_path, std::move(frame), deadline)));
  if (reexec && line.empty()) return fail("serve closed the connection without answering the re-exec");
  return finish(line);
}

}  // namespace

Result<std::string> prepare_start_frame(cli::task::Start start) {
  if (start.command_env)
    start.command = TRY(take_variable(*start.command_env, "command environment variable is missing or not UTF-8"));
  if (start.ship_token_env)
    start.ship_token =
        TRY(take_variable(*start.ship_token_env, "ship token environment variable is missing or not UTF-8"));
  std::string cwd = TRY(files::canonical_cwd(start.cwd));
  TRY(daemon::parse_ship_options(start.ship_url, start.ship_token, start.ship_stream, start.ship_file, cwd,
                                 /*allow_loopback_http=*/false));
  if (!utf8::valid(cwd)) return fail("path contains invalid UTF-8 characters");
  return cli::start_frame(start, cwd);
}

Status run_task_client(const cli::Layout& layout, cli::Task task) {
  std::string frame;
  if (auto* start = std::get_if<cli::task::Start>(&task)) frame = TRY(prepare_start_frame(std::move(*start)));
  else frame = cli::task_frame(task, "");
  return run_exchange(layout.socket, std::move(frame), kTaskAnswerDeadline, false);
}

Status run_reexec_client(const cli::Layout& layout) {
  return run_exchange(layout.socket, std::string(cli::kReexecLine), kReexecAnswerDeadline, true);
}

}  // namespace radu::app
