/*
 * FakeRing wraps a FakeHttpServer whose handler hands each request to a shared State, which
 * records it with its arrival time, wakes waiters, and returns the next scripted reply or the
 * fallback. All accessors lock the same mutex, so a test can push replies and read arrivals while
 * the server's threads are serving.
 */
#include "fakes/fake_ring.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace radu::fakes {

struct FakeRing::State {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::deque<Reply> script;
  Reply fallback = Reply::answer(204);
  std::vector<Arrival> arrivals;

  Reply serve(const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    arrivals.push_back({request, std::chrono::steady_clock::now()});
    arrived.notify_all();
    if (script.empty()) return fallback;
    Reply reply = std::move(script.front());
    script.pop_front();
    return reply;
  }
};

FakeRing::FakeRing() : FakeRing(Options{}) {}

// The handler holds its own shared_ptr to State, so State outlives any request the server is still
// serving.
FakeRing::FakeRing(Options options)
    : state_(std::make_shared<State>()),
      server_([state = state_](const ReceivedRequest& request) { return state->serve(request); },
              FakeHttpServer::Options{.tls = options.tls}) {}

FakeRing::~FakeRing() = default;

std::string FakeRing::url() const { return server_.origin() + "/rpc"; }
std::string FakeRing::origin() const { return server_.origin(); }
std::uint16_t FakeRing::port() const { return server_.port(); }

void FakeRing::push_replies(std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  for (Reply& reply : replies) state_->script.push_back(std::move(reply));
}

void FakeRing::set_default(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

std::vector<FakeRing::Arrival> FakeRing::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrivals;
}

std::size_t FakeRing::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrivals.size();
}

// The predicate form returns true as soon as n requests have arrived, at once for n of 0, and
// false only on timeout.
bool FakeRing::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->arrivals.size() >= n; });
}

}  // namespace radu::fakes
