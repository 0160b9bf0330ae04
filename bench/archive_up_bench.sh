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

for tool in tar zstd sha256sum setpriv useradd userdel python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$radu" ] && [ -x "$fast_door" ] || {
  echo "bench: build tandor-radu and fast_door in $out first" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || { echo "bench: run as root (it adds a user)" >&2; exit 1; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/radu-up-bench-XXXXXX")"
chmod 0755 "$tmp"
user="radu-up-$$"
daemon_pid=""
door_pid=""
user_added=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -INT "$daemon_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$daemon_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$daemon_pid" 2>/dev/null || true
    # Gone before its user is removed.
    wait "$daemon_pid" 2>/dev/null || true
  fi
  [ -z "$door_pid" ] || kill "$door_pid" 2>/dev/null || true
  [ -z "$user_added" ] || userdel "$user" 2>/dev/null || true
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

now() { date +%s.%N; }

# ---- the home -------------------------------------------------------------
home="$tmp/home"
echo "== generating a home of about $entries entries and $megabytes MiB" >&2
read -r made bytes < <(python3 "$root/bench/gen_archive_home.py" "$home" --entries "$entries" \
  --megabytes "$megabytes")
echo "== home: $made entries, $bytes bytes of file content"

useradd --system --no-create-home --home-dir "$home" --shell /usr/sbin/nologin "$user"
user_added=1
uid="$(id -u "$user")"
gid="$(id -g "$user")"
machine="$tmp/machine"
mkdir -p "$machine"
chown -R "$uid:$gid" "$machine" "$home"

# ---- baseline -------------------------------------------------------------
# Both runs read a home the generator has just written (a warm page cache).
started="$(now)"
base_bytes="$(cd "$home" && tar -cf - . | zstd -3 -T0 -q | tee >(sha256sum >"$tmp/base.sum") | wc -c)"
ended="$(now)"
base_secs="$(echo "$started $ended" | awk '{ printf "%.3f", $2 - $1 }')"

# ---- the door and the daemon ----------------------------------------------
token="bench-door-token"
mkfifo "$tmp/door.in"
"$fast_door" --token "$token" --threads 8 <"$tmp/door.in" >"$tmp/door.port" &
door_pid=$!
exec 7>"$tmp/door.in"
port=""
for _ in $(seq 100); do
  port="$(head -n 1 "$tmp/door.port" 2>/dev/null || true)"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail_with_log "the benchmark door did not start"

as_user() {
  TANDOR_HOME="$machine" setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"
}
# Started directly (not through the function): setpriv execs the daemon, so
# $! is the daemon's own pid.
TANDOR_HOME="$machine" setpriv --reuid="$uid" --regid="$gid" --clear-groups "$radu" serve \
  >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
socket="$machine/run/tandor-radu.sock"
up=""
for _ in $(seq 100); do
  kill -0 "$daemon_pid" 2>/dev/null || fail_with_log "the daemon exited at start-up"
  if [ -S "$socket" ] && as_user "$radu" task list >/dev/null 2>&1; then
    up=1
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || fail_with_log "the daemon did not answer on $socket"

cat >"$tmp/plan.json" <<EOF
{"door":"http://127.0.0.1:$port","token":"$token","layer":"bench-1","concurrency":8,
 "chunkBytes":1048576,"roundTimeoutSecs":3600}
EOF
chmod 0644 "$tmp/plan.json"

started="$(now)"
as_user "$radu" sync --direction archive-up --plan "$tmp/plan.json" >"$tmp/answer.json" ||
  fail_with_log "archive-up failed: $(cat "$tmp/answer.json")"
ended="$(now)"
up_secs="$(echo "$started $ended" | awk '{ printf "%.3f", $2 - $1 }')"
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
