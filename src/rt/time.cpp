/*
 * Holds the millisecond parsing and the two sleeps; each sleep builds a steady_timer on the
 * awaiting coroutine's executor and awaits it, so the timer lives in the coroutine frame until the
 * wait ends.
 */
#include "rt/time.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace radu::rt {

std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text) {
  const auto ms = text::parse_decimal(text);
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
}

std::optional<std::chrono::milliseconds> env_milliseconds(const char* name) {
  const char* value = std::getenv(name);
  // A set but unparsable value also gives nullopt, through parse_milliseconds.
  if (value == nullptr) return std::nullopt;
  return parse_milliseconds(value);
}

asio::awaitable<void> sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace radu::rt
