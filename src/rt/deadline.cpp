/*
 * Implements the waits: until_passed re-reads due() after each expiry, and finished_by waits on
 * the op's timer, which the op's handler cancels.
 */
#include "rt/deadline.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace radu::rt {

namespace asio = boost::asio;

Clock::time_point later(Clock::time_point from, Duration by) {
  if (by <= Duration::zero()) return from;
  // Comparing against the room left avoids overflow; from + by could wrap past max().
  if (Clock::time_point::max() - from < by) return Clock::time_point::max();
  return from + by;
}

Clock::time_point ProgressDeadline::due() const {
  auto due = Clock::time_point::max();
  if (end_) due = std::min(due, *end_);
  if (quiet_) due = std::min(due, later(last_progress_, *quiet_));
  return due;
}

asio::awaitable<void> until_passed(const ProgressDeadline& deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Re-read on each wake: moved() may have pushed the due time later, so the loop sleeps again.
    const auto due = deadline.due();
    if (Clock::now() >= due) co_return;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<bool> finished_by(PendingOpPtr op, Clock::time_point deadline) {
  if (op->finished) co_return true;
  op->timer.expires_at(deadline);
  boost::system::error_code ec;
  co_await op->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Checked before ec: the handler's own cancel yields operation_aborted, which must not count as
  // the coroutine's cancellation.
  if (op->finished) co_return true;
  throw_if_aborted(ec);
  co_return false;
}

}  // namespace radu::rt
