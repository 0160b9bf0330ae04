// Room for the token holder among the connections of `agent serve`. Every
// open connection is registered here, in the order of its accept, with
// whether one of its requests has shown the token. Those that have not are
// the ones let go when room runs short: the oldest of them is evicted (its
// task cancelled) when the connections near the share of the process's
// descriptors they may take, when an accept finds the descriptors nearly
// all in use (other work holds them too), when more connections without
// the token are open than the memory set aside for them holds, or when an
// accept fails for want of descriptors. A connection that has shown the
// token is never evicted. Scheduler thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <utility>

#include "rt/task_handle.hpp"

namespace radu::agent::http {

// The most connections without the token kept open at once: a flood of
// idle ones costs at most this many connections' memory (each some tens of
// KiB, an HTTP/2 session's included).
inline constexpr std::size_t kMostUnauthenticated = 4096;

struct AdmissionLimits {
  // The most connections open at once, evicted ones on their way out
  // aside: beyond them the oldest connection without the token makes room.
  std::size_t most_connections = std::numeric_limits<std::size_t>::max();
  // An accepted descriptor numbered at or above this one means that few
  // are left (the kernel hands out the lowest free number), whatever holds
  // them: the oldest connection without the token makes room.
  int crowded_descriptor = std::numeric_limits<int>::max();
  std::size_t most_unauthenticated = kMostUnauthenticated;
};

// The limits under a descriptor limit of `descriptors`: an eighth of them,
// and at least 32, is kept for the token holder's connections and for what
// its requests open (adapter pipes, ledger files); connections may take the
// rest.
AdmissionLimits admission_limits(std::uint64_t descriptors);
// The same for the process's own RLIMIT_NOFILE (its soft limit).
AdmissionLimits process_admission_limits();

class Admission {
  struct State;
  // Where a connection stands: waiting to show the token, shown, or
  // evicted and on its way out.
  enum class Place { Waiting, Shown, Leaving };
  struct Entry {
    rt::TaskHandle task;
    Place place = Place::Waiting;
  };

 public:
  // One connection's place, held by its task: it leaves when the ticket is
  // destroyed. An empty ticket (default-constructed) stands for nothing.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { leave(); }

    // One of the connection's requests carried the right bearer token: the
    // connection is never evicted from now on.
    void authenticate();
    bool authenticated() const;

   private:
    friend class Admission;
    Ticket(std::shared_ptr<State> state, std::list<Entry>::iterator entry)
        : state_(std::move(state)), entry_(entry) {}
    void leave() noexcept;
    std::shared_ptr<State> state_;
    std::list<Entry>::iterator entry_;
  };

  explicit Admission(AdmissionLimits limits);

  // Registers a connection accepted on descriptor `fd`, after making room
  // for it when the limits call for that. `start` is given the connection's
  // ticket and returns the handle of the task it started with it, which an
  // eviction aborts. (The task does not run before this returns.)
  template <class Start>
  void admit(int fd, Start&& start) {
    make_room(fd);
    Ticket ticket = enter();
    rt::TaskHandle& task = ticket.entry_->task;  // list nodes stay where they are
    task = std::forward<Start>(start)(std::move(ticket));
  }

  // Evicts the oldest connection that has not shown the token: its task is
  // aborted, and it no longer counts as waiting. False when there is none.
  bool evict_oldest();

  // Connections registered and not yet gone, evicted ones included until
  // their tasks end.
  std::size_t open() const;
  // Connections that have not shown the token and are not evicted.
  std::size_t unauthenticated() const;

 private:
  void make_room(int fd);
  Ticket enter();

  std::shared_ptr<State> state_;
};

}  // namespace radu::agent::http
