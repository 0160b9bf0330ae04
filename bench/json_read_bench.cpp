// Throughput of the JSON reader and the request decoders on frames of the
// largest size a request line may reasonably reach (8 MiB), reported in
// bytes per second. Each input is also given to nlohmann::json::parse
// (BM_Nlohmann*), the baseline scripts/bench.sh prints beside the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "wire/protocol.hpp"

namespace {

constexpr std::size_t kFrameBytes = 8 << 20;

// A start frame whose command fills ~8 MiB: mostly plain text with an escape
// and a two-byte character now and then.
std::string big_start_frame() {
  std::string command;
  command.reserve(kFrameBytes + 64);
  const std::string line = "printf 'step %d\\n' \\\"$i\\\" >> /var/log/build-caf\xC3\xA9.log; ";
  while (command.size() < kFrameBytes) command += line;
  return "{\"op\":\"start\",\"id\":\"bench\",\"command\":\"" + command +
         "\",\"cwd\":\"/w\",\"max_lifetime_secs\":7200,\"stderr\":\"merge\",\"ship_file\":[]}";
}

// ~8 MiB of arrays nested to the deepest legal level, each innermost one
// holding a few small values.
std::string nested_frame() {
  // Under the outer list and above the innermost object.
  const std::size_t depth = radu::json::kMaxDepth - 2;
  std::string chunk =
      std::string(depth, '[') + "1,-2.5,\"s\",{\"k\":null},true" + std::string(depth, ']');
  std::string out = "[";
  while (out.size() < kFrameBytes) {
    if (out.size() > 1) out += ',';
    out += chunk;
  }
  out += ']';
  return out;
}

// ~8 MiB of numbers in a plan, integers and decimals alternating.
std::string numbers_frame() {
  std::string out = "{\"op\":\"sync\",\"direction\":\"down\",\"plan\":[";
  for (std::uint64_t i = 0; out.size() < kFrameBytes; ++i) {
    if (i) out += ',';
    out += std::to_string(i * 7919);
    out += ',';
    out += std::to_string(i) + ".25e-3";
  }
  out += "]}";
  return out;
}

void run_read(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto v = radu::json::read(frame);
    if (!v) state.SkipWithError(v.error().render().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(frame.size()));
}

void BM_ReadStartFrame8MiB(benchmark::State& state) {
  static const std::string frame = big_start_frame();
  run_read(state, frame);
}
BENCHMARK(BM_ReadStartFrame8MiB)->Unit(benchmark::kMillisecond);

void BM_RequestLineStart8MiB(benchmark::State& state) {
  // The daemon's whole path: parse, route, decode into a Task.
  static const std::string frame = big_start_frame();
  for (auto _ : state) {
    auto in = radu::wire::route_line(frame);
    if (!std::holds_alternative<radu::wire::Task>(in)) state.SkipWithError("not a task");
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_RequestLineStart8MiB)->Unit(benchmark::kMillisecond);

void BM_ReadNestedArrays8MiB(benchmark::State& state) {
  static const std::string frame = nested_frame();
  run_read(state, frame);
}
BENCHMARK(BM_ReadNestedArrays8MiB)->Unit(benchmark::kMillisecond);

void BM_ReadNumbers8MiB(benchmark::State& state) {
  static const std::string frame = numbers_frame();
  run_read(state, frame);
}
BENCHMARK(BM_ReadNumbers8MiB)->Unit(benchmark::kMillisecond);

void BM_RequestLineSmall(benchmark::State& state) {
  const std::string frame =
      "{\"op\":\"log\",\"id\":\"task-0001\",\"offset\":1048576,\"max_bytes\":65536}";
  for (auto _ : state) {
    auto in = radu::wire::route_line(frame);
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RequestLineSmall);

// Baselines: the same inputs through nlohmann::json::parse.

void run_nlohmann(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) state.SkipWithError("nlohmann::json::parse refused the input");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(frame.size()));
}

void BM_NlohmannStartFrame8MiB(benchmark::State& state) {
  static const std::string frame = big_start_frame();
  run_nlohmann(state, frame);
}
BENCHMARK(BM_NlohmannStartFrame8MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannNestedArrays8MiB(benchmark::State& state) {
  static const std::string frame = nested_frame();
  run_nlohmann(state, frame);
}
BENCHMARK(BM_NlohmannNestedArrays8MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannNumbers8MiB(benchmark::State& state) {
  static const std::string frame = numbers_frame();
  run_nlohmann(state, frame);
}
BENCHMARK(BM_NlohmannNumbers8MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannSmall(benchmark::State& state) {
  const std::string frame =
      "{\"op\":\"log\",\"id\":\"task-0001\",\"offset\":1048576,\"max_bytes\":65536}";
  for (auto _ : state) {
    auto v = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_NlohmannSmall);

}  // namespace

BENCHMARK_MAIN();
