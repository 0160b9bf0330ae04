// Counters and flags whose release is tied to a scope: an in-flight counter
// with a guard that decrements it exactly once, and a flag that admits one
// round of some work at a time. The guards release on every way out of a
// scope, including exceptions and the destruction of a cancelled coroutine.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace radu::rt {

class InFlight;

// Holds one unit of an InFlight counter; gives it back on destruction or
// earlier through release(), exactly once.
class InFlightGuard {
 public:
  InFlightGuard() noexcept = default;
  InFlightGuard(InFlightGuard&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)) {}
  InFlightGuard& operator=(InFlightGuard&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::exchange(other.counter_, nullptr);
    }
    return *this;
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }

  // Decrements the counter now; later calls and the destructor do nothing.
  inline void release() noexcept;
  bool active() const noexcept { return counter_ != nullptr; }

 private:
  friend class InFlight;
  explicit InFlightGuard(std::atomic<std::uint64_t>* counter) noexcept : counter_(counter) {}
  std::atomic<std::uint64_t>* counter_ = nullptr;
};

// Counts operations in progress. Usually a long-lived (static) object; the
// count is safe to read from any thread.
class InFlight {
 public:
  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Counts one more operation until the returned guard releases it.
  // `before`, when given, receives the count this entry found, read in the
  // same atomic step (so two entries never find the same count).
  [[nodiscard]] InFlightGuard enter(std::uint64_t* before = nullptr) noexcept {
    const std::uint64_t found = count_.fetch_add(1, std::memory_order_acq_rel);
    if (before) *before = found;
    return InFlightGuard(&count_);
  }
  std::uint64_t current() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

inline void InFlightGuard::release() noexcept {
  if (auto* c = std::exchange(counter_, nullptr)) c->fetch_sub(1, std::memory_order_acq_rel);
}

// Holds a OneRoundFlag raised; lowers it on destruction (or release()).
class RoundGuard {
 public:
  RoundGuard(RoundGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  RoundGuard& operator=(RoundGuard&& other) noexcept {
    if (this != &other) {
      release();
      flag_ = std::exchange(other.flag_, nullptr);
    }
    return *this;
  }
  RoundGuard(const RoundGuard&) = delete;
  RoundGuard& operator=(const RoundGuard&) = delete;
  ~RoundGuard() { release(); }

  void release() noexcept {
    if (auto* f = std::exchange(flag_, nullptr)) f->store(false, std::memory_order_release);
  }

 private:
  friend class OneRoundFlag;
  explicit RoundGuard(std::atomic<bool>* flag) noexcept : flag_(flag) {}
  std::atomic<bool>* flag_ = nullptr;
};

// Admits one round at a time: try_acquire() succeeds only while no other
// RoundGuard from this flag is alive.
class OneRoundFlag {
 public:
  OneRoundFlag() = default;
  OneRoundFlag(const OneRoundFlag&) = delete;
  OneRoundFlag& operator=(const OneRoundFlag&) = delete;

  [[nodiscard]] std::optional<RoundGuard> try_acquire() noexcept {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      return std::nullopt;
    return RoundGuard(&busy_);
  }
  bool busy() const noexcept { return busy_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace radu::rt
