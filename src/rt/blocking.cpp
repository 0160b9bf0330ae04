#include "rt/blocking.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "rt/detached.hpp"

namespace radu::rt {

asio::execution_context::id BlockingPool::id;

struct BlockingPool::State {
  explicit State(BlockingOptions o) : options(o) {}

  const BlockingOptions options;

  std::mutex mutex;
  std::condition_variable wake;     // idle threads wait here
  std::condition_variable drained;  // stop() waits here for threads == 0
  std::deque<Job> queue;
  std::size_t threads = 0;
  // Every queued job is matched with the one thread that will take it: an
  // idle thread a submit claimed (a wake-up in `notified`), a thread started
  // for it, or, for a job queued while no thread could be claimed or
  // started (`unclaimed`), the next thread that becomes idle. So a thread
  // that goes for the queue always finds a job there, and a busy thread is
  // always one with a job of its own.
  // Threads waiting for work and not yet claimed by a submit.
  std::size_t idle = 0;
  // Wake-ups handed out by submit and not yet taken by a waiting thread.
  std::size_t notified = 0;
  // Queued jobs that no thread was claimed or started for.
  std::size_t unclaimed = 0;
  std::uint64_t submitted = 0;
  bool stopping = false;
};

namespace {

void run_job(BlockingPool::Job& job) {
  try {
    job();
  } catch (...) {
    log::warn(log::target::runtime, "blocking job failed",
              {{"error", describe_exception(std::current_exception())}});
  }
}

// With the thread counted in `idle` (and the lock held): waits until a
// submit claims it or an unclaimed job is waiting (true: a job is queued for
// it), or until the idle timeout passes or the pool stops (false, the thread
// no longer counted).
bool wait_for_work(std::unique_lock<std::mutex>& lock, BlockingPool::State& st) {
  const auto deadline = std::chrono::steady_clock::now() + st.options.idle_timeout;
  for (;;) {
    if (st.notified > 0) {
      // A submit counted this thread (or another idle one) out of `idle`.
      --st.notified;
      return true;
    }
    if (st.stopping) {
      --st.idle;
      return false;
    }
    if (st.unclaimed > 0) {
      --st.unclaimed;
      --st.idle;
      return true;
    }
    if (st.wake.wait_until(lock, deadline) == std::cv_status::timeout && st.notified == 0 &&
        st.unclaimed == 0) {
      --st.idle;
      return false;
    }
  }
}

void worker(std::shared_ptr<BlockingPool::State> st) {
  std::unique_lock lock(st->mutex);
  for (;;) {
    if (st->stopping) break;
    if (!st->queue.empty()) {
      BlockingPool::Job job = std::move(st->queue.front());
      st->queue.pop_front();
      lock.unlock();
      run_job(job);
      // The thread counts as idle before the job is destroyed: what the job
      // holds (a permit of a limit, say) is given back only then, so the
      // submit it lets through finds this thread instead of starting one.
      lock.lock();
      ++st->idle;
      lock.unlock();
      job = nullptr;
      lock.lock();
    } else {
      ++st->idle;
    }
    if (!wait_for_work(lock, *st)) break;
  }
  // OpenSSL's state of this thread (its error queue, made by any digest)
  // goes now, while the thread still counts: left to the thread's exit, it
  // would be freed after the pool has let the process end, and a leak check
  // at that moment finds it unowned.
  OPENSSL_thread_stop();
  --st->threads;
  st->drained.notify_all();
}

BlockingOptions normalized(BlockingOptions options) {
  if (options.max_threads == 0) options.max_threads = 1;
  return options;
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& context)
    : BlockingPool(context, BlockingOptions{}) {}

BlockingPool::BlockingPool(asio::execution_context& context, BlockingOptions options)
    : asio::execution_context::service(context),
      options_(normalized(options)),
      state_(std::make_shared<State>(options_)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::shutdown() { stop(); }

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) {
    lock.unlock();
    job = nullptr;
    return false;
  }
  state_->queue.push_back(std::move(job));
  ++state_->submitted;
  if (state_->idle > 0) {
    --state_->idle;
    ++state_->notified;
    state_->wake.notify_one();
    return true;
  }
  if (state_->threads < options_.max_threads) {
    ++state_->threads;
    try {
      std::thread(worker, state_).detach();
      return true;
    } catch (const std::system_error& e) {
      --state_->threads;
      // The job stays queued: a running thread takes it when it finishes, or
      // a thread that a later submit starts takes it after its own.
      log::warn(log::target::runtime, "could not start a blocking thread", {{"error", e.what()}});
    }
  }
  ++state_->unclaimed;
  return true;
}

void BlockingPool::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->unclaimed = 0;
    state_->wake.notify_all();
  }
  dropped.clear();
  std::unique_lock lock(state_->mutex);
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

BlockingPool::Stats BlockingPool::stats() const {
  std::lock_guard lock(state_->mutex);
  return Stats{state_->threads, state_->idle, state_->queue.size(), state_->submitted};
}

BlockingPool& blocking_pool(asio::execution_context& context) {
  return asio::use_service<BlockingPool>(context);
}

BlockingPool& blocking_pool(const asio::any_io_executor& executor) {
  return blocking_pool(asio::query(executor, asio::execution::context));
}

namespace detail {

std::exception_ptr operation_aborted_exception() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

}  // namespace detail

}  // namespace radu::rt
