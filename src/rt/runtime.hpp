// The runtime: one io_context driven by the thread that calls run() (the
// scheduler thread), plus the blocking pool for work that must not run there.
// run() drives one top-level coroutine to completion and returns its result.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "rt/blocking.hpp"

namespace radu::rt {

namespace asio = boost::asio;

struct RuntimeOptions {
  BlockingOptions blocking;
};

namespace detail {

template <class T>
struct RunSlot {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

// Runs the top-level coroutine and stores its value. (co_spawn itself would
// require a default-constructible value type.)
template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> main, std::shared_ptr<RunSlot<T>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(main);
    slot->value.emplace();
  } else {
    slot->value.emplace(co_await std::move(main));
  }
}

// Completion of the top-level coroutine: records an exception and stops the
// io_context so that run() regains control.
template <class T>
struct RunDone {
  std::shared_ptr<RunSlot<T>> slot;
  asio::io_context* context;

  void operator()(std::exception_ptr error) {
    slot->error = std::move(error);
    slot->done = true;
    context->stop();
  }
};

}  // namespace detail

class Runtime {
 public:
  // Builds the io_context and the blocking pool; fails only if the system
  // refuses the resources (e.g. no descriptors left for epoll).
  static Result<Runtime> create(RuntimeOptions options = {});

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  // Stops the blocking pool (queued jobs are dropped, running ones are waited
  // for), then destroys the io_context together with every coroutine still
  // suspended in it.
  ~Runtime();

  asio::io_context& io_context();
  asio::any_io_executor executor();
  BlockingPool& blocking_pool();

  // Runs `main` on the calling thread until it completes and returns its
  // result; an exception escaping `main` is rethrown here. Other coroutines
  // spawned meanwhile keep their state and continue at the next run(). Not
  // reentrant: never call it from inside a coroutine of this runtime.
  template <class T>
  T run(asio::awaitable<T> main) {
    auto slot = std::make_shared<detail::RunSlot<T>>();
    asio::co_spawn(io_context(), detail::run_into<T>(std::move(main), slot),
                   detail::RunDone<T>{slot, &io_context()});
    drive(slot->done);
    if (slot->error) std::rethrow_exception(slot->error);
    if constexpr (!std::is_void_v<T>) return std::move(*slot->value);
  }

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  void drive(const bool& done);

  std::unique_ptr<Impl> impl_;
};

}  // namespace radu::rt
