// Timers for coroutines: sleep(), sleep_until() and with_deadline(), which
// races an operation against a timer and cancels the operation when the timer
// wins.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/cancel.hpp"

namespace radu::rt {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// `text` as a decimal number of milliseconds; nullopt for anything else.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text);
// The environment variable `name` read by parse_milliseconds(); nullopt
// when it is unset. For test builds' timing replacements.
std::optional<std::chrono::milliseconds> env_milliseconds(const char* name);

// Suspends the coroutine for `duration`. Cancellation ends the wait with
// boost::system::system_error(operation_aborted).
asio::awaitable<void> sleep(Duration duration);

// Suspends the coroutine until `when`: not at all beyond a pass through the
// scheduler when it has passed, and until cancelled for
// Clock::time_point::max(). Cancellation ends the wait as for sleep().
asio::awaitable<void> sleep_until(Clock::time_point when);

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Starts `op` and a timer; waits for the first to finish and cancels the
// other, then waits for the cancelled one to unwind (its destructors run
// before this returns). Returns the op's outcome, or nullopt when the timer
// fired first and the op ended without a value. An op can still finish
// with a value after the timer fired: its result was already on its way
// (a reaper status or a queue item posted to it) when the cancellation
// came. That value is returned, not dropped: it is nowhere else any more.
template <class T>
asio::awaitable<std::optional<std::optional<T>>> race_timer(asio::awaitable<std::optional<T>> op,
                                                            Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, op_value, timer_error] = co_await std::move(wait);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::optional<std::optional<T>>(std::move(op_value));
  }
  if (timer_error) {
    // The timer did not expire: it was cancelled because this whole
    // operation is being cancelled from outside. Report that, not a timeout.
    throw_aborted();
  }
  if (!op_error && op_value) co_return std::optional<std::optional<T>>(std::move(op_value));
  co_return std::nullopt;
}

inline asio::awaitable<std::optional<int>> void_as_value(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::optional<int>(0);
}

}  // namespace detail

// Runs `op` with a time limit: its value when it finishes first (or when it
// still delivers one after the limit passed, see race_timer); nullopt when
// `limit` passes first, in which case `op` has been cancelled and has
// finished unwinding. An exception from `op` propagates at once (the time
// limit does not hold it back). Cancellation reaches whatever `op` is
// awaiting at that moment (timers, socket operations, run_blocking waits,
// queue pops, reaper waits).
// (For awaitable<void> the non-template overload below is chosen.)
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, Duration limit) {
  auto raced = detail::race_timer<T>(detail::wrap_optional<T>(std::move(op)), limit);
  auto outcome = co_await std::move(raced);
  if (!outcome) co_return std::nullopt;
  co_return std::move(**outcome);
}

// The same for operations without a value: true when `op` finished.
inline asio::awaitable<bool> with_deadline(asio::awaitable<void> op, Duration limit) {
  auto raced = detail::race_timer<int>(detail::void_as_value(std::move(op)), limit);
  auto outcome = co_await std::move(raced);
  co_return outcome.has_value();
}

}  // namespace radu::rt
