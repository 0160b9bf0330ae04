#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, address and undefined-behaviour
# sanitizers) from the main project with RADU_FUZZ in build/fuzz (every
# module library instrumented; see fuzz/CMakeLists.txt) and runs each for
# SECONDS (600 by default):
# json_fuzz, the JSON reader, with inputs of up to 64 KiB from the seeds
# fuzz/seeds.py writes to build/fuzz/corpus; then translate_fuzz, an adapter's
# output through a session's reader, from fuzz/translate_seeds.py's seeds in
# build/fuzz/translate_corpus (new inputs accumulate there across runs). Exits
# nonzero when libFuzzer reports a crash, leak, timeout, out-of-memory or any
# sanitizer error; the input lands in build/fuzz/artifacts/ and the whole
# output in build/fuzz/<target>.log.
#   scripts/fuzz.sh [SECONDS]
#
# Compiler: the first of $CXX or the installed clang++ / clang++-N that can
# compile libstdc++'s std::expected and link -fsanitize=fuzzer (clang 14
# cannot: libstdc++ wants __cpp_concepts >= 202002L), else g++. g++ cannot
# emit the counters libFuzzer reads, only a call at the start of each basic
# block (-fsanitize-coverage=trace-pc), so with g++ fuzz/gcc_coverage.cpp turns
# those calls into edge counters registered with clang's libFuzzer runtime
# (from libclang-rt-14-dev); comparisons reach libFuzzer through
# -fsanitize-coverage=trace-cmp as they would from clang.
#
# RADU_FUZZ_CXXFLAGS adds compiler flags; RADU_FUZZ_ARGS adds libFuzzer
# options (e.g. "-use_value_profile=1 -jobs=4").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-600}"
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac

RADU_EXTRA_PACKAGES="${RADU_EXTRA_PACKAGES:-} libclang-rt-14-dev" "$root/scripts/deps.sh"

extra_flags="${RADU_FUZZ_CXXFLAGS:-}"
out="$root/build/fuzz"
mkdir -p "$out/corpus" "$out/artifacts"

# ---- Compiler ---------------------------------------------------------------

# True when clang++ $1 builds a libFuzzer target that uses std::expected.
clang_fuzzes() {
  local probe="$out/probe"
  mkdir -p "$probe"
  cat >"$probe/probe.cpp" <<'EOF'
#include <cstddef>
#include <cstdint>
#include <expected>
static std::expected<int, int> half(std::size_t n) {
  if (n % 2) return std::unexpected(1);
  return static_cast<int>(n / 2);
}
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t size) {
  return half(size).value_or(0) < 0;
}
EOF
  # shellcheck disable=SC2086
  "$1" -std=c++2b $extra_flags -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" \
    -o "$probe/probe" >"$probe/$(basename "$1").log" 2>&1
}

candidates=()
if [ -n "${CXX:-}" ]; then
  candidates=("$CXX")
else
  # Newest versioned clang first, then the unversioned one.
  mapfile -t versioned < <(compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -t- -k2 -rn -u)
  for c in "${versioned[@]}" clang++; do
    command -v "$c" >/dev/null && candidates+=("$c")
  done
fi

cxx=""
for c in "${candidates[@]}"; do
  if [[ "$(basename "$c")" == *clang* ]]; then
    if clang_fuzzes "$c"; then
      cxx="$c"
      break
    fi
    echo "fuzz: $c cannot build the target ($("$c" -std=c++2b -dM -E -x c++ /dev/null |
      grep -m1 __cpp_concepts || true)); see $out/probe/" >&2
  else
    cxx="$c"  # CXX names g++ (or another GCC)
    break
  fi
done
cxx="$(command -v "${cxx:-g++}")"

cmake_args=(-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra_flags"
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRADU_FUZZ=ON -DRADU_SANITIZE=ON -DRADU_TESTS=OFF)
if [[ "$(basename "$cxx")" != *clang* ]]; then
  # clang's libFuzzer runtime, newest first: Debian's per-version layout, then
  # the per-target one of newer LLVM releases.
  arch="$(uname -m)"
  runtime="$(compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-$arch.a" ||
    compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/$arch-*/libclang_rt.fuzzer.a" || true)"
  runtime="$(printf '%s\n' "$runtime" | sort -V | tail -n 1)"
  if [ -z "$runtime" ]; then
    echo "fuzz: no libFuzzer runtime archive (libclang_rt.fuzzer) under /usr/lib/llvm-*" >&2
    exit 2
  fi
  cmake_args+=(-DRADU_LIBFUZZER_ARCHIVE="$runtime")
  echo "fuzz: building with $cxx, coverage through fuzz/gcc_coverage.cpp and $runtime" >&2
else
  echo "fuzz: building with $cxx -fsanitize=fuzzer" >&2
fi

# A build directory configured for another compiler, or from another source
# directory (the fuzz directory once was a project of its own), starts over;
# the corpora stay.
if [ -f "$out/CMakeCache.txt" ] &&
  { [ "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$out/CMakeCache.txt")" != "$cxx" ] ||
    [ "$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$out/CMakeCache.txt")" != "$root" ]; }; then
  rm -rf "$out/CMakeCache.txt" "$out/CMakeFiles" "$out/build.ninja"
fi

cmake -S "$root" -B "$out" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$out" --target json_fuzz translate_fuzz

# ---- Run ---------------------------------------------------------------------

# Every sanitizer finding must end the run through libFuzzer's crash handler,
# which saves the input: UBSan aborts instead of exiting quietly.
# Settings already in the environment come last and win.
export ASAN_OPTIONS="detect_leaks=1:print_summary=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# run_target NAME CORPUS MAX_LEN [libFuzzer options...]: runs one target for
# SECONDS and exits 1 on any finding.
run_target() {
  local name="$1" corpus="$2" max_len="$3"
  shift 3
  local log="$out/$name.log" stamp="$out/.$name-started" status
  touch "$stamp"
  set +e
  # shellcheck disable=SC2086
  "$out/fuzz/$name" -max_len="$max_len" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$@" \
    ${RADU_FUZZ_ARGS:-} "$corpus" 2>&1 | tee "$log"
  status="${PIPESTATUS[0]}"
  set -e
  local found
  mapfile -t found < <(find "$out/artifacts" -type f -newer "$stamp" | sort)
  if [ "$status" -ne 0 ] || [ "${#found[@]}" -gt 0 ] ||
    grep -qE '^==[0-9]+==ERROR: |runtime error: |^SUMMARY: ' "$log"; then
    echo "fuzz: $name FAILED (libFuzzer exit status $status); see $log" >&2
    for f in "${found[@]}"; do
      echo "  $f: $(head -c 512 "$f" | od -An -tx1 | tr -d ' \n')" >&2
    done
    exit 1
  fi
  echo "fuzz: $name: no findings in $seconds s; corpus in $corpus" >&2
}

python3 "$root/fuzz/seeds.py" "$out/corpus"
run_target json_fuzz "$out/corpus" 65536 -dict="$root/fuzz/json.dict"

# An adapter's output through a session's reader; one seed exceeds 64 KiB.
mkdir -p "$out/translate_corpus"
python3 "$root/fuzz/translate_seeds.py" "$out/translate_corpus"
run_target translate_fuzz "$out/translate_corpus" 140000
