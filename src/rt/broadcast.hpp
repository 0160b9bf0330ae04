// A broadcast channel: one sender, any number of receivers, each of which
// gets every item sent after it subscribed. The channel keeps the newest
// `capacity` items; send() never waits, so a receiver more than `capacity`
// items behind loses the oldest ones, learns how many (Lagged), and goes on
// from the oldest item still kept. Once the Broadcast (the sender) is
// destroyed, a receiver reads what is left and then gets Closed. send() may
// be called from any thread; waiting receivers are woken through their own
// executors, never inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "rt/wait_list.hpp"

namespace radu::rt {

namespace asio = boost::asio;

// A receiver fell behind: `missed` items were overwritten before it read
// them. Its next receive answers the oldest item still kept.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

// The sender is gone and the receiver has read everything.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
class Broadcast {
  struct State : detail::WaitState {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::deque<T> ring;  // the items numbered next_seq - ring.size() .. next_seq - 1
    std::uint64_t next_seq = 0;
    std::size_t receivers = 0;
    bool closed = false;
    std::uint64_t oldest() const { return next_seq - ring.size(); }
  };

 public:
  using Item = std::variant<T, Lagged, Closed>;

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), cursor_(other.cursor_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
        cursor_ = other.cursor_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }

    // The next item (a copy), Lagged when items were lost before this
    // receiver read them, or Closed; waits while there is nothing new. One
    // receive per receiver at a time. Cancellation throws
    // system_error(operation_aborted) and loses nothing.
    asio::awaitable<Item> receive() {
      std::shared_ptr<State> st = state_;
      for (;;) {
        if (std::optional<Item> got = try_receive()) co_return std::move(*got);
        const std::uint64_t cursor = cursor_;
        auto ready = [p = st.get(), cursor] { return p->next_seq > cursor || p->closed; };
        auto wait = detail::wait_for_wake(st, std::move(ready));
        co_await std::move(wait);
        throw_if_cancelled(co_await asio::this_coro::cancellation_state);
      }
    }

    // What receive() would answer now; nullopt when it would wait.
    std::optional<Item> try_receive() {
      std::lock_guard lock(state_->mutex);
      State& st = *state_;
      if (cursor_ < st.oldest()) {
        const std::uint64_t missed = st.oldest() - cursor_;
        cursor_ = st.oldest();
        return Item(std::in_place_type<Lagged>, Lagged{missed});
      }
      if (cursor_ < st.next_seq) {
        const T& item = st.ring[static_cast<std::size_t>(cursor_ - st.oldest())];
        ++cursor_;
        return Item(std::in_place_type<T>, item);
      }
      if (st.closed) return Item(std::in_place_type<Closed>);
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> st, std::uint64_t cursor)
        : state_(std::move(st)), cursor_(cursor) {}
    void leave() noexcept {
      if (auto st = std::move(state_)) {
        std::lock_guard lock(st->mutex);
        --st->receivers;
      }
    }
    std::shared_ptr<State> state_;
    std::uint64_t cursor_ = 0;  // the number of the next item to read
  };

  // `capacity` (at least 1) is how many items are kept for slow receivers.
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  // Offers `item` to every receiver subscribed now and answers how many
  // there are; with none, the item is dropped. Never waits: the oldest kept
  // item makes room when the ring is full.
  std::size_t send(T item) {
    detail::Waiters waiters;
    std::size_t reached = 0;
    {
      std::lock_guard lock(state_->mutex);
      State& st = *state_;
      ++st.next_seq;
      reached = st.receivers;
      if (reached == 0) {
        st.ring.clear();  // nobody can read them any more
      } else {
        st.ring.push_back(std::move(item));
        if (st.ring.size() > st.capacity) st.ring.pop_front();
        waiters = st.take_waiters();
      }
    }
    detail::wake_all(std::move(waiters));
    return reached;
  }

  // A receiver of every item sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_->capacity; }
  // Suspended receives; for tests and diagnostics.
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

  std::shared_ptr<State> state_;
};

}  // namespace radu::rt
