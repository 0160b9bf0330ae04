#include "daemon/connection.hpp"

#include <malloc.h>

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "rt/unix.hpp"

namespace radu::daemon {

namespace asio = boost::asio;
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
  return wire::error_value(text);
}

namespace {

asio::awaitable<Result<Json>> run_pending_sync(wire::PendingSync request,
                                               std::shared_ptr<DaemonState> state) {
  auto round = state->sync_round.try_acquire();
  if (!round) co_return wire::error_value("sync_in_progress");
  // Only an admitted round reads its plan, from the text in the line.
  co_return co_await state->run_sync_round(std::move(request));
}

asio::awaitable<Result<task::Answer>> refuse_answer(std::string message) {
  co_return fail(std::move(message));
}

asio::awaitable<Result<task::Answer>> as_answer(asio::awaitable<Result<Json>> op) {
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return task::Answer(std::in_place_index<0>, std::move(*answer));
}

void warn_connection(std::string_view message) {
  log::warn(log::target::runtime, "socket connection failed", {{"error", std::string(message)}});
}

// glibc keeps what large requests freed (their lines, the pieces of long
// answers, the arenas of the pool threads that read them) for reuse. Once
// the last large request in progress ends, a pool job gives it back to the
// system, as one of the request jobs: it takes a permit of their limit, and
// when none is free it is left out (other requests are still at work; the
// end of a later large request trims).
class LargeRequest {
 public:
  explicit LargeRequest(asio::any_io_executor executor) : executor_(std::move(executor)) {
    active_.fetch_add(1, std::memory_order_relaxed);
  }
  LargeRequest(const LargeRequest&) = delete;
  LargeRequest& operator=(const LargeRequest&) = delete;
  ~LargeRequest() {
    if (active_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    auto permit = task::request_jobs().try_acquire();
    if (!permit) return;
    // The permit goes with the job, as run_request_job's does.
    (void)rt::blocking_pool(executor_).submit([permit = std::move(*permit)] { ::malloc_trim(0); });
  }

 private:
  static inline std::atomic<std::size_t> active_{0};
  asio::any_io_executor executor_;
};

// Reads a long request line into what the daemon acts on, on the pool.
asio::awaitable<wire::Routed> route_on_pool(std::string line) {
  auto job = [line = std::move(line)]() mutable { return wire::route_line(std::move(line)); };
  co_return co_await task::run_request_job(std::move(job));
}

// Writes a streamed answer and its newline. The pieces gather in a buffer
// that goes out whenever it holds kAnswerFlushBytes. `started` is set as the
// first write begins: from then on the line can only be cut, not replaced.
asio::awaitable<Status> write_stream(rt::AcceptedSocket& socket, task::AnswerStream& stream,
                                     bool& started) {
  std::string buffer;
  for (;;) {
    const bool more = co_await stream.next(buffer);
    if (!more) buffer += '\n';
    if (!more || buffer.size() >= kAnswerFlushBytes) {
      started = true;
      auto written = co_await socket.write_all(buffer);
      if (!written) co_return written;
      buffer.clear();
    }
    if (!more) co_return Status{};
  }
}

}  // namespace

asio::awaitable<Result<task::Answer>> run_request(wire::Routed request,
                                                  std::shared_ptr<DaemonState> state) {
  std::shared_ptr<const task::Context> setup(state, &state->setup);
  auto op = std::visit(
      Overload{
          [&](wire::Rejected& r) { return refuse_answer(std::move(r.message)); },
          [&](wire::ReexecFrame&) {
            return refuse_answer("re-exec is answered by the accept loop");
          },
          [&](wire::PendingSync& r) { return as_answer(run_pending_sync(std::move(r), state)); },
          [&](wire::Task& t) { return task::run_task(std::move(t), setup); },
          [&](wire::StatusIds& ids) { return task::run_status(std::move(ids), setup); },
      },
      request);
  co_return co_await std::move(op);
}

asio::awaitable<void> serve_connection(rt::AcceptedSocket socket, ConnectionTicket ticket) {
  const std::shared_ptr<DaemonState>& state = ticket.state;
  const task::Timing& timing = state->timing();
  const auto executor = co_await asio::this_coro::executor;
  const auto timed_out = [] { return wire::error_value("request timed out"); };
  Json answer;
  std::unique_ptr<task::AnswerStream> stream;
  std::optional<LargeRequest> large;
  auto deadline = std::chrono::duration_cast<rt::Duration>(timing.task_deadline);
  auto routed_at = std::chrono::steady_clock::now();

  auto read = co_await socket.read_line(kMaxRequestLine, timing.read_deadline);
  if (!read) {
    answer = timed_out();
  } else if (!*read) {
    warn_connection(read->error().render());
    co_return;
  } else if ((*read)->end != rt::LineRead::End::Newline) {
    answer = wire::error_value("invalid or oversized request frame");
  } else {
    std::string line = std::move((*read)->text);
    std::optional<wire::Routed> routed;
    if (line.size() <= wire::kInlineFrameBytes) {
      routed = wire::route_line(std::move(line));
    } else {
      large.emplace(executor);
      // A line read on the pool may wait for its turn; that wait is bounded
      // like a request's run.
      routed = co_await rt::with_deadline(route_on_pool(std::move(line)), deadline);
    }
    if (!routed) {
      answer = timed_out();
    } else if (std::holds_alternative<wire::ReexecFrame>(*routed)) {
      // The loop answers this connection; it no longer counts as in flight.
      ticket.in_flight.release();
      auto fd = socket.release();
      if (!fd) {
        warn_connection(fd.error().render());
        co_return;
      }
      state->hand_back.push(std::move(*fd));
      co_return;
    } else {
      if (auto* sync = std::get_if<wire::PendingSync>(&*routed)) {
        deadline = sync_deadline(sync->round_timeout_secs);
        // A round moves chunks through memory: it is given back at its end.
        if (!large) large.emplace(executor);
      }
      routed_at = std::chrono::steady_clock::now();
      auto outcome = co_await rt::with_deadline(run_request(std::move(*routed), state), deadline);
      if (!outcome) answer = timed_out();
      else if (!*outcome) answer = error_answer(outcome->error());
      else if (auto* value = std::get_if<0>(&**outcome)) answer = std::move(*value);
      else stream = std::move(std::get<1>(**outcome));
    }
  }

  if (stream) {
    if (!large) large.emplace(executor);
    // The answer goes out as it is produced, within what is left of the
    // request's deadline.
    const auto left = deadline - (std::chrono::steady_clock::now() - routed_at);
    bool started = false;
    auto written = co_await rt::with_deadline(write_stream(socket, *stream, started),
                                              std::max(left, rt::Duration::zero()));
    stream.reset();
    if (written && !*written) {
      warn_connection(written->error().render());
      co_return;
    }
    if (!written && started) {
      // Part of the line is out: the client sees it cut.
      warn_connection("request timed out");
      co_return;
    }
    if (written) {
      socket.shutdown_and_close();
      co_return;
    }
    answer = timed_out();
  }

  std::string text = radu::json::dump(answer);
  text += '\n';
  if (auto sent = co_await socket.write_all(text); !sent) {
    warn_connection(sent.error().render());
    co_return;
  }
  socket.shutdown_and_close();
}

}  // namespace radu::daemon
