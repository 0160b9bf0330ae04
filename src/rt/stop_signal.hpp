// A stop signal: a notification with one permit. raise() stores the permit
// and wakes a waiter; wait() takes the permit, waiting for it when none is
// stored. A raise while nobody waits is therefore kept for the next wait,
// and raising twice before a wait still gives one permit. raise() may be
// called from any thread; the waiter is woken through its own executor,
// never inline.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "rt/wait_list.hpp"

namespace radu::rt {

namespace asio = boost::asio;

class StopSignal {
  struct State : detail::WaitState {
    bool raised = false;
  };

 public:
  StopSignal() : state_(std::make_shared<State>()) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // Ends the waits still suspended with operation_aborted.
  ~StopSignal() {
    detail::Waiters waiters;
    {
      std::lock_guard lock(state_->mutex);
      waiters = state_->take_waiters();
    }
    detail::wake_all(std::move(waiters), asio::error::operation_aborted);
  }

  // Stores the permit (at most one) and wakes the waiters; the first to
  // look takes it.
  void raise() {
    detail::Waiters waiters;
    {
      std::lock_guard lock(state_->mutex);
      state_->raised = true;
      waiters = state_->take_waiters();
    }
    detail::wake_all(std::move(waiters));
  }

  // Takes the permit, waiting for a raise() when none is stored.
  // Cancellation throws system_error(operation_aborted) and leaves a permit
  // raised meanwhile stored.
  asio::awaitable<void> wait() {
    std::shared_ptr<State> st = state_;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->raised) {
          st->raised = false;
          co_return;
        }
      }
      auto ready = [p = st.get()] { return p->raised; };
      auto wait = detail::wait_for_wake(st, std::move(ready));
      co_await std::move(wait);
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

  // Whether a permit is stored (nobody has taken the last raise yet).
  bool raised() const {
    std::lock_guard lock(state_->mutex);
    return state_->raised;
  }
  // Suspended waits; for tests and diagnostics.
  std::size_t waiting() const { return state_->waiting(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace radu::rt
