// Starting coroutines nobody waits for. An exception escaping such a
// coroutine is logged and dropped; it never reaches the io_context's run()
// and never ends the process.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace radu::rt {

namespace asio = boost::asio;

// Starts `task` on `executor` (it first runs when the scheduler gets to it,
// never inside this call). If it ends with an exception, that is logged at
// WARN, target tandor_radu::runtime, with message `what` and field "error".
void start_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::string_view what);

// The text logged for an exception: what() for standard exceptions.
std::string describe_exception(const std::exception_ptr& error);

}  // namespace radu::rt
