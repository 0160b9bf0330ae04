// Helpers for tests that run the asynchronous kit: a runtime made or the test
// fails, polls for what should happen soon (from a plain thread or from a
// coroutine), a gate for blocking-pool jobs, and the daemon's reaping loop.
#pragma once

#include <fcntl.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "rt/reaper.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace radu::test_support {

using namespace std::chrono_literals;

// Generous bound for things that should happen "soon"; only a broken
// implementation gets near it.
inline constexpr auto kSoon = std::chrono::seconds(20);

// Whether `fd` is open with FD_CLOEXEC set.
inline bool has_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

inline rt::Runtime make_runtime(rt::RuntimeOptions options = {}) {
  auto created = rt::Runtime::create(options);
  if (!created) throw std::runtime_error(created.error().render());
  return std::move(*created);
}

// Polls `pred` from a plain thread until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::steady_clock::duration limit = kSoon) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The same from a coroutine, letting the scheduler run meanwhile.
inline boost::asio::awaitable<bool> eventually_async(
    std::function<bool()> pred, std::chrono::steady_clock::duration limit = kSoon) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await rt::sleep(1ms);
  }
  co_return true;
}

// A door blocking-pool jobs wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // True once open; false if `limit` passed first.
  bool wait(std::chrono::steady_clock::duration limit = kSoon) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the daemon's loop does with its Reaper: reap on every SIGCHLD, and
// once at the start for children that ended before the signal_set existed.
// Start it detached; it runs until its Runtime is destroyed.
inline boost::asio::awaitable<void> reap_on_sigchld(rt::Reaper* reaper) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGCHLD);
  rt::restart_calls_after_sigchld();
  reaper->reap_children();
  for (;;) {
    co_await signals.async_wait(boost::asio::use_awaitable);
    reaper->reap_children();
  }
}

}  // namespace radu::test_support
