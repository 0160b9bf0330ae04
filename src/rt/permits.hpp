// A counting limit for coroutines whose waits may ask for several permits at
// once: acquire(n) waits until n permits are free and answers a Permits
// record that gives all n back when destroyed. Waits are served strictly in
// the order they began: a wait for many permits at the head of the queue
// holds back later waits for fewer, even when those would fit (no
// overtaking, so a large request is never starved). A release may happen on
// any thread; waiters are woken through their own executor, never inline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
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

class CountingLimit {
  struct State;

 public:
  // Some permits of a CountingLimit, given back together on destruction or
  // by release(), exactly once.
  class Permits {
   public:
    Permits() = default;
    Permits(Permits&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permits& operator=(Permits&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
      }
      return *this;
    }
    Permits(const Permits&) = delete;
    Permits& operator=(const Permits&) = delete;
    ~Permits() { release(); }

    void release() noexcept {
      if (auto st = std::move(state_)) st->give_back(std::exchange(count_, 0));
    }
    std::size_t count() const noexcept { return state_ ? count_ : 0; }

   private:
    friend class CountingLimit;
    Permits(std::shared_ptr<State> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  explicit CountingLimit(std::size_t permits) : state_(std::make_shared<State>(permits)) {}
  CountingLimit(const CountingLimit&) = delete;
  CountingLimit& operator=(const CountingLimit&) = delete;
  // Ends the waits still queued with operation_aborted; permits still held
  // stay valid.
  ~CountingLimit() {
    std::list<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) detail::post_wake(std::move(w), asio::error::operation_aborted);
  }

  // The number of permits the limit was made with.
  std::size_t total() const { return state_->total; }

  // Waits for `count` permits (clamped to 1..total()), in the order the
  // waits began. Cancellation ends the wait with
  // system_error(operation_aborted) and leaves the queue; permits granted in
  // the same turn as the cancellation are given back.
  asio::awaitable<Permits> acquire(std::size_t count = 1) {
    std::shared_ptr<State> st = state_;
    const std::size_t want = std::clamp<std::size_t>(count, 1, std::max<std::size_t>(st->total, 1));
    auto wait =
        asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            StartWait{st, want}, asio::use_awaitable);
    co_await std::move(wait);  // operation_aborted is thrown
    Permits permits(st, want);
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    co_return permits;
  }

  // `count` permits now (clamped as by acquire), or nullopt when they are
  // not free or others wait (waiters keep their turn).
  std::optional<Permits> try_acquire(std::size_t count = 1) {
    const std::size_t want =
        std::clamp<std::size_t>(count, 1, std::max<std::size_t>(state_->total, 1));
    std::lock_guard lock(state_->mutex);
    if (state_->available < want || !state_->waiters.empty()) return std::nullopt;
    state_->available -= want;
    return Permits(state_, want);
  }

  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
  }
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  using Handler = detail::SuspendedWait<>::Handler;

  // A suspended acquire() and the permits it waits for.
  struct Waiter : detail::SuspendedWait<> {
    Waiter(Handler h, asio::any_io_executor ex, asio::cancellation_slot s, std::uint64_t i,
           std::size_t n)
        : SuspendedWait(std::move(h), std::move(ex), s, i), want(n) {}
    std::size_t want;
  };

  struct State {
    explicit State(std::size_t permits) : total(permits), available(permits) {}
    const std::size_t total;
    mutable std::mutex mutex;
    std::size_t available;
    std::list<std::shared_ptr<Waiter>> waiters;  // in arrival order
    std::uint64_t next_id = 1;

    // Takes the waiters at the head of the queue whose wants fit, in order,
    // stopping at the first that does not. Called with the mutex held.
    std::vector<std::shared_ptr<Waiter>> grant_locked() {
      std::vector<std::shared_ptr<Waiter>> granted;
      while (!waiters.empty() && waiters.front()->want <= available) {
        available -= waiters.front()->want;
        granted.push_back(std::move(waiters.front()));
        waiters.pop_front();
      }
      return granted;
    }

    void give_back(std::size_t count) {
      std::vector<std::shared_ptr<Waiter>> granted;
      {
        std::lock_guard lock(mutex);
        available += count;
        granted = grant_locked();
      }
      for (auto& w : granted) detail::post_wake(std::move(w), {});
    }
  };

  struct CancelWait {
    std::weak_ptr<State> state;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      auto st = state.lock();
      if (!st) return;
      std::shared_ptr<Waiter> found;
      std::vector<std::shared_ptr<Waiter>> granted;
      {
        std::lock_guard lock(st->mutex);
        found = detail::take_waiter(st->waiters, id);
        // A large wait leaving the head may let the ones behind it through.
        if (found) granted = st->grant_locked();
      }
      if (found) detail::post_wake(std::move(found), asio::error::operation_aborted);
      for (auto& w : granted) detail::post_wake(std::move(w), {});
    }
  };

  struct StartWait {
    std::shared_ptr<State> st;
    std::size_t want;
    template <class H>
    void operator()(H&& handler) const {
      asio::any_io_executor executor = asio::get_associated_executor(handler);
      asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
      std::shared_ptr<Waiter> waiter;
      bool granted = false;
      {
        std::lock_guard lock(st->mutex);
        waiter = std::make_shared<Waiter>(Handler(std::forward<H>(handler)), std::move(executor),
                                          slot, st->next_id++, want);
        if (st->waiters.empty() && st->available >= want) {
          st->available -= want;
          granted = true;
        } else {
          if (waiter->slot.is_connected())
            waiter->slot.template emplace<CancelWait>(CancelWait{st, waiter->id});
          st->waiters.push_back(waiter);
        }
      }
      if (granted) {
        waiter->slot = asio::cancellation_slot();
        detail::post_wake(std::move(waiter), {});
      }
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace radu::rt
