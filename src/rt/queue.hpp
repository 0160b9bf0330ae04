// An unbounded queue carrying values to one consumer coroutine on the
// scheduler thread. Any thread may push; the consumer awaits pop(). A
// wake-up is always posted through the consumer's executor, so push() never
// runs the consumer inline. Producers may hold Sender handles instead of a
// pointer to the queue: dropping the last of them closes the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "rt/wait_list.hpp"

namespace radu::rt {

namespace asio = boost::asio;

namespace detail {

// The consumer's suspended pop().
using QueueWaiter = SuspendedWait<>;

}  // namespace detail

template <class T>
class Queue {
  struct State;

 public:
  // A producer's handle on the queue. Copies are further senders; when the
  // last sender made for a queue goes away, the queue closes, so the
  // consumer's pop() ends once it has drained what was pushed. A handle
  // outliving the Queue only sees it closed. A queue that never made a
  // sender closes only by close() or its destruction.
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
      if (this != &other) *this = Sender(other);
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // As Queue::push: false, dropping the value, once the queue is closed.
    bool push(T value) { return state_ && Queue::push_to(*state_, std::move(value)); }
    bool closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->closed;
    }

   private:
    friend class Queue;
    explicit Sender(std::shared_ptr<State> st) : state_(std::move(st)) {}
    void release() noexcept {
      auto st = std::move(state_);
      if (!st) return;
      bool last = false;
      {
        std::lock_guard lock(st->mutex);
        last = --st->senders == 0;
      }
      if (last) Queue::close_state(*st);
    }
    std::shared_ptr<State> state_;
  };

  Queue() : state_(std::make_shared<State>()) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Closes the queue, which ends a pending pop().
  ~Queue() { close(); }

  // Appends a value and wakes the consumer if it waits. Returns false, and
  // drops the value, when the queue is closed. Never blocks beyond a short
  // lock; callable from any thread.
  bool push(T value) { return push_to(*state_, std::move(value)); }

  // Removes and answers every queued value, without waiting.
  std::vector<T> take_all() {
    std::lock_guard lock(state_->mutex);
    std::vector<T> out;
    out.reserve(state_->items.size());
    for (T& item : state_->items) out.push_back(std::move(item));
    state_->items.clear();
    return out;
  }

  // No more pushes; pop() drains what is queued, then returns nullopt.
  void close() { close_state(*state_); }

  // The next value in push order; nullopt once the queue is closed and
  // empty. One consumer only: a second pop() while one is suspended fails
  // with system_error(already_started). Cancellation ends the wait with
  // system_error(operation_aborted) and leaves every value in the queue.
  asio::awaitable<std::optional<T>> pop() {
    std::shared_ptr<State> st = state_;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (!st->items.empty()) {
          std::optional<T> value(std::move(st->items.front()));
          st->items.pop_front();
          co_return value;
        }
        if (st->closed) co_return std::nullopt;
      }
      auto wait =
          asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
              StartWait{st}, asio::use_awaitable);
      co_await std::move(wait);
      // A push may have woken us in the same turn that a deadline cancelled
      // us; the value then stays queued for the next pop().
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

  // A new sender. Made after the last earlier sender went away, it finds
  // the queue closed.
  Sender sender() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
    return Sender(state_);
  }
  std::size_t sender_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<T> items;
    bool closed = false;
    std::optional<detail::QueueWaiter> waiter;
    std::uint64_t next_id = 1;
    std::size_t senders = 0;  // live Sender handles
  };

  static bool push_to(State& st, T value) {
    std::optional<detail::QueueWaiter> waiter;
    {
      std::lock_guard lock(st.mutex);
      if (st.closed) return false;
      st.items.push_back(std::move(value));
      detail::move_waiter(st.waiter, waiter);
    }
    if (waiter) detail::post_wake(std::move(*waiter), {});
    return true;
  }

  static void close_state(State& st) {
    std::optional<detail::QueueWaiter> waiter;
    {
      std::lock_guard lock(st.mutex);
      st.closed = true;
      detail::move_waiter(st.waiter, waiter);
    }
    if (waiter) detail::post_wake(std::move(*waiter), {});
  }

  struct CancelWait {
    std::weak_ptr<State> state;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      auto st = state.lock();
      if (!st) return;
      std::optional<detail::QueueWaiter> waiter;
      {
        std::lock_guard lock(st->mutex);
        if (st->waiter && st->waiter->id == id) detail::move_waiter(st->waiter, waiter);
      }
      if (waiter) detail::post_wake(std::move(*waiter), asio::error::operation_aborted);
    }
  };

  struct StartWait {
    std::shared_ptr<State> st;
    template <class Handler>
    void operator()(Handler&& handler) const {
      asio::any_io_executor executor = asio::get_associated_executor(handler);
      asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
      detail::QueueWaiter w{detail::QueueWaiter::Handler(std::forward<Handler>(handler)),
                            std::move(executor), slot};
      std::optional<detail::QueueWaiter> wake_now;
      boost::system::error_code ec;
      {
        std::lock_guard lock(st->mutex);
        if (!st->items.empty() || st->closed) {
          // Something arrived between pop()'s check and this wait.
          wake_now.emplace(std::move(w));
        } else if (st->waiter) {
          wake_now.emplace(std::move(w));
          ec = asio::error::already_started;
        } else {
          w.id = st->next_id++;
          if (w.slot.is_connected()) w.slot.template emplace<CancelWait>(CancelWait{st, w.id});
          st->waiter.emplace(std::move(w));
        }
      }
      if (wake_now) {
        wake_now->slot = asio::cancellation_slot();  // nothing installed to clear
        detail::post_wake(std::move(*wake_now), ec);
      }
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace radu::rt
