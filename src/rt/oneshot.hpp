// A one-shot channel: one value from one Sender to one Receiver, e.g. the
// reply slot of a request that waits for its answer. A Sender destroyed
// without sending closes the channel: the Receiver's receive() then answers
// an empty optional. The send may come from any thread; the waiting receiver
// is woken through its own executor, never inline.
#pragma once

#include <cstddef>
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
class OneShot {
  struct State : detail::WaitState {
    std::optional<T> value;
    bool sender_gone = false;    // sent, or dropped unsent
    bool receiver_gone = false;  // the receiver was dropped
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { drop(); }

    // Hands `value` to the receiver and spends the sender. Answers false,
    // dropping the value, when the receiver is gone or this sender was
    // already used.
    bool send(T value) {
      auto st = std::move(state_);
      if (!st) return false;
      detail::Waiters waiters;
      bool delivered = false;
      {
        std::lock_guard lock(st->mutex);
        st->sender_gone = true;
        if (!st->receiver_gone) {
          st->value.emplace(std::move(value));
          delivered = true;
        }
        waiters = st->take_waiters();
      }
      detail::wake_all(std::move(waiters));
      return delivered;
    }

    // Whether the receiver is gone (a send would be dropped).
    bool receiver_gone() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> st) : state_(std::move(st)) {}
    // An unsent sender going away closes the channel.
    void drop() noexcept {
      auto st = std::move(state_);
      if (!st) return;
      detail::Waiters waiters;
      {
        std::lock_guard lock(st->mutex);
        st->sender_gone = true;
        waiters = st->take_waiters();
      }
      detail::wake_all(std::move(waiters));
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The sent value, waiting for it if needed; an empty optional when the
    // sender went away unsent, or when the value was already received. One
    // waiting receive at a time. Cancellation throws
    // system_error(operation_aborted); a value sent meanwhile stays for the
    // next receive().
    asio::awaitable<std::optional<T>> receive() {
      std::shared_ptr<State> st = state_;
      for (;;) {
        if (auto got = take(*st)) co_return std::move(*got);
        auto ready = [p = st.get()] { return p->sender_gone; };
        auto wait = detail::wait_for_wake(st, std::move(ready));
        co_await std::move(wait);
        throw_if_cancelled(co_await asio::this_coro::cancellation_state);
      }
    }

    // Without waiting: the value when it was sent; nullopt while the sender
    // has not sent yet, and when it went away unsent.
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (!state_->value) return std::nullopt;
      std::optional<T> out(std::move(state_->value));
      state_->value.reset();
      return out;
    }

    // Whether receive() would answer without waiting.
    bool ready() const {
      std::lock_guard lock(state_->mutex);
      return state_->sender_gone;
    }

    // Suspended receives; for tests and diagnostics.
    std::size_t waiting() const { return state_->waiting(); }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> st) : state_(std::move(st)) {}

    // Outer optional: whether the channel has an answer now; inner: the
    // value, or empty when the channel is closed.
    static std::optional<std::optional<T>> take(State& st) {
      std::lock_guard lock(st.mutex);
      if (st.value) {
        std::optional<T> out(std::move(st.value));
        st.value.reset();
        return out;
      }
      if (st.sender_gone) return std::optional<T>();
      return std::nullopt;
    }

    void drop() noexcept {
      auto st = std::move(state_);
      if (!st) return;
      std::lock_guard lock(st->mutex);
      st->receiver_gone = true;
      st->value.reset();
    }
    std::shared_ptr<State> state_;
  };

  // A connected sender and receiver.
  static std::pair<Sender, Receiver> make() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace radu::rt
