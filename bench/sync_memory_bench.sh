#!/usr/bin/env bash
# The daemon's resident memory after many sync rounds and a quiet spell,
# against its resident memory after the first round, in the same run.
#
#   bench/sync_memory_bench.sh
#
# Generates two versions of one small tree (bench/gen_down_tree.py with two
# seeds: RADU_BENCH_MEMORY_SMALL (400) small files and
# RADU_BENCH_MEMORY_LARGE_MIB (48) MiB in three large files, 8 MiB chunks),
# puts their chunks into the in-memory door (fast_door) and starts the
# daemon as a throw-away user whose home is a fresh directory. Then it runs
# RADU_BENCH_MEMORY_ROUNDS (200) rounds one after another, each writing
# everything it lays:
#
#   round 1          down, the first version
#   round 2          archive-up of the home (one layer, 1 MiB chunks)
#   rounds 3, 4, ... down of the second version, down of the first, and
#                    archive-down of the layer of round 2, in turn
#
# The daemon's VmRSS is read RADU_BENCH_MEMORY_SETTLE_SECS (2) after the
# first round's answer, and again after the last round and
# RADU_BENCH_MEMORY_QUIET_SECS (60) without requests. Prints both beside the
# bound 1.5 x the first + 8 MB, and whether the last is within it. Runs as
# root (it adds and removes the user). The binaries come from
# RADU_BENCH_BUILD (build/bench), as for bench/down_bench.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${RADU_BENCH_BUILD:-$root/build/bench}"
radu="$out/tandor-radu"
fast_door="$out/bench/fast_door"
small="${RADU_BENCH_MEMORY_SMALL:-400}"
large_mib="${RADU_BENCH_MEMORY_LARGE_MIB:-48}"
rounds="${RADU_BENCH_MEMORY_ROUNDS:-200}"
settle="${RADU_BENCH_MEMORY_SETTLE_SECS:-2}"
quiet="${RADU_BENCH_MEMORY_QUIET_SECS:-60}"

source "$root/bench/lib.sh"

bench_need_tools setpriv useradd userdel python3
bench_need_radu_and_door
bench_need_root
[ "$rounds" -ge 3 ] || { echo "bench: RADU_BENCH_MEMORY_ROUNDS must be 3 or more" >&2; exit 1; }

bench_tmpdir radu-memory-bench

token="bench-door-token"
bench_start_door "$fast_door" "$token"
origin="http://127.0.0.1:$door_port"

home="$tmp/home"
mkdir -p "$home"
echo "== generating two versions of $small small files and $large_mib MiB of large files" >&2
for seed in 1 2; do
  python3 "$root/bench/gen_down_tree.py" "$tmp/source-$seed" "$home/tree" --origin "$origin" \
    --token "$token" --plan "$tmp/down-$seed.json" --small "$small" --large-mib "$large_mib" \
    --large-files 3 --chunk-bytes 8388608 --concurrency 8 --seed "$seed" >/dev/null
  chmod 0644 "$tmp/down-$seed.json"
  rm -rf "$tmp/source-$seed"
done
bench_archive_up_plan "$tmp/up.json" "$token"

bench_add_user "radu-memory-$$" "$home"
bench_serve_as_user

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$daemon_pid/status"; }

# Runs the round of DIRECTION with PLAN; its answer goes to $tmp/answer.json.
round() {
  as_user "$radu" sync --direction "$1" --plan "$2" >"$tmp/answer.json" ||
    fail_with_log "the $1 round failed: $(head -c 400 "$tmp/answer.json")"
  if grep -q '"error"' "$tmp/answer.json"; then
    fail_with_log "the $1 round failed: $(head -c 400 "$tmp/answer.json")"
  fi
}

round down "$tmp/down-1.json"
sleep "$settle"
first_kb="$(rss_kb)"

round archive-up "$tmp/up.json"
python3 - "$tmp/answer.json" "$origin" "$token" "$tmp/archive-down.json" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
plan = {"door": sys.argv[2], "token": sys.argv[3], "concurrency": 8,
        "layers": [{"layer": answer["layer"], "chunks": answer["chunks"], "deleted": []}],
        "roundTimeoutSecs": 3600}
json.dump(plan, open(sys.argv[4], "w"))
PY
chmod 0644 "$tmp/archive-down.json"

started="$(now)"
for ((i = 3; i <= rounds; i++)); do
  case $(((i - 3) % 3)) in
    0) round down "$tmp/down-2.json" ;;
    1) round down "$tmp/down-1.json" ;;
    2) round archive-down "$tmp/archive-down.json" ;;
  esac
done
ended="$(now)"
busy_kb="$(rss_kb)"
sleep "$quiet"
last_kb="$(rss_kb)"

python3 - "$first_kb" "$busy_kb" "$last_kb" "$rounds" "$quiet" "$(elapsed "$started" "$ended")" <<'PY'
import sys
first, busy, last, rounds, quiet = map(int, sys.argv[1:6])
secs = float(sys.argv[6])
bound = 1.5 * first + 7812  # 8 MB in KiB
within = "yes" if last <= bound else "no"
print(f"daemon RSS after {rounds} sync rounds ({secs:.1f} s) and {quiet} s quiet: {last} kB "
      f"({busy} kB at the last answer) | after the first round: {first} kB | "
      f"ratio {last / first:.2f} | bound 1.5x + 8 MB: {bound:.0f} kB | within: {within}")
PY
