// How a cancelled operation leaves this kit, written once: by the exception
// boost::system::system_error(operation_aborted), so that it never reads like
// a result or an ordinary failure. throw_aborted() throws it,
// throw_if_aborted() for an operation that ended with that code,
// throw_if_cancelled() for a coroutine whose cancellation state shows a
// cancellation; is_cancellation() tells it from a failure once caught.
#pragma once

#include <exception>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace radu::rt {

// Throws system_error(operation_aborted).
[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Throws system_error(ec) when `ec` is operation_aborted.
inline void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Throws operation_aborted when the coroutine was cancelled while it was
// suspended: a wake-up and a cancellation may meet in one turn. Called as
// throw_if_cancelled(co_await asio::this_coro::cancellation_state), a plain
// call rather than a coroutine of its own, so a wait costs no extra frame.
inline void throw_if_cancelled(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none) throw_aborted();
}

// Whether `error` is the cancellation: system_error(operation_aborted), also
// when nested awaitable operators wrapped it in multiple_exceptions (an
// abort reaching all operands is still one abort). False for null.
bool is_cancellation(std::exception_ptr error);

}  // namespace radu::rt
