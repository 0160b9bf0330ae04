// The chunk store of the door: one HTTP request per put or get at
// "<door>/v1/chunks/<name>" with the round's bearer token, each answer
// sorted into a result or a StoreError, and the one retry loop of door
// chunk requests, which repeats a request while the door does not answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "rt/time.hpp"
#include "sync/store.hpp"

namespace radu::sync {

// The time limit of one door request, from connecting to the end of the body.
inline constexpr std::chrono::seconds kDoorRequestLimit{60};

class DoorStore : public ChunkStore {
 public:
  // `request_limit` bounds each request; tests shorten it.
  explicit DoorStore(std::shared_ptr<net::HttpClient> client,
                     rt::Duration request_limit = kDoorRequestLimit)
      : client_(std::move(client)), request_limit_(request_limit) {}

  boost::asio::awaitable<StoreResult<void>> put(TransferSettings settings, std::string name,
                                                std::string bytes) override;
  boost::asio::awaitable<StoreResult<std::string>> get(TransferSettings settings,
                                                       std::string name) override;

 private:
  std::shared_ptr<net::HttpClient> client_;
  rt::Duration request_limit_;
};

// How one answer, or its absence, becomes the result of a put or a get.
StoreResult<void> put_outcome(const net::HttpResult<net::Response>& answer);
StoreResult<std::string> get_outcome(net::HttpResult<net::Response>&& answer);

// The pauses of with_door_retry: `first` after the first failed attempt,
// doubling up to `cap`, and at most `attempts` attempts.
struct DoorRetryTiming {
  rt::Duration first = std::chrono::milliseconds(100);
  rt::Duration cap = std::chrono::seconds(2);
  int attempts = 10;
};

// Whether a failed attempt counts as the door not being reached.
inline bool counts_as_unreachable(const StoreError& error) {
  return error.kind() == StoreError::Kind::Unanswered &&
         (error.detail() == "timed out" || error.detail() == "unreachable");
}

// Makes a request with `make` (a fresh one per attempt) until it succeeds,
// fails with anything but Unanswered, or `timing.attempts` attempts have
// failed; counts successes in `client.answered` and attempts that timed out
// or found the door unreachable in `client.unreachable`. The pauses sleep on
// the runtime's timer, so cancelling the caller ends them.
template <class T, class MakeRequest>
boost::asio::awaitable<StoreResult<T>> with_door_retry(DoorClient& client, MakeRequest make,
                                                       DoorRetryTiming timing = {}) {
  rt::Duration pause = timing.first;
  for (int attempt = 1;; ++attempt) {
    StoreResult<T> result = co_await make();
    if (result) {
      client.answered.fetch_add(1, std::memory_order_relaxed);
      co_return result;
    }
    if (result.error().kind() != StoreError::Kind::Unanswered) co_return result;
    if (counts_as_unreachable(result.error()))
      client.unreachable.fetch_add(1, std::memory_order_relaxed);
    if (attempt >= timing.attempts) co_return result;
    co_await rt::sleep(pause);
    pause = std::min(pause * 2, timing.cap);
  }
}

}  // namespace radu::sync
