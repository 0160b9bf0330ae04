// Gives memory back to the system once a burst of clients has gone. glibc
// keeps what a burst freed (the buffers of many connections, the frames
// queued for many readers) in its free lists, resident, for reuse that may
// never come; malloc_trim(0) hands every free page back. A TrimAfterBurst
// counts the clients that hold such memory: when the last one leaves and
// at least `burst` clients came since the last trim, one trim runs on the
// blocking pool, at once or, with a `delay`, once that much time has passed
// without a client (so that what the last client's caller still holds, an
// answer being written, is freed first). A single client at a time never
// trims unless `burst` is 1, so a steady trickle of requests costs nothing;
// a trim never runs twice at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "rt/time.hpp"

namespace radu::rt {

class TrimAfterBurst {
 public:
  struct State;

  // One client, counted while it lives.
  class Client {
   public:
    Client() = default;
    Client(Client&& other) noexcept = default;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { leave(); }

   private:
    friend class TrimAfterBurst;
    Client(std::shared_ptr<State> state, boost::asio::any_io_executor executor)
        : state_(std::move(state)), executor_(std::move(executor)) {}
    void leave() noexcept;
    std::shared_ptr<State> state_;
    boost::asio::any_io_executor executor_;
  };

  explicit TrimAfterBurst(std::size_t burst, Duration delay = Duration::zero());

  // Counts a client until the answer is destroyed; the trim it may start
  // runs on the blocking pool of `executor`'s context.
  Client enter(boost::asio::any_io_executor executor);

  // The trims started so far (a delayed one once its delay has passed).
  std::uint64_t trims() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace radu::rt
