// A handle on one spawned coroutine: abort() asks it to stop (terminal
// cancellation, taking effect at the task's next wait, or before its first
// step when it has not started yet), is_finished() tells whether it has
// ended, wait() waits for that. Dropping a handle neither stops nor waits for
// the task. Copies share the one task. Every member may be called from any
// thread: the cancellation itself is delivered on the task's executor. An
// exception other than a cancellation that escapes the task is logged at WARN
// (target tandor_radu::runtime) with the handle's `what` text.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "rt/cancel.hpp"
#include "rt/detached.hpp"
#include "rt/wait_list.hpp"

namespace radu::rt {

namespace asio = boost::asio;

class TaskHandle {
  struct State : detail::WaitState {
    State(asio::any_io_executor ex, std::string w) : executor(std::move(ex)), what(std::move(w)) {}
    const asio::any_io_executor executor;
    const std::string what;
    asio::cancellation_signal signal;  // emitted on the executor only
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
  };

 public:
  // A handle on no task: finished, and abort() does nothing.
  TaskHandle() = default;

  // Starts `task` on `executor`; it first runs when the scheduler gets to
  // it, never inside this call.
  static TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                          std::string_view what = "task failed") {
    auto st = std::make_shared<State>(executor, std::string(what));
    asio::co_spawn(executor, run(st, std::move(task)),
                   asio::bind_cancellation_slot(st->signal.slot(), Done{st}));
    return TaskHandle(std::move(st));
  }

  // Asks the task to stop; it unwinds at its next wait with
  // operation_aborted. Does nothing once the task has finished.
  void abort() const {
    if (!state_ || state_->finished.load()) return;
    state_->abort_requested.store(true);
    asio::post(state_->executor, [st = state_] {
      if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const { return !state_ || state_->finished.load(); }

  // Waits until the task has finished. Cancellation throws
  // system_error(operation_aborted) and leaves the task running.
  asio::awaitable<void> wait() const {
    std::shared_ptr<State> st = state_;
    if (!st) co_return;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->finished.load()) co_return;
      }
      auto ready = [p = st.get()] { return p->finished.load(); };
      auto waited = detail::wait_for_wake(st, std::move(ready));
      co_await std::move(waited);
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

 private:
  explicit TaskHandle(std::shared_ptr<State> st) : state_(std::move(st)) {}

  // Asio starts a spawned coroutine inline when the caller already runs on
  // its executor; the post makes the task's first step wait for the
  // scheduler. An abort that came before that step skips the task.
  static asio::awaitable<void> run(std::shared_ptr<State> st, asio::awaitable<void> task) {
    co_await asio::post(st->executor, asio::use_awaitable);
    if (st->abort_requested.load()) co_return;
    co_await std::move(task);
  }

  struct Done {
    std::shared_ptr<State> st;
    void operator()(std::exception_ptr error) const {
      detail::Waiters waiters;
      {
        std::lock_guard lock(st->mutex);
        st->finished.store(true);
        waiters = st->take_waiters();
      }
      detail::wake_all(std::move(waiters));
      if (error && !is_cancellation(error)) {
        try {
          log::warn(log::target::runtime, st->what, {{"error", describe_exception(error)}});
        } catch (...) {
          // Nothing sensible is left to do when logging itself fails.
        }
      }
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace radu::rt
