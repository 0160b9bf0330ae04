/*
 * Counts clients under one shared mutex: enter() adds one, and Client::leave() decides whether the
 * last departure trims. With zero delay the trim is committed at once; otherwise a timer checks
 * again after the delay. The trimming flag, cleared when the job ends or cannot start, keeps trims
 * from overlapping.
 */
#include "rt/trim.hpp"

#include <malloc.h>

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "rt/blocking.hpp"

namespace radu::rt {

struct TrimAfterBurst::State {
  State(std::size_t b, Duration d) : burst(b), delay(d) {}
  const std::size_t burst;
  const Duration delay;
  std::mutex mutex;
  std::size_t active = 0;
  std::size_t since_trim = 0;  // clients that came since the last trim
  bool trimming = false;       // a trim is waiting for its delay or running
  // Counted when a trim is committed: at once with zero delay, at the timer's expiry otherwise.
  std::uint64_t trims = 0;
};

namespace {

// Runs the trim that `state` counted on the blocking pool of `executor`.
void start_trim(const std::shared_ptr<TrimAfterBurst::State>& state,
                const boost::asio::any_io_executor& executor) {
  auto job = [state] {
    ::malloc_trim(0);
    // Clearing trimming only after malloc_trim returns keeps a second trim from starting while
    // this one runs.
    std::lock_guard lock(state->mutex);
    state->trimming = false;
  };
  // A job the pool refuses never runs, so trimming is cleared here or no later leave could trim.
  if (!blocking_pool(executor).submit(std::move(job))) {
    std::lock_guard lock(state->mutex);
    state->trimming = false;
  }
}

}  // namespace

TrimAfterBurst::TrimAfterBurst(std::size_t burst, Duration delay)
    : state_(std::make_shared<State>(burst, delay)) {}

TrimAfterBurst::Client TrimAfterBurst::enter(boost::asio::any_io_executor executor) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->active;
    ++state_->since_trim;
  }
  return Client(state_, std::move(executor));
}

std::uint64_t TrimAfterBurst::trims() const {
  std::lock_guard lock(state_->mutex);
  return state_->trims;
}

TrimAfterBurst::Client& TrimAfterBurst::Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

void TrimAfterBurst::Client::leave() noexcept {
  // Moving the state out makes a second leave, or one on a moved-from client, return at once.
  std::shared_ptr<State> state = std::move(state_);
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    // With burst 3, three clients enter (since_trim 3); the first two leaves see active 2 and 1
    // and return, the third sees 0 and trims.
    if (--state->active > 0 || state->since_trim < state->burst || state->trimming) return;
    state->trimming = true;
    if (state->delay == Duration::zero()) {
      state->since_trim = 0;
      ++state->trims;
    }
  }
  if (state->delay == Duration::zero()) {
    start_trim(state, executor_);
    return;
  }
  try {
    // The handler holds the timer's shared_ptr, keeping the timer alive until its wait completes.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor_, state->delay);
    timer->async_wait([state, timer, executor = executor_](boost::system::error_code error) {
      {
        std::lock_guard lock(state->mutex);
        // A client that came meanwhile trims when it leaves: what came
        // since the last trim still counts.
        if (error || state->active > 0) {
          state->trimming = false;
          return;
        }
        state->since_trim = 0;
        ++state->trims;
      }
      start_trim(state, executor);
    });
  } catch (...) {
    // Clearing trimming lets a later leave trim; the catch also keeps the exception inside this
    // noexcept function.
    std::lock_guard lock(state->mutex);
    state->trimming = false;
  }
}

}  // namespace radu::rt
