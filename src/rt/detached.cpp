/*
 * Runs fire-and-forget coroutines whose exceptions the co_spawn completion handler turns into one
 * warning log entry.
 */
#include "rt/detached.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"

namespace radu::rt {

namespace {

struct LogFailure {
  std::string what;
  void operator()(std::exception_ptr error) const noexcept {
    // A null pointer means the coroutine finished normally, so nothing is logged.
    if (!error) return;
    try {
      log::warn(log::target::runtime, what, {{"error", describe_exception(error)}});
    } catch (...) {
      // Nothing sensible is left to do when logging itself fails.
    }
  }
};

}  // namespace

std::string describe_exception(const std::exception_ptr& error) {
  try {
    // Rethrowing is the only way to recover the exception's type from an exception_ptr.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void start_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::string_view what) {
  asio::co_spawn(executor, std::move(task), LogFailure{std::string(what)});
}

}  // namespace radu::rt
