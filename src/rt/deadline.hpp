// Deadlines that the runtime's own timers do not cover, and how a cancelled
// operation leaves. A ProgressDeadline is a fixed end and a longest stretch
// without progress, the moment it passes moving on with every sign of
// progress (a byte sent or received), and until_passed() waits for it. A
// PendingOp is one operation started with a plain completion handler and
// awaited on a timer that the handler cancels, so that waiting for it can end
// at a deadline without cancelling the operation itself (the caller then
// closes what it runs on). throw_if_aborted() (rt/cancel.hpp) turns an
// operation that a cancellation ended into the exception every await of this
// kit throws.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "rt/cancel.hpp"
#include "rt/time.hpp"

namespace radu::rt {

// `from` + `by`, held at the clock's end instead of overflowing; `from` when
// `by` is not positive.
Clock::time_point later(Clock::time_point from, Duration by);

class ProgressDeadline {
 public:
  // `end`: passes at that moment; `quiet`: passes once no progress was made
  // for that long (counted from construction or the last moved()). Either
  // may be absent; with neither the deadline never passes.
  ProgressDeadline(std::optional<Clock::time_point> end, std::optional<Duration> quiet,
                   Clock::time_point now = Clock::now())
      : end_(end), quiet_(quiet), last_progress_(now) {}

  // Progress was made now.
  void moved(Clock::time_point now = Clock::now()) { last_progress_ = now; }

  bool bounded() const { return end_.has_value() || quiet_.has_value(); }
  Clock::time_point last_progress() const { return last_progress_; }
  // When the deadline passes as things stand (the clock's end when never).
  Clock::time_point due() const;

 private:
  std::optional<Clock::time_point> end_;
  std::optional<Duration> quiet_;
  Clock::time_point last_progress_;
};

// Returns once `deadline` has passed, looking again at its due time whenever
// the time it waited for comes (progress may have moved it meanwhile). The
// deadline must outlive the wait. Cancellation ends the wait with
// system_error(operation_aborted).
boost::asio::awaitable<void> until_passed(const ProgressDeadline& deadline);

// One operation started with a completion handler made by done(); shared
// between that handler and the waiting coroutine.
struct PendingOp {
  explicit PendingOp(const boost::asio::any_io_executor& executor)
      : timer(executor, Clock::time_point::max()) {}
  boost::asio::steady_timer timer;
  bool finished = false;
  boost::system::error_code ec;
};
using PendingOpPtr = std::shared_ptr<PendingOp>;

// The completion handler of a PendingOp: records the error code (further
// arguments are dropped) and wakes the waiter. `keep` is held until the
// operation completes (the state the operation works on, when the waiter
// may give up on it first).
template <class Keep = std::nullptr_t>
struct OpDone {
  PendingOpPtr op;
  Keep keep{};
  template <class... Rest>
  void operator()(boost::system::error_code ec, Rest&&...) const {
    op->finished = true;
    op->ec = ec;
    op->timer.cancel();
  }
};

inline PendingOpPtr make_pending_op(const boost::asio::any_io_executor& executor) {
  return std::make_shared<PendingOp>(executor);
}

template <class Keep = std::nullptr_t>
OpDone<Keep> done(const PendingOpPtr& op, Keep keep = {}) {
  return OpDone<Keep>{op, std::move(keep)};
}

// Waits for `op` until `deadline`: true once it finished, false when the
// deadline passed first (the operation then still runs). A cancellation of
// the waiting coroutine ends the wait with system_error(operation_aborted)
// unless the operation finished in the same turn.
boost::asio::awaitable<bool> finished_by(PendingOpPtr op, Clock::time_point deadline);

}  // namespace radu::rt
