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
#include "rt/detached.hpp"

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
asio::awaitable<Status> write_stream(wire::AcceptedSocket& socket, task::AnswerStream& stream,
                                     bool& started) {
  std::string buffer;
  for (;;) {
    const bool more = co_await stream.next(buffer);
    if (!more) wire::end_line(buffer);
    if (!more || buffer.size() >= kAnswerFlushBytes) {
      started = true;
      auto written = co_await socket.write_all(buffer);
      if (!written) co_return written;
      buffer.clear();
    }
    if (!more) co_return Status{};
  }
}

std::string answer_text(const Json& answer) {
  std::string text = radu::json::dump(answer);
  wire::end_line(text);
  return text;
}

// Writes the answer line and closes, holding the ticket until then. No
// shutdown comes first: the daemon reads nothing more, and the client reads
// the whole line before its end of file (unread bytes of a client that sent
// more than its line only turn that end into a reset, after the answer).
asio::awaitable<void> write_answer(wire::AcceptedSocket socket,
                                   [[maybe_unused]] ConnectionTicket ticket, std::string text) {
  if (auto sent = co_await socket.write_all(text); !sent) {
    warn_connection(sent.error().render());
    co_return;
  }
  socket.close();
}

// The answer line of a request answered where its line was read: a refused
// request, or a status of at most task::kInlineStatusIds tasks (a few small
// reads, written straight into the text). nullopt for any other.
std::optional<std::string> answer_at_once(const wire::Routed& routed, const DaemonState& state) {
  if (const auto* refused = std::get_if<wire::Rejected>(&routed))
    return answer_text(error_answer(Error(refused->message)));
  const auto* ids = std::get_if<wire::StatusIds>(&routed);
  if (!ids || ids->size() > task::kInlineStatusIds) return std::nullopt;
  auto text = task::status_text(state.setup.tasks_dir, *ids);
  if (!text) return answer_text(error_answer(text.error()));
  wire::end_line(*text);
  return std::move(*text);
}

// Sends the answer line without waiting when the socket takes it whole (an
// answer of a few tasks always fits its buffer); a task writes the rest.
void send_at_once(const asio::any_io_executor& executor, wire::AcceptedSocket socket,
                  ConnectionTicket ticket, std::string text) {
  auto sent = socket.send_now(text);
  if (!sent) {
    warn_connection(sent.error().render());
    return;
  }
  if (*sent == text.size()) {
    socket.close();
    return;
  }
  text.erase(0, *sent);
  rt::start_detached(executor, write_answer(std::move(socket), std::move(ticket), std::move(text)),
                     "socket connection failed");
}

// Defined below: runs a routed request and writes its answer.
asio::awaitable<void> serve_routed(wire::AcceptedSocket socket, ConnectionTicket ticket,
                                   wire::Routed routed, std::unique_ptr<LargeRequest> large);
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

namespace {

Json timed_out() { return wire::error_value("request timed out"); }

// Serves a request whose line was read (or whose reading ended otherwise).
asio::awaitable<void> serve_read(wire::AcceptedSocket socket, ConnectionTicket ticket,
                                 std::optional<Result<wire::LineRead>> read) {
  if (!read)
    co_return co_await write_answer(std::move(socket), std::move(ticket), answer_text(timed_out()));
  if (!*read) {
    warn_connection(read->error().render());
    co_return;
  }
  if ((*read)->end != wire::LineRead::End::Newline) {
    co_return co_await write_answer(
        std::move(socket), std::move(ticket),
        answer_text(wire::error_value("invalid or oversized request frame")));
  }
  std::string line = std::move((*read)->text);
  if (line.size() <= wire::kInlineFrameBytes) {
    co_return co_await serve_routed(std::move(socket), std::move(ticket),
                                    wire::route_line(std::move(line)), nullptr);
  }
  const auto executor = co_await asio::this_coro::executor;
  auto large = std::make_unique<LargeRequest>(executor);
  // A line read on the pool may wait for its turn; that wait is bounded
  // like a request's run.
  const auto deadline = ticket.state->timing().task_deadline;
  auto routed = co_await rt::with_deadline(route_on_pool(std::move(line)), deadline);
  if (!routed)
    co_return co_await write_answer(std::move(socket), std::move(ticket), answer_text(timed_out()));
  co_await serve_routed(std::move(socket), std::move(ticket), std::move(*routed), std::move(large));
}

asio::awaitable<void> serve_routed(wire::AcceptedSocket socket, ConnectionTicket ticket,
                                   wire::Routed routed, std::unique_ptr<LargeRequest> large) {
  const std::shared_ptr<DaemonState> state = ticket.state;
  if (auto text = answer_at_once(routed, *state))
    co_return co_await write_answer(std::move(socket), std::move(ticket), std::move(*text));
  if (std::holds_alternative<wire::ReexecFrame>(routed)) {
    // The loop answers this connection; it no longer counts as in flight.
    ticket.in_flight.release();
    auto fd = socket.release();
    if (!fd) {
      warn_connection(fd.error().render());
      co_return;
    }
    state->hand_back.push(std::move(*fd));
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto deadline = std::chrono::duration_cast<rt::Duration>(state->timing().task_deadline);
  if (auto* sync = std::get_if<wire::PendingSync>(&routed)) {
    deadline = sync_deadline(sync->round_timeout_secs);
    // A round moves chunks through memory: it is given back at its end.
    if (!large) large = std::make_unique<LargeRequest>(executor);
  }
  const auto routed_at = std::chrono::steady_clock::now();
  auto outcome = co_await rt::with_deadline(run_request(std::move(routed), state), deadline);
  Json answer;
  std::unique_ptr<task::AnswerStream> stream;
  if (!outcome) answer = timed_out();
  else if (!*outcome) answer = error_answer(outcome->error());
  else if (auto* value = std::get_if<0>(&**outcome)) answer = std::move(*value);
  else stream = std::move(std::get<1>(**outcome));

  if (stream) {
    if (!large) large = std::make_unique<LargeRequest>(executor);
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
      socket.close();
      co_return;
    }
    answer = timed_out();
  }
  co_await write_answer(std::move(socket), std::move(ticket), answer_text(answer));
}

}  // namespace

asio::awaitable<void> serve_connection(wire::AcceptedSocket socket, ConnectionTicket ticket) {
  auto read =
      co_await socket.read_line(wire::kMaxRequestLine, ticket.state->timing().read_deadline);
  co_await serve_read(std::move(socket), std::move(ticket), std::move(read));
}

void serve_accepted(const asio::any_io_executor& executor, UniqueFd fd, ConnectionTicket ticket) {
  wire::AcceptedSocket socket(executor, std::move(fd));
  // Only a line short enough to be checked here is read here.
  auto read = socket.read_line_now(wire::kMaxRequestLine, wire::kInlineFrameBytes);
  if (!read) {
    rt::start_detached(executor, serve_connection(std::move(socket), std::move(ticket)),
                       "socket connection failed");
    return;
  }
  if (*read && (*read)->end == wire::LineRead::End::Newline &&
      (*read)->text.size() <= wire::kInlineFrameBytes) {
    wire::Routed routed = wire::route_line(std::move((*read)->text));
    if (auto text = answer_at_once(routed, *ticket.state)) {
      send_at_once(executor, std::move(socket), std::move(ticket), std::move(*text));
      return;
    }
    rt::start_detached(
        executor, serve_routed(std::move(socket), std::move(ticket), std::move(routed), nullptr),
        "socket connection failed");
    return;
  }
  rt::start_detached(executor, serve_read(std::move(socket), std::move(ticket), std::move(*read)),
                     "socket connection failed");
}

}  // namespace radu::daemon
