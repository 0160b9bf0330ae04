#include "rt/runtime.hpp"

#include <exception>

#include <boost/asio/executor_work_guard.hpp>

namespace radu::rt {

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : context(1), pool(&asio::make_service<BlockingPool>(context, options.blocking)) {}
  // The pool's running jobs post their results into the context, so it stops
  // while the context is still whole.
  ~Impl() { pool->stop(); }

  asio::io_context context;
  BlockingPool* pool;
};

Result<Runtime> Runtime::create(RuntimeOptions options) {
  try {
    return Runtime(std::make_unique<Impl>(options));
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("cannot start the runtime"));
  }
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

asio::io_context& Runtime::io_context() { return impl_->context; }
asio::any_io_executor Runtime::executor() { return impl_->context.get_executor(); }
BlockingPool& Runtime::blocking_pool() { return *impl_->pool; }

void Runtime::drive(const bool& done) {
  // Keeps run() from returning merely because nothing is queued: the main
  // coroutine may be waiting for a push from another thread.
  auto work = asio::make_work_guard(impl_->context);
  while (!done) {
    impl_->context.restart();
    impl_->context.run();
  }
}

}  // namespace radu::rt
