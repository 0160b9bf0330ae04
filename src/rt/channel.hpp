// A bounded channel from any number of producers to one consumer. send()
// waits while `capacity` values are queued and fails (dropping the value)
// once the Receiver is gone; receive() answers the values in send order and
// ends (nullopt) once every Sender is gone and the queue is drained. Senders
// are copied to make more producers. Every side may live on any thread;
// waiters are woken through their own executors, never inline, and a
// cancelled wait loses nothing: a cancelled send queued nothing, a cancelled
// receive took nothing.
#pragma once

#include <cstddef>
#include <deque>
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
class Channel {
  struct State : detail::WaitState {
    // Every change of the queue wakes every waiter (senders waiting for room
    // and the receiver waiting for a value); each looks again under the mutex.
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

 public:
  enum class TrySend { Sent, Full, Closed };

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

    // Queues `value`, waiting while the channel is full. False (the value
    // dropped) once the receiver is gone, also when it goes while this
    // waits. Cancellation throws system_error(operation_aborted) and queues
    // nothing.
    asio::awaitable<bool> send(T value) {
      std::shared_ptr<State> st = state_;
      if (!st) co_return false;
      for (;;) {
        bool sent = false;
        detail::Waiters waiters;
        {
          std::lock_guard lock(st->mutex);
          if (st->receiver_gone) co_return false;
          if (st->items.size() < st->capacity) {
            st->items.push_back(std::move(value));
            waiters = st->take_waiters();
            sent = true;
          }
        }
        if (sent) {
          detail::wake_all(std::move(waiters));
          co_return true;
        }
        auto ready = [p = st.get()] { return p->receiver_gone || p->items.size() < p->capacity; };
        auto wait = detail::wait_for_wake(st, std::move(ready));
        co_await std::move(wait);
        throw_if_cancelled(co_await asio::this_coro::cancellation_state);
      }
    }

    // Queues `value` when there is room now, without waiting; the value is
    // dropped unless the answer is Sent.
    TrySend try_send(T value) {
      if (!state_) return TrySend::Closed;
      detail::Waiters waiters;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return TrySend::Closed;
        if (state_->items.size() >= state_->capacity) return TrySend::Full;
        state_->items.push_back(std::move(value));
        waiters = state_->take_waiters();
      }
      detail::wake_all(std::move(waiters));
      return TrySend::Sent;
    }

    // Whether the receiver is gone (sends fail).
    bool closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> st) : state_(std::move(st)) {}
    void release() noexcept {
      auto st = std::move(state_);
      if (!st) return;
      detail::Waiters waiters;
      {
        std::lock_guard lock(st->mutex);
        if (--st->senders == 0) waiters = st->take_waiters();
      }
      detail::wake_all(std::move(waiters));
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Drops what is queued and makes every send fail from now on.
    ~Receiver() { release(); }

    // The next value in send order, waiting while there is none; nullopt
    // once every sender is gone and nothing is queued. One receive at a
    // time. Cancellation throws system_error(operation_aborted) and takes
    // nothing.
    asio::awaitable<std::optional<T>> receive() {
      for (;;) {
        if (auto taken = try_receive()) co_return taken;
        if (ended()) co_return std::nullopt;
        co_await wait_ready();
      }
    }

    // The next value if one is queued now.
    std::optional<T> try_receive() {
      if (!state_) return std::nullopt;
      std::optional<T> value;
      detail::Waiters waiters;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        value.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        waiters = state_->take_waiters();  // senders waiting for room look again
      }
      detail::wake_all(std::move(waiters));
      return value;
    }

    // Waits until a value is queued or every sender is gone, taking
    // nothing; returns at once when that holds already. Cancellation throws
    // system_error(operation_aborted).
    asio::awaitable<void> wait_ready() {
      std::shared_ptr<State> st = state_;
      if (!st) co_return;
      auto ready = [p = st.get()] { return !p->items.empty() || p->senders == 0; };
      {
        std::lock_guard lock(st->mutex);
        if (ready()) co_return;
      }
      auto wait = detail::wait_for_wake(st, std::move(ready));
      co_await std::move(wait);
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }

    // Whether nothing is queued and every sender is gone.
    bool ended() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->items.empty() && state_->senders == 0;
    }
    std::size_t size() const {
      if (!state_) return 0;
      std::lock_guard lock(state_->mutex);
      return state_->items.size();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> st) : state_(std::move(st)) {}
    void release() noexcept {
      auto st = std::move(state_);
      if (!st) return;
      detail::Waiters waiters;
      std::deque<T> dropped;
      {
        std::lock_guard lock(st->mutex);
        st->receiver_gone = true;
        dropped.swap(st->items);
        waiters = st->take_waiters();
      }
      detail::wake_all(std::move(waiters));
    }
    std::shared_ptr<State> state_;
  };

  // A channel holding at most `capacity` values (at least 1), with one
  // sender and its receiver.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto st = std::make_shared<State>(capacity);
    st->senders = 1;
    return {Sender(st), Receiver(st)};
  }
};

template <class T>
using ChannelSender = typename Channel<T>::Sender;
template <class T>
using ChannelReceiver = typename Channel<T>::Receiver;

}  // namespace radu::rt
