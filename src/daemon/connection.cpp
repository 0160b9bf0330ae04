#include "daemon/connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"
#include "rt/time.hpp"
#include "rt/unix.hpp"
#include "task/ops.hpp"

namespace radu::daemon {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Json = nlohmann::json;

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

asio::awaitable<Result<Json>> run_sync(cli::SyncRequest request,
                                       std::shared_ptr<DaemonState> state) {
  auto round = state->sync_round.try_acquire();
  if (!round) co_return cli::error_value("sync_in_progress");
  // The guard lowers the flag when the round returns or this frame is
  // destroyed by a deadline.
  co_return co_await state->run_sync_round(request.direction, std::move(request.plan));
}

asio::awaitable<Result<Json>> refuse(std::string message) { co_return fail(std::move(message)); }

void warn_connection(std::string_view message) {
  log::warn(log::target::runtime, "socket connection failed", {{"error", std::string(message)}});
}

}  // namespace

asio::awaitable<Result<Json>> handle_request(cli::Incoming request,
                                             std::shared_ptr<DaemonState> state) {
  // The task operations see only their part of the state, kept alive by it.
  std::shared_ptr<const task::Context> setup(state, &state->setup);
  auto op = std::visit(
      Overload{
          [&](cli::Rejected& r) { return refuse(std::move(r.message)); },
          [&](cli::ReexecFrame&) { return refuse("re-exec is answered by the accept loop"); },
          [&](cli::SyncRequest& r) { return run_sync(std::move(r), state); },
          [&](cli::Task& t) { return task::run_task(std::move(t), setup); },
      },
      request);
  co_return co_await std::move(op);
}

asio::awaitable<void> serve_connection(stream_protocol::socket socket, ConnectionTicket ticket) {
  const std::shared_ptr<DaemonState>& state = ticket.state;
  const task::Timing& timing = state->timing();
  Json answer;
  auto read =
      co_await rt::with_deadline(rt::read_line(socket, kMaxRequestLine), timing.read_deadline);
  if (!read) {
    answer = cli::error_value("request timed out");
  } else if (!*read) {
    warn_connection(read->error().render());
    co_return;
  } else if ((*read)->end != rt::LineRead::End::Newline) {
    answer = cli::error_value("invalid or oversized request frame");
  } else {
    std::string& line = (*read)->text;
    cli::Incoming request = cli::read_request_line(line);
    line.clear();
    line.shrink_to_fit();
    if (std::holds_alternative<cli::ReexecFrame>(request)) {
      // The loop answers this connection; it no longer counts as in flight.
      ticket.in_flight.release();
      boost::system::error_code ec;
      int fd = socket.release(ec);
      if (ec) {
        warn_connection(rt::error_from(ec).render());
        co_return;
      }
      state->hand_back.push(rt::UniqueFd(fd));
      co_return;
    }
    auto deadline = std::chrono::duration_cast<rt::Duration>(timing.task_deadline);
    if (auto* sync = std::get_if<cli::SyncRequest>(&request))
      deadline = sync_deadline(sync->round_timeout_secs);
    auto outcome = co_await rt::with_deadline(handle_request(std::move(request), state), deadline);
    if (!outcome) answer = cli::error_value("request timed out");
    else if (*outcome) answer = std::move(**outcome);
    else answer = error_answer(outcome->error());
  }

  std::string text = radu::json::dump(answer);
  text += '\n';
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    warn_connection(rt::error_from(ec).render());
    co_return;
  }
  socket.shutdown(stream_protocol::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace radu::daemon
