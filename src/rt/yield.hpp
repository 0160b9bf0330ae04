// yield_now(): lets every other task that is ready run before the calling
// coroutine goes on. A loop whose passes may all complete without waiting
// (a queue with room, a buffer with something in it) calls it once per pass,
// so that it can never hold the one scheduler thread for itself: timers,
// signals and other tasks get their turn, and an abort takes effect there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace radu::rt {

namespace asio = boost::asio;

// Resumes through the back of the executor's queue, never inline.
// Cancellation (before or during the turn) throws
// system_error(operation_aborted).
inline asio::awaitable<void> yield_now() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace radu::rt
