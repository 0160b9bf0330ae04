// yield_now(): lets every other task that is ready run before the calling
// coroutine goes on. A loop whose passes may all complete without waiting
// (a queue with room, a buffer with something in it) calls it once per pass,
// so that it can never hold the one scheduler thread for itself: timers,
// signals and other tasks get their turn, and an abort takes effect there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/cancel.hpp"

namespace radu::rt {

namespace asio = boost::asio;

// Resumes through the back of the executor's queue, never inline.
// Cancellation (before or during the turn) throws
// system_error(operation_aborted).
inline asio::awaitable<void> yield_now() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  throw_if_cancelled(co_await asio::this_coro::cancellation_state);
}

}  // namespace radu::rt
