// One tunnel coroutine (a dial loop, a tunnel session) run as a task on a
// runtime of its own thread, so that the test thread can script the fake
// platform with blocking waits meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/tunnel/connection.hpp"
#include "rt/stop_signal.hpp"
#include "rt/task_handle.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::agent::testing {

// Pings far apart and the ready answer awaited for 10 s, so that only the
// silence limit given ends a quiet tunnel.
inline tunnel::TunnelTiming quiet_timing(rt::Duration silence_limit) {
  tunnel::TunnelTiming timing;
  timing.ping_interval = std::chrono::seconds(30);
  timing.silence_limit = silence_limit;
  timing.ready_timeout = std::chrono::seconds(10);
  return timing;
}

// The whole text of an outbound message, its rest written out.
inline std::string whole_text(tunnel::Outbound message) {
  std::string text = std::move(message.text);
  if (message.rest) message.rest->write(text, static_cast<std::size_t>(message.rest->left()));
  return text;
}

// The task's outcome is kept for the test; the runtime keeps running (for
// the pumps and request tasks the task left) until the fixture ends, which
// aborts the task if it still runs.
template <class T>
class RunningTask {
 public:
  // `start` is called on the runtime's thread and gives the coroutine.
  explicit RunningTask(std::function<boost::asio::awaitable<T>()> start)
      : outcome_(promise_.get_future()) {
    thread_ = std::thread([this, start = std::move(start)] {
      rt::Runtime rt = test_support::make_runtime();
      auto body = run(start);
      rt.run(std::move(body));
    });
  }
  ~RunningTask() {
    finish_.raise();
    thread_.join();
  }
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;

  // The outcome, waiting up to `limit` for it.
  std::optional<T> outcome(std::chrono::milliseconds limit) {
    if (outcome_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return outcome_.get();
  }
  bool ended() { return outcome_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  boost::asio::awaitable<void> deliver(std::function<boost::asio::awaitable<T>()> start) {
    auto produced = start();
    promise_.set_value(co_await std::move(produced));
  }
  boost::asio::awaitable<void> run(std::function<boost::asio::awaitable<T>()> start) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::TaskHandle::spawn(ex, deliver(std::move(start)));
    co_await finish_.wait();
    task.abort();
    auto waited = rt::with_deadline(task.wait(), std::chrono::seconds(5));
    co_await std::move(waited);
  }

  std::promise<T> promise_;
  std::shared_future<T> outcome_;
  rt::StopSignal finish_;
  std::thread thread_;
};

}  // namespace radu::agent::testing
