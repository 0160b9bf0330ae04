#!/usr/bin/env bash
# Installs what is missing, builds the release binary and the benchmarks in
# build/bench, and runs each benchmark against a baseline measured in the same
# run, printing one line per figure: the project's number, the baseline's and
# their ratio. Nothing is asserted about speed.
#
#   socket round trips   64 clients of `list` and `status` against a daemon on
#                        a fresh machine home | a bare epoll echo server
#   task start           200 starts of `true` from 8 threads | posix_spawn of
#                        /bin/true + waitpid from 8 threads
#   JSON reader          8 MiB frames through the reader | nlohmann::json::parse
#
# The machine home and sockets live in a temporary directory that is removed,
# and the daemon stopped with SIGINT, however the script ends.
# RADU_BENCH_SECONDS (5) and RADU_BENCH_CLIENTS (64) change the socket load.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${RADU_BENCH_SECONDS:-5}"
clients="${RADU_BENCH_CLIENTS:-64}"

"$root/scripts/deps.sh"
cmake --preset bench >/dev/null
cmake --build --preset bench --target tandor-radu daemon_bench json_read_bench >&2

out="$root/build/bench"
radu="$out/tandor-radu"
load="$out/bench/daemon_bench"
json_bench="$out/bench/json_read_bench"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/radu-bench-XXXXXX")"
home="$tmp/home"
socket="$home/run/tandor-radu.sock"
daemon_pid=""

stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  if kill -0 "$daemon_pid" 2>/dev/null; then
    kill -INT "$daemon_pid" 2>/dev/null || true
    # Bounded: a daemon that ignores SIGINT for 10 s is killed.
    for _ in $(seq 100); do
      kill -0 "$daemon_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$daemon_pid" 2>/dev/null; then
      echo "bench: daemon did not stop on SIGINT; killing it" >&2
      kill -KILL "$daemon_pid" 2>/dev/null || true
    fi
  fi
  local status=0
  wait "$daemon_pid" 2>/dev/null || status=$?
  daemon_pid=""
  return "$status"
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_daemon || true
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail_with_log() {
  echo "bench: $1" >&2
  if [ -s "$tmp/daemon.log" ]; then
    echo "--- daemon log (last 20 lines) ---" >&2
    tail -n 20 "$tmp/daemon.log" >&2
  fi
  exit 1
}

client() { TANDOR_HOME="$home" "$radu" "$@"; }

# ---- the daemon on a fresh machine home --------------------------------------
mkdir -p "$home"
TANDOR_HOME="$home" "$radu" serve >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!

up=""
for _ in $(seq 100); do
  kill -0 "$daemon_pid" 2>/dev/null || fail_with_log "the daemon exited at start-up"
  if [ -S "$socket" ] && client task list >/dev/null 2>&1; then
    up=1
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || fail_with_log "the daemon did not answer on $socket"

# A finished task for `status` (and for `list` to have something to list).
client task start --id t1 --command true --cwd "$tmp" >/dev/null || fail_with_log "cannot start t1"
ended=""
for _ in $(seq 100); do
  if client task status --id t1 2>/dev/null | grep -q '"state":"exited"'; then
    ended=1
    break
  fi
  sleep 0.1
done
[ -n "$ended" ] || fail_with_log "task t1 did not end"

echo "== socket round trips: ${clients} clients, ${seconds} s each, after a 0.5 s warm-up"
"$load" round-trip --socket "$socket" --echo-socket "$tmp/echo.sock" --clients "$clients" \
  --seconds "$seconds" --label list --request '{"op":"list"}' --expect '"id":"t1"' ||
  fail_with_log "list round trips failed"
"$load" round-trip --socket "$socket" --echo-socket "$tmp/echo.sock" --clients "$clients" \
  --seconds "$seconds" --label 'status t1' --request '{"op":"status","id":["t1"]}' \
  --expect '"state":"exited"' || fail_with_log "status round trips failed"

echo "== task start"
"$load" start --socket "$socket" --cwd "$tmp" --threads 8 --per-thread 25 --id-prefix start- ||
  fail_with_log "task starts failed"

daemon_status=0
stop_daemon || daemon_status=$?
[ "$daemon_status" -eq 0 ] || fail_with_log "the daemon ended with status $daemon_status on SIGINT"

# ---- JSON reader ------------------------------------------------------------
echo "== JSON reader (Google Benchmark; MiB = 2^20 bytes)"
"$json_bench" --benchmark_format=json >"$tmp/json.json" 2>"$tmp/json.err" || {
  cat "$tmp/json.err" >&2
  exit 1
}
python3 - "$tmp/json.json" <<'PY'
import json, sys

runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}

def rate(name, key):
    b = runs.get(name)
    if b is None or b.get("error_occurred"):
        sys.exit(f"bench: {name} did not run: {b and b.get('error_message')}")
    return b[key]

pairs = [
    ("reader, start frame 8 MiB", "BM_ReadStartFrame8MiB", "BM_NlohmannStartFrame8MiB"),
    ("request line (parse+decode), start frame 8 MiB", "BM_RequestLineStart8MiB", "BM_NlohmannStartFrame8MiB"),
    ("reader, nested arrays 8 MiB", "BM_ReadNestedArrays8MiB", "BM_NlohmannNestedArrays8MiB"),
    ("reader, numbers 8 MiB", "BM_ReadNumbers8MiB", "BM_NlohmannNumbers8MiB"),
]
for label, ours, base in pairs:
    a = rate(ours, "bytes_per_second") / 2**20
    b = rate(base, "bytes_per_second") / 2**20
    print(f"JSON {label}: {a:.1f} MiB/s | nlohmann::json::parse: {b:.1f} MiB/s | ratio {a / b:.2f}")
a = rate("BM_RequestLineSmall", "items_per_second")
b = rate("BM_NlohmannSmall", "items_per_second")
print(f"JSON request line (parse+decode), small log frame: {a / 1e6:.2f} M lines/s"
      f" | nlohmann::json::parse: {b / 1e6:.2f} M lines/s | ratio {a / b:.2f}")
PY
