// A counting semaphore for coroutines: acquire() waits for one of a fixed
// number of permits, in the order the waits began (FIFO), and answers a
// Permit that gives it back when destroyed. A permit may be released on any
// thread (a blocking-pool job that holds one gives it back when the job
// ends); the next waiter is then woken through its own executor, never
// resumed inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

namespace radu::rt {

namespace asio = boost::asio;

class Semaphore {
  struct State;

 public:
  // One permit of a Semaphore; released on destruction (or by release()),
  // exactly once.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() noexcept {
      if (auto st = std::move(state_)) st->give_back();
    }
    bool held() const noexcept { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  // Ends the waits still queued with operation_aborted. Permits still held
  // stay valid and are counted back into nothing.
  ~Semaphore() {
    std::list<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) post_wake(std::move(w), asio::error::operation_aborted);
  }

  // Waits for a permit. Waiters are served in the order they began waiting.
  // Cancellation ends the wait with system_error(operation_aborted) and
  // leaves the queue; a permit granted in the same turn as the cancellation
  // is given back to the next waiter.
  asio::awaitable<Permit> acquire() {
    std::shared_ptr<State> st = state_;
    auto wait =
        asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            StartWait{st}, asio::use_awaitable);
    co_await std::move(wait);  // an error (operation_aborted) is thrown
    // The permit is ours from here on: a cancellation that came in the same
    // turn gives it back as the exception unwinds.
    Permit permit(st);
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    co_return permit;
  }

  // A permit now, or nullopt when none is free (waiters keep their turn).
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
    --state_->available;
    return Permit(state_);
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
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  struct Waiter {
    Waiter(Handler h, asio::any_io_executor ex, asio::cancellation_slot s, std::uint64_t i)
        : handler(std::move(h)), executor(std::move(ex)), slot(s), id(i) {}
    Handler handler;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    std::uint64_t id;
  };

  // Runs on the waiter's executor: detaches the cancellation handler, then
  // resumes the waiter.
  struct Wake {
    std::shared_ptr<Waiter> waiter;
    boost::system::error_code ec;
    void operator()() {
      if (waiter->slot.is_connected()) waiter->slot.clear();
      std::move(waiter->handler)(ec);
    }
  };

  static void post_wake(std::shared_ptr<Waiter> waiter, boost::system::error_code ec) {
    auto ex = waiter->executor;
    asio::post(ex, Wake{std::move(waiter), ec});
  }

  struct State {
    explicit State(std::size_t permits) : available(permits) {}
    mutable std::mutex mutex;
    std::size_t available;
    std::list<std::shared_ptr<Waiter>> waiters;  // in arrival order
    std::uint64_t next_id = 1;

    // A released permit goes to the first waiter, else back to the count.
    void give_back() {
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
          ++available;
          return;
        }
        next = std::move(waiters.front());
        waiters.pop_front();
      }
      post_wake(std::move(next), {});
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
      {
        std::lock_guard lock(st->mutex);
        for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
          if ((*it)->id == id) {
            found = std::move(*it);
            st->waiters.erase(it);
            break;
          }
        }
      }
      if (found) post_wake(std::move(found), asio::error::operation_aborted);
    }
  };

  struct StartWait {
    std::shared_ptr<State> st;
    template <class H>
    void operator()(H&& handler) const {
      asio::any_io_executor executor = asio::get_associated_executor(handler);
      asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
      std::shared_ptr<Waiter> waiter;
      bool granted = false;
      {
        std::lock_guard lock(st->mutex);
        waiter = std::make_shared<Waiter>(Handler(std::forward<H>(handler)), std::move(executor),
                                          slot, st->next_id++);
        if (st->available > 0 && st->waiters.empty()) {
          --st->available;
          granted = true;
        } else {
          if (waiter->slot.is_connected())
            waiter->slot.template emplace<CancelWait>(CancelWait{st, waiter->id});
          st->waiters.push_back(waiter);
        }
      }
      if (granted) {
        waiter->slot = asio::cancellation_slot();  // nothing installed to clear
        post_wake(std::move(waiter), {});
      }
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace radu::rt
