// A watched value: one current value with a version that every set()
// raises. Receivers (counted handles made by subscribe()) wait for a version
// they have not seen, or for the value to satisfy a predicate. set() may be
// called from any thread; waiting receivers are woken through their own
// executors, never inline. When the Watch is destroyed, waits end (changed()
// answers false, wait_until() nullopt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "rt/wait_list.hpp"

namespace radu::rt {

namespace asio = boost::asio;

template <class T>
class Watch {
  struct State : detail::WaitState {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool closed = false;  // the Watch is gone
  };

 public:
  // A counted view of the watch. It starts having seen the version current
  // when it was made.
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
        seen_ = other.seen_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }

    // Returns at once when the watch holds a version this receiver has not
    // seen, else waits for the next set(). Marks the current version seen
    // and answers true; answers false when the Watch is gone and nothing new
    // came. Cancellation throws system_error(operation_aborted) and leaves
    // the unseen version unseen.
    asio::awaitable<bool> changed() {
      std::shared_ptr<State> st = state_;
      for (;;) {
        {
          std::lock_guard lock(st->mutex);
          if (st->version > seen_) {
            seen_ = st->version;
            co_return true;
          }
          if (st->closed) co_return false;
        }
        const std::uint64_t seen = seen_;
        auto ready = [p = st.get(), seen] { return p->version > seen || p->closed; };
        auto wait = detail::wait_for_wake(st, std::move(ready));
        co_await std::move(wait);
        throw_if_cancelled(co_await asio::this_coro::cancellation_state);
      }
    }

    // Waits until `pred(value)` holds for the current value (checked at
    // once, then after every set()) and answers a copy of that value, marking
    // its version seen; nullopt when the Watch is gone first. The receiver
    // must not be moved while this waits. `pred` runs
    // under the watch's lock and must not touch the watch. Cancellable like
    // changed().
    template <class Pred>
    asio::awaitable<std::optional<T>> wait_until(Pred pred) {
      return Watch::wait_until_in(state_, std::move(pred), &seen_);
    }

    // A copy of the current value; does not mark it seen.
    T value() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    // Marks the current version seen.
    void mark_seen() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> st, std::uint64_t seen) : state_(std::move(st)), seen_(seen) {}
    void leave() noexcept {
      if (auto st = std::move(state_)) {
        std::lock_guard lock(st->mutex);
        --st->receivers;
      }
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { close(); }

  // Stores `value` under a new version and wakes every waiting receiver.
  // Stores even with no receiver; a caller that publishes only to present
  // receivers asks receiver_count() first.
  void set(T value) {
    detail::Waiters waiters;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      waiters = state_->take_waiters();
    }
    detail::wake_all(std::move(waiters));
  }

  // set() only while at least one receiver exists, decided under the same
  // lock; answers whether the value was stored.
  bool set_if_received(T value) {
    detail::Waiters waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->value = std::move(value);
      ++state_->version;
      waiters = state_->take_waiters();
    }
    detail::wake_all(std::move(waiters));
    return true;
  }

  // A new receiver that has seen the current version.
  Receiver subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->version);
  }

  // Waits, without being a counted receiver, until `pred(value)` holds;
  // answers that value (see Receiver::wait_until).
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_until(Pred pred) {
    return wait_until_in(state_, std::move(pred), nullptr);
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // How many set() calls there were.
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  // Suspended waits; for tests and diagnostics.
  std::size_t waiting() const { return state_->waiting(); }

 private:
  void close() noexcept {
    if (!state_) return;
    detail::Waiters waiters;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      waiters = state_->take_waiters();
    }
    detail::wake_all(std::move(waiters));
  }

  template <class Pred>
  static asio::awaitable<std::optional<T>> wait_until_in(std::shared_ptr<State> st, Pred pred,
                                                         std::uint64_t* seen_out) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(st->mutex);
        if (pred(static_cast<const T&>(st->value))) {
          if (seen_out) *seen_out = st->version;
          co_return std::optional<T>(st->value);
        }
        if (st->closed) co_return std::nullopt;
        seen = st->version;
      }
      auto ready = [p = st.get(), seen] { return p->version > seen || p->closed; };
      auto wait = detail::wait_for_wake(st, std::move(ready));
      co_await std::move(wait);
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace radu::rt
