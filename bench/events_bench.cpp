// Measures a session's event buffer on the runtime's one thread, each figure
// beside a baseline measured in the same run:
//
//   events_bench [--events 100000] [--readers 100] [--samples 100000]
//                [--rounds 3]
//
// Fan-out: one producer coroutine appends `--events` single events (small
// JSON objects) to one session while `--readers` event streams drain it;
// the baseline pushes the same values into as many rt::Queues, each drained
// by a coroutine of its own. The producer yields to the scheduler after
// every append, as a producer handling one adapter message per turn does.
// The rate counts the appends that every reader received, over the time
// from the first append to the last reader's last event; each side runs
// `--rounds` times, alternating, and the median is printed.
//
// Latency: one stream waits in next(); the time from append_events
// returning to next() resuming with that event, over `--samples` events
// one at a time, beside the time from asio::post to the posted handler.
//
// Prints one line per figure; nothing is asserted about speed. Exits 1 when
// a stream ends early, fails or yields an event out of order.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/events.hpp"
#include "agent/session/manager.hpp"
#include "base/alloc.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

#include "bench_util.hpp"

namespace {

namespace asio = boost::asio;
using bench::Clock;
using bench::micros_since;
using nlohmann::json;
using radu::agent::EventStream;
using radu::agent::Session;
using radu::agent::SessionInit;
using namespace std::chrono_literals;

struct Options {
  std::size_t events = 100000, readers = 100, samples = 100000, rounds = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--events", &o.events},
                      {"--readers", &o.readers},
                      {"--samples", &o.samples},
                      {"--rounds", &o.rounds}});
  if (o.events == 0 || o.readers == 0 || o.samples == 0 || o.rounds == 0)
    throw std::runtime_error("every count must be positive");
  return o;
}

// A session with no adapter process behind it, retaining the production
// default of events.
std::shared_ptr<Session> make_session() {
  return std::make_shared<Session>(SessionInit{.id = "sesn_bench",
                                               .cwd = "/",
                                               .system = "",
                                               .created_at = radu::agent::utc_timestamp(),
                                               .ledger_root = std::nullopt,
                                               .permission_mode = "plan",
                                               .retained_events = 10000});
}

json message(std::size_t n) {
  return json{{"type", "agent.message"}, {"text", "m" + std::to_string(n)}};
}

// Lets every handler queued so far run before this coroutine goes on.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Where the readers of one fan-out run report.
struct FanOut {
  explicit FanOut(std::size_t count) : readers(count), received(count) {}
  std::size_t readers;
  std::size_t finished = 0;
  std::vector<std::size_t> received;  // per reader
  Clock::time_point last_done;
  std::string failure;  // the first one
  void fail(std::string what) {
    if (failure.empty()) failure = std::move(what);
  }
  void done(std::size_t reader, std::size_t count) {
    received[reader] = count;
    if (++finished == readers) last_done = Clock::now();
  }
};

// Completion of a spawned reader: an exception counts as a failure and
// still lets the run end.
struct ReaderDone {
  FanOut* fan;
  void operator()(std::exception_ptr error) const {
    if (!error) return;
    ++fan->finished;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fan->fail(std::string("a reader threw: ") + e.what());
    }
  }
};

asio::awaitable<void> drain_stream(EventStream stream, std::size_t reader, std::size_t target,
                                   FanOut& fan) {
  std::size_t got = 0;
  while (got < target) {
    auto item = co_await stream.next();
    if (!item) {
      fan.fail("a stream ended after " + std::to_string(got) + " events");
      break;
    }
    if (!*item) {
      fan.fail("a stream failed: " + item->error().message);
      break;
    }
    if ((**item)->seq != got + 1) {
      fan.fail("a stream skipped to event " + std::to_string((**item)->seq));
      break;
    }
    ++got;
  }
  fan.done(reader, got);
}

asio::awaitable<void> drain_queue(radu::rt::Queue<json>& queue, std::size_t reader,
                                  std::size_t target, FanOut& fan) {
  std::size_t got = 0;
  while (got < target) {
    auto value = co_await queue.pop();
    if (!value) {
      fan.fail("a queue closed after " + std::to_string(got) + " values");
      break;
    }
    ++got;
  }
  fan.done(reader, got);
}

// Waits for the last reader, then answers the appends every reader
// received per second since `began`.
asio::awaitable<double> fan_out_rate(FanOut& fan, Clock::time_point began) {
  while (fan.finished < fan.readers) co_await radu::rt::sleep(1ms);
  if (!fan.failure.empty()) throw std::runtime_error(fan.failure);
  const std::size_t all = *std::min_element(fan.received.begin(), fan.received.end());
  co_return static_cast<double>(all) / std::chrono::duration<double>(fan.last_done - began).count();
}

asio::awaitable<double> stream_fan_out(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  auto session = make_session();
  FanOut fan(o.readers);
  for (std::size_t r = 0; r < o.readers; ++r) {
    auto stream = radu::agent::open_event_stream(session, std::nullopt);
    if (!stream) throw std::runtime_error("cannot open a stream: " + stream.error().message);
    asio::co_spawn(ex, drain_stream(std::move(*stream), r, o.events, fan), ReaderDone{&fan});
  }
  while (session->newest_cursor.waiting() < o.readers) co_await radu::rt::sleep(1ms);

  const auto began = Clock::now();
  for (std::size_t i = 0; i < o.events; ++i) {
    std::vector<json> events;
    events.push_back(message(i));
    {
      std::lock_guard guard(session->lock);
      radu::agent::append_events(*session, session->state, std::move(events));
    }
    co_await yield();
  }
  co_return co_await fan_out_rate(fan, began);
}

// The same values each reader of a stream receives: the message with the
// id, cursor and time stamp the buffer adds, one copy per queue.
asio::awaitable<double> queue_fan_out(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<radu::rt::Queue<json>>> queues;
  FanOut fan(o.readers);
  for (std::size_t r = 0; r < o.readers; ++r) {
    queues.push_back(std::make_unique<radu::rt::Queue<json>>());
    asio::co_spawn(ex, drain_queue(*queues.back(), r, o.events, fan), ReaderDone{&fan});
  }
  co_await radu::rt::sleep(10ms);  // every consumer waits in pop()

  const auto began = Clock::now();
  for (std::size_t i = 0; i < o.events; ++i) {
    json event = message(i);
    const std::string seq = std::to_string(i + 1);
    event["id"] = "sevt_" + seq;
    event["processed_at"] = radu::agent::utc_timestamp();
    event["cursor"] = seq;
    for (auto& queue : queues) queue->push(event);
    co_await yield();
  }
  co_return co_await fan_out_rate(fan, began);
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles percentiles(const std::vector<double>& micros) {
  return {bench::percentile(micros, 0.50), bench::percentile(micros, 0.99)};
}

// Shared by the latency reader and the appending coroutine.
struct Probe {
  Clock::time_point sent;
  std::vector<double> micros;
  std::string failure;
};

asio::awaitable<void> latency_reader(EventStream stream, std::size_t count, Probe& probe) {
  for (std::size_t i = 0; i < count; ++i) {
    auto item = co_await stream.next();
    const double micros = micros_since(probe.sent);
    if (!item || !*item) {
      probe.failure = "the latency stream ended or failed";
      co_return;
    }
    probe.micros.push_back(micros);
  }
}

// The first 1000 samples warm the caches and the allocator and are left out.
constexpr std::size_t kWarmUp = 1000;

asio::awaitable<Percentiles> stream_latency(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  auto session = make_session();
  auto stream = radu::agent::open_event_stream(session, std::nullopt);
  if (!stream) throw std::runtime_error("cannot open a stream: " + stream.error().message);
  const std::size_t total = kWarmUp + o.samples;
  Probe probe;
  probe.micros.reserve(total);
  FanOut fan(1);
  asio::co_spawn(ex, latency_reader(std::move(*stream), total, probe), ReaderDone{&fan});
  for (std::size_t i = 0; i < total; ++i) {
    // The reader is back in next() before each append.
    while (session->newest_cursor.waiting() < 1) {
      if (!probe.failure.empty() || fan.finished) break;
      co_await yield();
    }
    if (!probe.failure.empty() || fan.finished) break;
    std::vector<json> events;
    events.push_back(message(i));
    {
      std::lock_guard guard(session->lock);
      radu::agent::append_events(*session, session->state, std::move(events));
    }
    probe.sent = Clock::now();
    co_await yield();
  }
  if (!fan.failure.empty()) throw std::runtime_error(fan.failure);
  if (!probe.failure.empty()) throw std::runtime_error(probe.failure);
  if (probe.micros.size() != total) throw std::runtime_error("the latency stream missed events");
  co_return percentiles(std::vector<double>(probe.micros.begin() + kWarmUp, probe.micros.end()));
}

struct Hop {
  Probe* probe;
  void operator()() const { probe->micros.push_back(micros_since(probe->sent)); }
};

asio::awaitable<Percentiles> post_latency(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t total = kWarmUp + o.samples;
  Probe probe;
  probe.micros.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    probe.sent = Clock::now();
    asio::post(ex, Hop{&probe});
    co_await yield();  // queued behind the hop, so it has run
  }
  if (probe.micros.size() != total) throw std::runtime_error("a posted handler did not run");
  co_return percentiles(std::vector<double>(probe.micros.begin() + kWarmUp, probe.micros.end()));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    // The daemon's allocator settings.
    radu::alloc::keep_large_blocks_on_heap();
    auto runtime = radu::rt::Runtime::create();
    if (!runtime) throw std::runtime_error(runtime.error().render());

    std::vector<double> streams, queues;
    for (std::size_t round = 0; round < o.rounds; ++round) {
      streams.push_back(runtime->run(stream_fan_out(o)));
      queues.push_back(runtime->run(queue_fan_out(o)));
    }
    const double x = bench::median(streams), y = bench::median(queues);
    std::printf(
        "agent events, appends/s into one session with %zu streams draining it: %.0f | %zu "
        "rt::Queue consumers of the same values: %.0f | ratio %.2f\n",
        o.readers, x, o.readers, y, x / y);

    const Percentiles stream = runtime->run(stream_latency(o));
    const Percentiles hop = runtime->run(post_latency(o));
    std::printf(
        "agent events, append→stream latency p50/p99: %.2f / %.2f µs | bare asio::post hop "
        "p50/p99: %.2f / %.2f µs | ratio of p50s %.2f\n",
        stream.p50, stream.p99, hop.p50, hop.p99, stream.p50 / hop.p50);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "events_bench: %s\n", e.what());
    return 1;
  }
}
