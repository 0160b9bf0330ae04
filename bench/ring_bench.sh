#!/usr/bin/env bash
# The ring's latency: from a task's end to the arrival of its ring request at
# the target, against one curl POST of the same request to the same target, in
# the same run. Nothing is asserted about speed.
#
#   bench/ring_bench.sh
#
# Starts a daemon on a fresh machine home whose state/ring.json names a local
# target (a small python3 HTTP server that answers 204 and notes each
# request's arrival on the wall clock), then starts RADU_BENCH_RING_TASKS (50)
# tasks running `true` with a ring session, one every 37 ms so that their ends
# fall at every point of the sweep period. For each task the figure is the
# arrival of its ring minus the end recorded in <id>.exit ("endedAt"); the
# script prints their median and p99 beside the time curl takes for one POST
# of the same body and headers, and the p99 against one sweep period plus
# two such POSTs. The sweep period (1 s) bounds the wait for a ring, so the
# median sits near half of it.
#
# The binary comes from RADU_BENCH_BUILD (build/bench): tandor-radu, built by
# scripts/bench.sh or by
#   cmake --preset bench && cmake --build --preset bench --target tandor-radu
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${RADU_BENCH_BUILD:-$root/build/bench}"
radu="$out/tandor-radu"
tasks="${RADU_BENCH_RING_TASKS:-50}"

source "$root/bench/lib.sh"

bench_need_tools curl python3
[ -x "$radu" ] || { echo "bench: build tandor-radu in $out first" >&2; exit 1; }

bench_tmpdir radu-ring-bench
bench_add_log "$tmp/target.log"
home="$tmp/home"

# ---- the ring target ---------------------------------------------------------
# One line per request: the arrival in ms since the epoch (with fractions) and
# the body's params.taskId.
python3 - "$tmp/port" "$tmp/arrivals" >"$tmp/target.log" 2>&1 <<'PY' &
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, arrivals_path = sys.argv[1], sys.argv[2]
arrivals = open(arrivals_path, "a", buffering=1)

class Ring(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        at = time.time_ns() / 1e6
        try:
            task = json.loads(body)["params"]["taskId"]
        except (ValueError, KeyError, TypeError):
            task = "?"
        arrivals.write(f"{at:.3f} {task}\n")
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

server = ThreadingHTTPServer(("127.0.0.1", 0), Ring)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
target_pid=$!
bench_kill_at_exit "$target_pid"
for _ in $(seq 100); do
  [ -s "$tmp/port" ] && break
  kill -0 "$target_pid" 2>/dev/null || fail_with_log "the ring target exited at start-up"
  sleep 0.05
done
[ -s "$tmp/port" ] || fail_with_log "the ring target did not start"
url="http://127.0.0.1:$(cat "$tmp/port")/rpc"
token="bench-ring-token"

# ---- the daemon ----------------------------------------------------------------
mkdir -p "$home/state"
(umask 077 && printf '{"targets":{"bench":{"url":"%s","token":"%s"}}}' "$url" "$token" \
  >"$home/state/ring.json")
bench_serve "$home"
client() { TANDOR_HOME="$home" "$radu" "$@"; }

# ---- the tasks -------------------------------------------------------------------
for i in $(seq "$tasks"); do
  client task start --id "ring$i" --command true --cwd "$tmp" --ring-session bench >/dev/null ||
    fail_with_log "task ring$i did not start"
  sleep 0.037
done
done_all=""
for _ in $(seq 600); do
  n="$(find "$home/tasks" -name 'ring*.ring-done' | wc -l)"
  if [ "$n" -ge "$tasks" ]; then
    done_all=1
    break
  fi
  sleep 0.1
done
[ -n "$done_all" ] || fail_with_log "not every task was rung within 60 s"

# ---- one curl POST of the same request -------------------------------------------
body="{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"agent.background.ring\",\"params\":{\"taskId\":\"curl\"}}"
curl_s="$(curl --silent --show-error --fail --output /dev/null --write-out '%{time_total}' \
  -X POST -H "Authorization: TandorRadu $token" -H "Content-Type: application/json" \
  --data "$body" "$url")" || fail_with_log "curl could not post to the target"

python3 - "$home/tasks" "$tmp/arrivals" "$tasks" "$curl_s" <<'PY'
import json, statistics, sys

tasks_dir, arrivals_path, count, curl_s = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
arrived = {}
for line in open(arrivals_path):
    at, task = line.split()
    arrived.setdefault(task, float(at))  # the first request of each task
latencies = []
for i in range(1, count + 1):
    task = f"ring{i}"
    with open(f"{tasks_dir}/{task}.ring-done") as f:
        if f.read() != "delivered\n":
            sys.exit(f"bench: {task} was not delivered")
    with open(f"{tasks_dir}/{task}.exit") as f:
        ended = json.load(f)["endedAt"]
    if task not in arrived:
        sys.exit(f"bench: no ring arrived for {task}")
    latencies.append(max(arrived[task] - ended, 0.0))
latencies.sort()
p50 = statistics.median(latencies)
p99 = latencies[min(len(latencies) - 1, round(0.99 * (len(latencies) - 1)))]
curl_ms = curl_s * 1000
# A task that ends just after a sweep looked waits one sweep period (1 s).
bound = 1000 + 2 * curl_ms
print(f"ring, task end to ring request ({count} tasks): p50 {p50:.1f} ms, p99 {p99:.1f} ms"
      f" | curl POST to the same target: {curl_ms:.1f} ms | ratio p50 {p50 / curl_ms:.1f}"
      f" | p99 against one sweep period + 2 POSTs ({bound:.1f} ms): {p99 / bound:.3f}")
PY
