// Every limit, period and pause of the daemon and its children, in one value
// that is passed to whoever waits. The defaults below are the production
// values; tests pass shorter ones so that they need not wait, and a clock
// they can set.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.hpp"
#include "wire/records.hpp"

namespace radu::task {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The pauses and the window of the shipping worker.
struct ShipTiming {
  milliseconds poll_pause = seconds(2);
  milliseconds first_retry_pause = seconds(1);
  milliseconds retry_pause_cap = seconds(30);
  // Shipping gives up at the first failure this long after the task's end.
  milliseconds window = seconds(600);
  // Plain http to 127.0.0.1 is refused; nothing turns this on in the product.
  bool allow_loopback_http = false;
  // An upload whose connection moves no byte in either direction for this
  // long counts as unanswered (and is retried): a healthy transfer has no
  // time limit, but a half-open connection must not hold a worker for ever.
  milliseconds no_progress = seconds(60);
  // Wall-clock time against which the window is measured.
  const Clock* clock = &system_clock();
};

// The calls to the ring target: the ring delivery's pauses between its three
// attempts, and the limit of one whole exchange (ring and login refresh).
struct RingTiming {
  milliseconds first_retry_pause{250};
  milliseconds second_retry_pause{500};
  milliseconds request_limit = seconds(5);
};

struct Timing {
  // Connections: reading the request line, and running one task operation.
  milliseconds read_deadline = seconds(10);
  milliseconds task_deadline = seconds(60);
  // The start handshake: how often, and how far apart, the daemon looks for
  // the supervisor child's records.
  int handshake_attempts = 500;
  milliseconds handshake_pause{10};
  // Stops: the grace of a stop whose record gives none (and of an expiry),
  // how long `signal` waits beyond the grace and how often it looks, and how
  // often the supervisor child looks for the stop record.
  std::uint64_t default_grace_ms = wire::kDefaultGraceMs;
  milliseconds signal_extra_wait{5000};
  milliseconds signal_poll{25};
  milliseconds stop_poll{50};
  // How long the supervisor child waits before it tries again to write the
  // task's end (<id>.exit, <id>.expired) to a full disk.
  milliseconds exit_retry_pause = seconds(1);
  // Re-exec: the new image's version check, the wait for requests in flight,
  // and how often both look.
  milliseconds version_check_limit = seconds(10);
  milliseconds quiet_wait_limit = seconds(30);
  milliseconds handoff_poll{20};
  // How long a temporary of a task record must have stood unchanged before
  // the sweep takes it for one whose writer was killed and removes it. A
  // temporary lives for one write of a record; the longest are a start's
  // (its request record holds up to 64 MiB, flushed), all within the start's
  // task_deadline. Ten times that leaves room for a disk that is slow to
  // flush.
  milliseconds stale_temporary_age = 10 * task_deadline;
  // The loop's interval timers, and the pause after a failed accept.
  milliseconds sweep_period = seconds(1);
  milliseconds login_period = seconds(60);
  milliseconds spare_period = seconds(3600);
  milliseconds accept_retry_pause{100};
  ShipTiming ship;
  RingTiming ring;
  // Wall-clock time for records and lifetimes.
  const Clock* clock = &system_clock();
};

}  // namespace radu::task
