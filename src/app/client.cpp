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

// What a failed exchange of one kind of command says.
struct ExchangeTexts {
  // Comes before the socket's path when connecting fails.
  const char* unavailable;
  // The deadline passed without a whole answer line.
  Error elapsed;
};

// One exchange: connect, send `frame` and its newline, and read one line
// within `deadline`. A connection the daemon closes before a newline answers
// what came before (empty when nothing did); each command decides what an
// empty answer says.
asio::awaitable<Result<std::string>> exchange(std::string socket_path, std::string frame,
                                              std::chrono::seconds deadline, ExchangeTexts texts) {
  auto socket = co_await rt::connect_unix(socket_path);
  if (!socket) co_return fail(std::move(socket.error()).context(texts.unavailable + socket_path));
  auto answer = co_await wire::exchange(*socket, std::move(frame), deadline);
  if (!answer) co_return fail(std::move(texts.elapsed));
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  wire::LineRead& line = **answer;
  if (line.end == wire::LineRead::End::TooLong) co_return fail(answer_too_long());
  co_return std::move(line.text);
}

// Prints a checked answer as the compact text of its value.
void print_answer(const json::RawValue& answer) {
  std::string text;
  answer.append_dump(text);
  print_text_line(std::move(text));
}

// Turns the answer line into the printed answer or the command's failure.
// An empty answer fails as text that is no JSON ("EOF while parsing a value
// at line 1 column 0").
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

// The exchange of a `task` command or `reexec`.
Result<std::string> run_exchange(const std::string& socket_path, std::string frame,
                                 std::chrono::seconds deadline) {
  auto runtime = TRY(rt::Runtime::create());
  return runtime.run(exchange(socket_path, std::move(frame), deadline,
                              {"serve unavailable at ", Error("deadline has elapsed")}));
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
  return finish(TRY(run_exchange(layout.socket, std::move(frame), kTaskAnswerDeadline)));
}

Status run_reexec_client(const wire::Layout& layout) {
  const std::string line =
      TRY(run_exchange(layout.socket, std::string(wire::kReexecLine), kReexecAnswerDeadline));
  // The new image answers over the same connection; an exec that failed, or
  // a daemon that went away, closes it unanswered.
  if (line.empty()) return fail("serve closed the connection without answering the re-exec");
  return finish(line);
}

Status run_sync_client(const wire::Layout& layout, const cli::command::Sync& command) {
  // Every failure of `sync` ends with status 2.
  auto failure = [](Error error) { return std::unexpected(std::move(error).with_exit_status(2)); };
  auto request = sync::read_plan(command.direction, command.plan);
  if (!request) return failure(std::move(request.error()));
  auto runtime = rt::Runtime::create();
  if (!runtime) return failure(std::move(runtime.error()));
  auto line = runtime->run(exchange(
      layout.socket, wire::sync_frame(*request), sync_answer_deadline(request->round_timeout_secs),
      {"tandor-radu serve is not running at ", sync::no_answer_from_daemon()}));
  if (!line) return failure(std::move(line.error()));
  if (line->empty()) return failure(Error("the daemon closed the connection without an answer"));
  auto answer = json::check_text(*line);
  if (!answer) return failure(std::move(answer.error()).context("invalid daemon response"));
  if (answer->is_null()) return failure(Error("the round produced no result"));
  const auto error = answer->find("error");
  print_answer(*answer);
  if (error && error->is_string()) return std::unexpected(Error::answered(2));
  return {};
}

}  // namespace radu::app
