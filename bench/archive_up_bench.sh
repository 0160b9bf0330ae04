#!/usr/bin/env bash
# Archive-up through the daemon against `tar -cf - . | zstd -3 -T0 | sha256sum`
# over the same home, in the same run. Nothing is asserted about speed.
#
#   bench/archive_up_bench.sh
#
# Generates a home of about RADU_BENCH_UP_ENTRIES (30000) entries and
# RADU_BENCH_UP_MEGABYTES (1536) MiB (bench/gen_archive_home.py: text,
# slices of the machine's binaries, random data), starts the in-memory door
# (fast_door, 8 threads) and the daemon as a throw-away user whose home is
# that tree (the daemon packs the home of its user from the user database),
# runs one full `sync archive-up` with concurrency 8 and 1 MiB chunks, and
# prints its time beside the baseline's, their ratio, the layer's size and
# the daemon's peak RSS (VmHWM). Runs as root (it adds and removes the user).
#
# The binaries come from RADU_BENCH_BUILD (build/bench): tandor-radu and
# bench/fast_door, built by scripts/bench.sh or by
#   cmake --preset bench && cmake --build --preset bench --target tandor-radu fast_door
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${RADU_BENCH_BUILD:-$root/build/bench}"
radu="$out/tandor-radu"
fast_door="$out/bench/fast_door"
entries="${RADU_BENCH_UP_ENTRIES:-30000}"
megabytes="${RADU_BENCH_UP_MEGABYTES:-1536}"

source "$root/bench/lib.sh"

bench_need_tools tar zstd sha256sum setpriv useradd userdel python3
bench_need_radu_and_door
bench_need_root

bench_tmpdir radu-up-bench

# ---- the home -------------------------------------------------------------
home="$tmp/home"
bench_gen_archive_home "$home" "$entries" "$megabytes"
bench_add_user "radu-up-$$" "$home"

# ---- baseline -------------------------------------------------------------
# Both runs read a home the generator has just written (a warm page cache).
started="$(now)"
base_bytes="$(cd "$home" && tar -cf - . | zstd -3 -T0 -q | tee >(sha256sum >"$tmp/base.sum") | wc -c)"
ended="$(now)"
base_secs="$(elapsed "$started" "$ended")"

# ---- the door and the daemon ----------------------------------------------
token="bench-door-token"
bench_start_door "$fast_door" "$token"
bench_serve_as_user
bench_archive_up_plan "$tmp/plan.json" "$token"

started="$(now)"
as_user "$radu" sync --direction archive-up --plan "$tmp/plan.json" >"$tmp/answer.json" ||
  fail_with_log "archive-up failed: $(cat "$tmp/answer.json")"
ended="$(now)"
up_secs="$(elapsed "$started" "$ended")"
hwm="$(awk '/^VmHWM:/ { print $2, $3 }' "/proc/$daemon_pid/status")"

python3 - "$tmp/answer.json" "$up_secs" "$base_secs" "$base_bytes" "$bytes" "$hwm" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
up, base, base_bytes, content = float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
hwm = sys.argv[6]
if "error" in answer:
    sys.exit(f"bench: archive-up failed: {answer['error']}")
mib = content / 2**20
print(f"archive-up of {answer['files']} entries ({mib:.0f} MiB): {up:.3f} s ({mib / up:.0f} MiB/s),"
      f" layer {answer['bytes']} bytes in {len(answer['chunks'])} chunks"
      f" | tar | zstd -3 -T0 | sha256sum: {base:.3f} s ({mib / base:.0f} MiB/s),"
      f" {base_bytes} bytes | ratio {up / base:.2f}")
print(f"archive-up daemon peak RSS (VmHWM): {hwm}")
PY
