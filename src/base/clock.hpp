// Wall-clock time for records and lifetimes, behind an interface so that
// tests can set the time instead of waiting for it.
#pragma once

#include <atomic>
#include <cstdint>

namespace radu {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch; 0 for a time before it.
  virtual std::uint64_t unix_time_ms() const = 0;
};

// The system's clock.
const Clock& system_clock();

// A clock that stands where it is set; for tests. Safe to read from any
// thread while another sets it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t ms = 0) : ms_(ms) {}
  std::uint64_t unix_time_ms() const override { return ms_.load(std::memory_order_acquire); }
  void set(std::uint64_t ms) { ms_.store(ms, std::memory_order_release); }
  void advance(std::uint64_t ms) { ms_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> ms_;
};

}  // namespace radu
