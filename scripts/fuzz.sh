#!/usr/bin/env bash
# Builds the JSON fuzz target with clang and libFuzzer (address and
# undefined-behaviour sanitizers) in build/fuzz and runs it for SECONDS
# (600 by default) with inputs of up to 64 KiB, starting from a seed corpus of
# request frames written to build/fuzz/corpus. Crashing inputs land in
# build/fuzz/artifacts/.
#   scripts/fuzz.sh [SECONDS]
# CXX picks another clang; RADU_FUZZ_CXXFLAGS adds compiler flags.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-600}"

RADU_EXTRA_PACKAGES="${RADU_EXTRA_PACKAGES:-} clang libclang-rt-14-dev" "$root/scripts/deps.sh"

cxx="${CXX:-clang++}"
extra_flags="${RADU_FUZZ_CXXFLAGS:-}"
out="$root/build/fuzz"
mkdir -p "$out/corpus" "$out/artifacts"

# libstdc++ declares std::expected only to a compiler that announces full
# C++20 concepts (__cpp_concepts >= 202002L); say so plainly instead of
# failing somewhere inside the build.
probe="$out/expected_probe.cpp"
printf '#include <expected>\nstd::expected<int, int> probe() { return 1; }\n' >"$probe"
# shellcheck disable=SC2086
if ! "$cxx" -std=c++2b $extra_flags -fsyntax-only "$probe" 2>"$out/expected_probe.log"; then
  echo "fuzz: $cxx cannot compile std::expected with this standard library" >&2
  echo "      ($("$cxx" -std=c++2b -dM -E -x c++ /dev/null | grep -m1 __cpp_concepts || true));" >&2
  echo "      see $out/expected_probe.log" >&2
  exit 2
fi

cmake -S "$root/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$extra_flags" >/dev/null
cmake --build "$out" --target json_fuzz

# Seeds: one of each request frame, some near misses, and the reader's edges.
seed=0
add_seed() {
  printf '%s' "$1" >"$out/corpus/seed-$seed"
  seed=$((seed + 1))
}
add_seed '{"op":"start","id":"t1","command":"make -j8","cwd":"/w","max_lifetime_secs":7200,"stderr":"separate","ring_session":null,"ship_url":"https://s/x","ship_token":"k","ship_stream":"main","ship_file":["a=/p/a"]}'
add_seed '{"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"merge":null}}'
add_seed '{"op":"status","id":["a","b"]}'
add_seed '{"id":"a","op":"log","offset":0,"max_bytes":65536}'
add_seed '{"op":"signal","id":"a","grace_ms":5000,"grace_ms":1}'
add_seed '{"op":"list","extra":[1,2.5e-3,-0,true,null]}'
add_seed '{"op":"sync","direction":"archive-up","plan":{"b":[1,{"c":"\u00e9\ud83d\ude00"}],"a":null},"roundTimeoutSecs":30}'
add_seed '{"op":"sync","direction":{"down":null},"plan":null}'
add_seed '{"op":"reexec"}'
add_seed '{"op":"stop","max_lifetime_secs":7200.5}'
add_seed '[18446744073709551615,-9223372036854775808,18446744073709551616,1e400,"\n\t\\\""]'
add_seed '[[[[[[[[[[[[[[[[{"a":[{"b":{}}]}]]]]]]]]]]]]]]]]'
add_seed $'{\r\n  "op" : "list" ,\r\n  "x" : [ ]\r\n}\n'

dict="$out/json.dict"
cat >"$dict" <<'DICT'
"{"
"}"
"["
"]"
","
":"
"\""
"\\u"
"\\ud83d\\ude00"
"true"
"false"
"null"
"-0"
"1e308"
"18446744073709551615"
"\"op\""
"\"start\""
"\"status\""
"\"log\""
"\"signal\""
"\"list\""
"\"sync\""
"\"reexec\""
"\"id\""
"\"command\""
"\"cwd\""
"\"max_lifetime_secs\""
"\"stderr\""
"\"merge\""
"\"separate\""
"\"ship_file\""
"\"ship_token\""
"\"offset\""
"\"max_bytes\""
"\"grace_ms\""
"\"direction\""
"\"plan\""
"\"roundTimeoutSecs\""
"\"down\""
"\"archive-up\""
"\"archive-down\""
DICT

"$out/json_fuzz" -max_len=65536 -max_total_time="$seconds" -timeout=10 -dict="$dict" \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus"
