// A counting semaphore for coroutines: acquire() waits for one of a fixed
// number of permits, in the order the waits began (FIFO), and answers a
// Permit that gives it back when destroyed. A permit may be released on any
// thread (a blocking-pool job that holds one gives it back when the job
// ends); the next waiter is then woken through its own executor, never
// resumed inline. It is the one-permit case of rt::CountingLimit.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/permits.hpp"

namespace radu::rt {

class Semaphore {
 public:
  // One permit of a Semaphore; released on destruction (or by release()),
  // exactly once.
  class Permit {
   public:
    Permit() = default;
    void release() noexcept { permits_.release(); }
    bool held() const noexcept { return permits_.count() > 0; }

   private:
    friend class Semaphore;
    explicit Permit(CountingLimit::Permits permits) : permits_(std::move(permits)) {}
    CountingLimit::Permits permits_;
  };

  explicit Semaphore(std::size_t permits) : limit_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  // Destroying it ends the waits still queued with operation_aborted;
  // permits still held stay valid and are counted back into nothing.

  // Waits for a permit. Waiters are served in the order they began waiting.
  // Cancellation ends the wait with system_error(operation_aborted) and
  // leaves the queue; a permit granted in the same turn as the cancellation
  // is given back to the next waiter.
  asio::awaitable<Permit> acquire() {
    CountingLimit::Permits permits = co_await limit_.acquire(1);
    co_return Permit(std::move(permits));
  }

  // A permit now, or nullopt when none is free (waiters keep their turn).
  std::optional<Permit> try_acquire() {
    auto permits = limit_.try_acquire(1);
    if (!permits) return std::nullopt;
    return Permit(std::move(*permits));
  }

  std::size_t available() const { return limit_.available(); }
  std::size_t waiting() const { return limit_.waiting(); }

 private:
  CountingLimit limit_;
};

}  // namespace radu::rt
