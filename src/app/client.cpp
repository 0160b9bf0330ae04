#include "app/client.hpp"

#include <stdlib.h>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "wire/protocol.hpp"
#include "daemon/connection.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/unix.hpp"
#include "wire/framing.hpp"
#include "sync/plan_reader.hpp"
#include "task/ship.hpp"

namespace radu::app {

namespace asio = boost::asio;

namespace {

// What every client command says when the daemon closes the connection
// before a whole answer line.
constexpr const char* kClosedWithoutAnswer = "the daemon closed the connection without an answer";

Error answer_too_long() {
  return Error("the answer line is longer than " + std::to_string(wire::kMaxAnswerLine) + " bytes")
      .context("invalid daemon response");
}

// Reads the variable `name` once and removes it from our environment.
Result<std::string> take_variable(const std::string& name, const char* missing) {
  const char* value = std::getenv(name.c_str());
  if (!value || !utf8::valid(value)) return fail(missing);
  std::string text = value;
  ::unsetenv(name.c_str());
  return text;
}

// One exchange: connect, send `frame` and its newline, and read one line
// within `deadline`. A connection closed before a whole line fails with
// kClosedWithoutAnswer, or for a re-exec with its own text (the exec of a new
// image is what closes it).
asio::awaitable<Result<std::string>> exchange(std::string socket_path, std::string frame,
                                              std::chrono::seconds deadline, bool reexec) {
  auto socket = co_await rt::connect_unix(socket_path);
  if (!socket)
    co_return fail(std::move(socket.error()).context("serve unavailable at " + socket_path));
  auto answer = co_await wire::exchange(*socket, std::move(frame), deadline);
  if (!answer) co_return fail("deadline has elapsed");
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  switch ((*answer)->end) {
    case wire::LineRead::End::Newline: break;
    case wire::LineRead::End::Eof:
      // Part of a line is no answer either.
      co_return fail(reexec ? "serve closed the connection without answering the re-exec"
                            : kClosedWithoutAnswer);
    case wire::LineRead::End::TooLong: co_return fail(answer_too_long());
  }
  co_return std::move((*answer)->text);
}

// Prints a checked answer as the compact text of its value.
void print_answer(const json::RawValue& answer) {
  std::string text;
  answer.append_dump(text);
  print_text_line(std::move(text));
}

// Turns the answer line into the printed answer or the command's failure.
Status finish(const std::string& line) {
  auto value = json::check_text(line);
  if (!value) return fail(std::move(value.error()).context("invalid daemon response"));
  if (auto error = value->find("error")) {
    std::string message = "daemon error";
    if (error->is_string()) error->string(message);
    return fail(std::move(message));
  }
  print_answer(*value);
  return {};
}

Status run_exchange(const std::string& socket_path, std::string frame,
                    std::chrono::seconds deadline, bool reexec) {
  auto runtime = TRY(rt::Runtime::create());
  std::string line = TRY(runtime.run(exchange(socket_path, std::move(frame), deadline, reexec)));
  return finish(line);
}

// The sync exchange: connect, send the frame and its newline, and read one
// answer line within `deadline`. A connection that ends after some bytes
// without a newline answers those bytes.
asio::awaitable<Result<std::string>> sync_exchange(std::string socket_path, std::string frame,
                                                   std::chrono::seconds deadline) {
  auto socket = co_await rt::connect_unix(socket_path);
  if (!socket)
    co_return fail(
        std::move(socket.error()).context("tandor-radu serve is not running at " + socket_path));
  auto answer = co_await wire::exchange(*socket, std::move(frame), deadline);
  if (!answer) co_return fail(sync::no_answer_from_daemon());
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  wire::LineRead& line = **answer;
  switch (line.end) {
    case wire::LineRead::End::Newline: break;
    case wire::LineRead::End::Eof:
      if (line.text.empty()) co_return fail(kClosedWithoutAnswer);
      break;
    case wire::LineRead::End::TooLong: co_return fail(answer_too_long());
  }
  co_return std::move(line.text);
}

}  // namespace

std::chrono::seconds sync_answer_deadline(std::optional<std::uint64_t> round_timeout_secs) {
  return daemon::sync_deadline(round_timeout_secs) + std::chrono::seconds(60);
}

Result<std::string> prepare_start_frame(wire::task::Start start) {
  if (start.command_env)
    start.command = TRY(
        take_variable(*start.command_env, "command environment variable is missing or not UTF-8"));
  if (start.ship_token_env)
    start.ship_token = TRY(take_variable(
        *start.ship_token_env, "ship token environment variable is missing or not UTF-8"));
  std::string cwd = TRY(files::canonical_cwd(start.cwd));
  TRY(task::parse_ship_options(start.ship_url, start.ship_token, start.ship_stream, start.ship_file,
                               cwd, task::loopback_http_allowed()));
  if (!utf8::valid(cwd)) return fail("path contains invalid UTF-8 characters");
  return wire::start_frame(start, cwd);
}

Status run_task_client(const wire::Layout& layout, wire::Task task) {
  std::string frame;
  if (auto* start = std::get_if<wire::task::Start>(&task))
    frame = TRY(prepare_start_frame(std::move(*start)));
  else frame = wire::task_frame(task, "");
  return run_exchange(layout.socket, std::move(frame), kTaskAnswerDeadline, false);
}

Status run_reexec_client(const wire::Layout& layout) {
  return run_exchange(layout.socket, std::string(wire::kReexecLine), kReexecAnswerDeadline, true);
}

Status run_sync_client(const wire::Layout& layout, const cli::command::Sync& command) {
  // Every failure of `sync` ends with status 2.
  auto failure = [](Error error) { return std::unexpected(std::move(error).with_exit_status(2)); };
  auto request = sync::read_plan(command.direction, command.plan);
  if (!request) return failure(std::move(request.error()));
  auto runtime = rt::Runtime::create();
  if (!runtime) return failure(std::move(runtime.error()));
  auto line = runtime->run(sync_exchange(layout.socket, wire::sync_frame(*request),
                                         sync_answer_deadline(request->round_timeout_secs)));
  if (!line) return failure(std::move(line.error()));
  auto answer = json::check_text(*line);
  if (!answer) return failure(std::move(answer.error()).context("invalid daemon response"));
  if (answer->is_null()) return failure(Error("the round produced no result"));
  const auto error = answer->find("error");
  print_answer(*answer);
  if (error && error->is_string()) return std::unexpected(Error::answered(2));
  return {};
}

}  // namespace radu::app
