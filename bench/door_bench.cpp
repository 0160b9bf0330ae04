// Puts and then gets N chunks through the door chunk store (the HTTP client
// and the answer checks that sync rounds use), `--concurrency` requests at a
// time, and prints the wall time of each phase:
//
//   door_bench --origin http://127.0.0.1:PORT --token T [--chunks 2000]
//              [--chunk-bytes 1048576] [--concurrency 8]
//
// prints "put <seconds>" and "get <seconds>" lines; exits 1 when a request
// fails or a chunk comes back with the wrong size. The chunk names are
// 64-digit hexadecimal counters: the benchmark's door does not check them
// against the bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/alloc.hpp"
#include "sync/door_store.hpp"

#include "bench_util.hpp"

namespace {

namespace asio = boost::asio;
using radu::sync::DoorStore;
using radu::sync::TransferSettings;

struct Options {
  std::string origin, token;
  std::size_t chunks = 2000, chunk_bytes = 1 << 20, concurrency = 8;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--origin", &o.origin},
                      {"--token", &o.token},
                      {"--chunks", &o.chunks},
                      {"--chunk-bytes", &o.chunk_bytes},
                      {"--concurrency", &o.concurrency}});
  if (o.origin.empty()) throw std::runtime_error("--origin is required");
  if (o.concurrency == 0) throw std::runtime_error("--concurrency must be positive");
  return o;
}

std::string chunk_name(std::size_t i) {
  char name[65];
  std::snprintf(name, sizeof name, "%064zx", i);
  return name;
}

struct Phase {
  std::size_t next = 0;
  std::size_t failures = 0;
  std::string first_failure;
};

asio::awaitable<void> put_worker(DoorStore& store, const TransferSettings& settings,
                                 const Options& o, const std::string& bytes, Phase& phase) {
  while (phase.next < o.chunks) {
    const std::size_t i = phase.next++;
    auto result = co_await store.put(settings, chunk_name(i), bytes);
    if (!result && phase.failures++ == 0) phase.first_failure = result.error().message();
  }
}

asio::awaitable<void> get_worker(DoorStore& store, const TransferSettings& settings,
                                 const Options& o, Phase& phase) {
  while (phase.next < o.chunks) {
    const std::size_t i = phase.next++;
    auto result = co_await store.get(settings, chunk_name(i));
    if (!result) {
      if (phase.failures++ == 0) phase.first_failure = result.error().message();
    } else if (result->size() != o.chunk_bytes) {
      if (phase.failures++ == 0) phase.first_failure = "chunk of the wrong size";
    }
  }
}

// Runs `concurrency` workers to their end. The client's pool keeps a timer
// for its idle connections, so the io_context is stopped when the last
// worker is done instead of being run out of work.
template <class StartWorker>
double timed_phase(asio::io_context& io, const Options& o, Phase& phase, StartWorker start) {
  const auto began = bench::Clock::now();
  std::size_t running = o.concurrency;
  for (std::size_t w = 0; w < o.concurrency; ++w)
    asio::co_spawn(io, start(), [&](std::exception_ptr error) {
      if (error && phase.failures++ == 0) phase.first_failure = "a worker failed";
      if (--running == 0) io.stop();
    });
  io.restart();
  io.run();
  return bench::seconds_since(began);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    // The daemon's allocator settings, so that buffers are reused as there.
    radu::alloc::keep_large_blocks_on_heap();
    asio::io_context io;
    auto client = radu::net::make_client(io.get_executor(), radu::net::ClientSettings{});
    if (!client) throw std::runtime_error(client.error().render());
    DoorStore store(*client);
    TransferSettings settings;
    settings.door = o.origin;
    settings.token = o.token;

    std::string bytes(o.chunk_bytes, '\0');
    std::mt19937_64 random(42);
    for (char& c : bytes) c = static_cast<char>(random());

    Phase put;
    const double put_secs =
        timed_phase(io, o, put, [&] { return put_worker(store, settings, o, bytes, put); });
    Phase get;
    const double get_secs =
        timed_phase(io, o, get, [&] { return get_worker(store, settings, o, get); });
    for (const Phase* p : {&put, &get}) {
      if (p->failures) {
        std::fprintf(stderr, "door_bench: %zu failed request(s); first: %s\n", p->failures,
                     p->first_failure.c_str());
        return 1;
      }
    }
    std::printf("put %.3f\nget %.3f\n", put_secs, get_secs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "door_bench: %s\n", e.what());
    return 2;
  }
}
