// The blocking pool: threads that run work which must not run on the
// scheduler thread (file system calls, hashing, compression, anything that
// may sleep). run_blocking() runs a function there and brings its
// result back to the awaiting coroutine on the scheduler thread.
//
// Threads are created on demand, up to a cap (512 by default): a job that
// finds no idle thread starts a new one while fewer than the cap exist, and
// otherwise waits in a FIFO queue. A thread that has been idle for the idle
// timeout (10 s by default) leaves. A thread counts as idle again before the
// job it ran is destroyed, so a limit whose permit a job holds (captured)
// lets the next job in only once a thread is free for it.
//
// The pool is an Asio service of the execution context, so run_blocking()
// finds it through the awaiting coroutine's executor. Runtime installs it with
// its options; any other io_context gets one with the defaults on first use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace radu::rt {

namespace asio = boost::asio;

struct BlockingOptions {
  std::size_t max_threads = 512;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
};

class BlockingPool : public asio::execution_context::service {
 public:
  using Job = std::move_only_function<void()>;

  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context);
  BlockingPool(asio::execution_context& context, BlockingOptions options);
  ~BlockingPool() override;

  // Queues a job. Returns false, and destroys the job without running it,
  // once the pool has stopped. Callable from any thread. A job must not let
  // an exception escape (the pool catches and logs it, but the caller should
  // have handled it).
  bool submit(Job job);

  // Stops accepting jobs, destroys the jobs still queued and waits for the
  // running ones to return. Idempotent. Must not be called from a pool
  // thread.
  void stop();

  struct Stats {
    std::size_t threads = 0;      // live threads, busy or idle
    std::size_t idle = 0;         // threads waiting for a job
    std::size_t queued = 0;       // jobs waiting for a thread
    std::uint64_t submitted = 0;  // jobs accepted since the pool began
  };
  Stats stats() const;
  const BlockingOptions& options() const { return options_; }

  struct State;

 private:
  void shutdown() override;

  BlockingOptions options_;
  std::shared_ptr<State> state_;
};

// The pool of an execution context (created with the defaults if missing).
BlockingPool& blocking_pool(asio::execution_context& context);
BlockingPool& blocking_pool(const asio::any_io_executor& executor);

namespace detail {

template <class F>
using blocking_result_t = std::remove_cvref_t<std::invoke_result_t<F&&>>;

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// What travels from the pool thread back to the scheduler thread.
template <class R>
using BlockingOutcome = std::variant<std::exception_ptr, BlockingValue<R>>;

template <class R, class F>
BlockingOutcome<R> invoke_catching(F& fn) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      std::move(fn)();
      return BlockingOutcome<R>(std::in_place_index<1>);
    } else {
      return BlockingOutcome<R>(std::in_place_index<1>, std::move(fn)());
    }
  } catch (...) {
    return BlockingOutcome<R>(std::in_place_index<0>, std::current_exception());
  }
}

std::exception_ptr operation_aborted_exception();

// The waiting side of one run_blocking call. The handler is touched only
// on the scheduler thread: completions (from the job or from cancellation)
// are posted there, and the first one to arrive invokes the handler.
template <class Handler, class Outcome>
struct BlockingWait {
  BlockingWait(Handler h, const asio::any_io_executor& executor)
      : handler(std::move(h)),
        ex(executor),
        work(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
        slot(asio::get_associated_cancellation_slot(*handler)) {}

  void complete(Outcome outcome) {
    if (!handler) return;  // already completed (cancelled, or the job won)
    if (slot.is_connected()) slot.clear();
    Handler h = std::move(*handler);
    handler.reset();
    work = asio::any_io_executor();
    std::move(h)(std::move(outcome));
  }

  std::optional<Handler> handler;
  const asio::any_io_executor ex;  // read by the pool thread; never modified
  asio::any_io_executor work;      // keeps the context busy until completion
  asio::cancellation_slot slot;
};

template <class State, class Outcome>
struct PostedCompletion {
  std::shared_ptr<State> state;
  Outcome outcome;
  void operator()() { state->complete(std::move(outcome)); }
};

template <class State, class Outcome>
struct CancelBlockingWait {
  std::weak_ptr<State> state;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto s = state.lock()) {
      // Completing inline would resume the coroutine inside the cancellation
      // signal's emit(); post instead.
      auto ex = s->ex;
      asio::post(ex,
                 PostedCompletion<State, Outcome>{
                     std::move(s), Outcome(std::in_place_index<0>, operation_aborted_exception())});
    }
  }
};

template <class R, class F, class State>
struct BlockingJob {
  std::shared_ptr<State> state;
  F fn;
  void operator()() {
    auto outcome = invoke_catching<R>(fn);
    auto ex = state->ex;
    asio::post(ex,
               PostedCompletion<State, BlockingOutcome<R>>{std::move(state), std::move(outcome)});
  }
};

template <class R>
struct StartBlocking {
  BlockingPool* pool;
  asio::any_io_executor ex;

  template <class Handler, class F>
  void operator()(Handler&& handler, F fn) const {
    using Outcome = BlockingOutcome<R>;
    using State = BlockingWait<std::decay_t<Handler>, Outcome>;
    auto state = std::make_shared<State>(std::forward<Handler>(handler), ex);
    if (state->slot.is_connected())
      state->slot.template emplace<CancelBlockingWait<State, Outcome>>(
          CancelBlockingWait<State, Outcome>{state});
    if (!pool->submit(BlockingJob<R, F, State>{state, std::move(fn)})) {
      auto post_ex = state->ex;
      asio::post(post_ex,
                 PostedCompletion<State, Outcome>{
                     state, Outcome(std::in_place_index<0>, operation_aborted_exception())});
    }
  }
};

}  // namespace detail

// Runs `fn` on the blocking pool of the awaiting coroutine's execution
// context and returns its result (or rethrows its exception) on the
// scheduler thread. The coroutine is resumed through its executor, never on
// the pool thread.
//
// Cancellation (e.g. a with_deadline() that expires) completes the await at
// once with boost::system::system_error(operation_aborted); the job itself
// cannot be interrupted, keeps running to its end, and its result is then
// destroyed on the scheduler thread. `fn` must therefore own what it uses
// (capture by value or shared_ptr), not refer to the awaiting frame.
template <class F>
asio::awaitable<detail::blocking_result_t<F>> run_blocking(F fn) {
  using R = detail::blocking_result_t<F>;
  using Outcome = detail::BlockingOutcome<R>;
  auto ex = co_await asio::this_coro::executor;
  BlockingPool& pool = blocking_pool(ex);
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      detail::StartBlocking<R>{&pool, ex}, asio::use_awaitable, std::move(fn));
  Outcome outcome = co_await std::move(wait);
  if (outcome.index() == 0) std::rethrow_exception(std::get<0>(std::move(outcome)));
  if constexpr (!std::is_void_v<R>) co_return std::get<1>(std::move(outcome));
}

}  // namespace radu::rt
