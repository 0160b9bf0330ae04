#include "daemon/connection.hpp"

#include <fcntl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "daemon/task_files.hpp"
#include "daemon/task_ops.hpp"
#include "daemon/task_start.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"

namespace radu::daemon {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Json = nlohmann::json;

asio::awaitable<Json> sync_unavailable(cli::Direction, Json) {
  co_return cli::error_value("sync is not available in this daemon");
}

std::chrono::seconds sync_deadline(std::optional<std::uint64_t> secs) {
  if (!secs) return std::chrono::seconds(600);
  if (*secs == 0) return std::chrono::seconds(1);
  return std::chrono::seconds(std::min<std::uint64_t>(*secs, 3600));
}

Json error_answer(const Error& error) {
  std::string text = error.render();
  // Texts from the file system may hold invalid UTF-8; count characters of
  // the text as it will be written.
  if (!utf8::valid(text)) text = utf8::lossy(text);
  if (utf8::count_chars(text) > kMaxErrorChars) {
    text = std::string(utf8::first_chars(text, kMaxErrorChars));
    text += "\xE2\x80\xA6";
  }
  return cli::error_value(text);
}

namespace {

// Waits for <id>.exit after a stop record was written.
asio::awaitable<Result<Json>> wait_for_exit(std::string tasks_dir, std::string id, std::uint64_t grace_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms) + kSignalExtraWait;
  const std::string exit_path = task_file_path(tasks_dir, id, "exit");
  for (;;) {
    if (files::exists(exit_path)) co_return task_status(tasks_dir, id);
    if (std::chrono::steady_clock::now() >= until) co_return fail("termination pending; no exit fact yet");
    co_await rt::sleep(kSignalPollInterval);
  }
}

asio::awaitable<Result<Json>> run_task(cli::Task task, std::shared_ptr<DaemonState> state) {
  const std::string dir = state->tasks_dir;
  if (auto* start = std::get_if<cli::task::Start>(&task)) co_return co_await start_task(std::move(*start), state);
  if (auto* status = std::get_if<cli::task::Status>(&task)) {
    // A few tasks' records are a handful of small reads: cheaper here than a
    // trip through the blocking pool. Long lists go to the pool.
    if (status->id.size() <= kInlineStatusIds) co_return status_op(dir, status->id);
    auto job = [dir, ids = std::move(status->id)] { return status_op(dir, ids); };
    co_return co_await rt::spawn_blocking(std::move(job));
  }
  if (std::holds_alternative<cli::task::List>(task)) {
    auto job = [dir] { return list_op(dir); };
    co_return co_await rt::spawn_blocking(std::move(job));
  }
  if (auto* log = std::get_if<cli::task::Log>(&task)) {
    auto job = [dir, req = *log] { return log_op(dir, req.id, req.offset, req.max_bytes); };
    co_return co_await rt::spawn_blocking(std::move(job));
  }
  auto sig = std::get<cli::task::Signal>(task);
  auto job = [dir, sig] { return signal_begin(dir, sig.id, sig.grace_ms); };
  auto begun = co_await rt::spawn_blocking(std::move(job));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  if (*begun) co_return std::move(**begun);
  co_return co_await wait_for_exit(dir, sig.id, sig.grace_ms);
}

asio::awaitable<Json> run_sync(cli::SyncRequest request, std::shared_ptr<DaemonState> state) {
  auto round = state->sync_round.try_acquire();
  if (!round) co_return cli::error_value("sync_in_progress");
  // The guard lowers the flag when the round returns or this frame is
  // destroyed by a deadline.
  co_return co_await state->run_sync_round(request.direction, std::move(request.plan));
}

enum class ReadOutcome { Line, Invalid, Failed };

// Reads up to and including the first newline through one 8 KiB buffer,
// never taking more than kMaxRequestLine + 1 bytes from the connection.
asio::awaitable<std::pair<ReadOutcome, std::string>> read_request_line(stream_protocol::socket& socket) {
  std::string line;
  char buffer[kReadBufferBytes];
  for (;;) {
    std::size_t room = std::min(sizeof buffer, kMaxRequestLine + 1 - line.size());
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer, room),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::pair{ReadOutcome::Invalid, std::string()};
    if (ec) co_return std::pair{ReadOutcome::Failed, ec.message()};
    std::string_view got(buffer, n);
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      if (line.size() > kMaxRequestLine) co_return std::pair{ReadOutcome::Invalid, std::string()};
      co_return std::pair{ReadOutcome::Line, std::move(line)};
    }
    line.append(got);
    if (line.size() > kMaxRequestLine) co_return std::pair{ReadOutcome::Invalid, std::string()};
  }
}

void warn_connection(std::string_view message) {
  log::warn(log::target::runtime, "socket connection failed", {{"error", std::string(message)}});
}

}  // namespace

asio::awaitable<Result<Json>> handle_request(cli::Incoming request, std::shared_ptr<DaemonState> state) {
  if (auto* rejected = std::get_if<cli::Rejected>(&request)) co_return fail(std::move(rejected->message));
  if (std::holds_alternative<cli::ReexecFrame>(request)) co_return fail("re-exec is answered by the accept loop");
  if (auto* sync = std::get_if<cli::SyncRequest>(&request)) co_return co_await run_sync(std::move(*sync), state);
  co_return co_await run_task(std::get<cli::Task>(std::move(request)), state);
}

asio::awaitable<void> serve_connection(stream_protocol::socket socket, ConnectionTicket ticket) {
  const std::shared_ptr<DaemonState>& state = ticket.state;
  Json answer;
  auto read = co_await rt::with_deadline(read_request_line(socket), kReadDeadline);
  if (!read) {
    answer = cli::error_value("request timed out");
  } else if (read->first == ReadOutcome::Failed) {
    warn_connection(read->second);
    co_return;
  } else if (read->first == ReadOutcome::Invalid) {
    answer = cli::error_value("invalid or oversized request frame");
  } else {
    cli::Incoming request = cli::read_request_line(read->second);
    read->second.clear();
    read->second.shrink_to_fit();
    if (std::holds_alternative<cli::ReexecFrame>(request)) {
      // The loop answers this connection; it no longer counts as in flight.
      ticket.in_flight.release();
      boost::system::error_code ec;
      int fd = socket.release(ec);
      if (ec) {
        warn_connection(ec.message());
        co_return;
      }
      state->hand_back.push(fd);
      co_return;
    }
    auto deadline = kTaskDeadline;
    if (auto* sync = std::get_if<cli::SyncRequest>(&request)) deadline = sync_deadline(sync->round_timeout_secs);
    auto outcome = co_await rt::with_deadline(handle_request(std::move(request), state), deadline);
    if (!outcome) answer = cli::error_value("request timed out");
    else if (*outcome) answer = std::move(**outcome);
    else answer = error_answer(outcome->error());
  }

  std::string text = radu::json::dump(answer);
  text += '\n';
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    warn_connection(ec.message());
    co_return;
  }
  socket.shutdown(stream_protocol::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace radu::daemon
