#include "rt/trim.hpp"

#include <malloc.h>

#include <mutex>
#include <utility>

#include "rt/blocking.hpp"

namespace radu::rt {

struct TrimAfterBurst::State {
  explicit State(std::size_t b) : burst(b) {}
  const std::size_t burst;
  std::mutex mutex;
  std::size_t active = 0;
  std::size_t since_trim = 0;  // clients that came since the last trim
  bool trimming = false;
  std::uint64_t trims = 0;
};

TrimAfterBurst::TrimAfterBurst(std::size_t burst) : state_(std::make_shared<State>(burst)) {}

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
  std::shared_ptr<State> state = std::move(state_);
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (--state->active > 0 || state->since_trim < state->burst || state->trimming) return;
    state->since_trim = 0;
    state->trimming = true;
    ++state->trims;
  }
  auto job = [state] {
    ::malloc_trim(0);
    std::lock_guard lock(state->mutex);
    state->trimming = false;
  };
  if (!blocking_pool(executor_).submit(std::move(job))) {
    std::lock_guard lock(state->mutex);
    state->trimming = false;
  }
}

}  // namespace radu::rt
