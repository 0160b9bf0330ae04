// Coverage feedback for libFuzzer from code compiled by g++.
//
// g++ has one kind of block instrumentation, -fsanitize-coverage=trace-pc: a
// call to __sanitizer_cov_trace_pc() at the start of every basic block (it
// also has trace-cmp, whose hooks libFuzzer takes as they are). The libFuzzer
// runtime we link is clang's, which only reads the "inline 8-bit counters"
// clang emits; its own __sanitizer_cov_trace_pc() prints "no longer
// supported" and exits. So this file supplies the counters: one array,
// registered with libFuzzer before main() exactly as clang's instrumentation
// registers its own, and a hook that bumps the counter of the edge just taken,
// the pair (previous block, this block) hashed into the array as AFL does.
// libFuzzer then clears, buckets and compares the counters as it would for
// clang-built code.
//
// Blocks are named by their offset in the executable, so an edge lands in the
// same counter in every process, as libFuzzer's -merge and -fork modes expect.
// The PC table handed over is synthetic (one entry per counter, none marked as
// a function entry): "cov:" counts the distinct edge counters hit, and
// -print_pcs / -print_coverage cannot name source lines.
//
// The edge into the first block of an input would otherwise depend on where
// the previous input ended, so the target is linked with
// -Wl,--wrap=LLVMFuzzerTestOneInput and the wrapper below starts each input
// afresh. The build links a copy of the runtime archive in which its
// __sanitizer_cov_trace_pc is a weak symbol, so the definition here wins.
// Nothing in this file may itself be instrumented (the hook would call
// itself); fuzz/CMakeLists.txt compiles it without -fsanitize-coverage and
// without sanitizers, and the attributes below say the same.
#include <cstddef>
#include <cstdint>

#define RADU_UNINSTRUMENTED \
  __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined))

extern "C" {
// libFuzzer's registration entry points.
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);
// The target's entry point, renamed by --wrap.
int __real_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Start of the executable's image, from the linker.
extern const char __executable_start[] __attribute__((visibility("hidden")));
}

namespace {

// 2^18 counters: room for the ~20k edges of the target with few collisions,
// while clearing and scanning them costs libFuzzer little per input.
constexpr unsigned kCounterBits = 18;
constexpr std::size_t kCounters = std::size_t{1} << kCounterBits;

alignas(64) std::uint8_t counters[kCounters];
// One {pc, flags} pair per counter.
std::uintptr_t pc_table[2 * kCounters];

// The current block's hash shifted right by one, so that A->B and B->A, and
// A->A, land on different counters.
thread_local std::uint64_t previous = 0;

RADU_UNINSTRUMENTED __attribute__((constructor)) void register_counters() {
  for (std::size_t i = 0; i < kCounters; ++i) {
    pc_table[2 * i] = i + 1;
    pc_table[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
}

}  // namespace

extern "C" {

RADU_UNINSTRUMENTED void __sanitizer_cov_trace_pc() {
  auto offset = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                reinterpret_cast<std::uintptr_t>(__executable_start);
  std::uint64_t here = offset * 0x9E3779B97F4A7C15ull;  // Fibonacci hashing
  std::uint8_t& counter = counters[(here ^ previous) >> (64 - kCounterBits)];
  counter += counter != 0xff;  // saturate: a wrap to zero would lose the edge
  previous = here >> 1;
}

RADU_UNINSTRUMENTED int __wrap_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  previous = 0;
  return __real_LLVMFuzzerTestOneInput(data, size);
}

// trace-cmp also reports floating-point comparisons; libFuzzer has no use
// for them.
RADU_UNINSTRUMENTED void __sanitizer_cov_trace_cmpf(float, float) {}
RADU_UNINSTRUMENTED void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
