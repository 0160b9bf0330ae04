#!/usr/bin/env bash
# Installs what is missing, builds the release binary and the benchmarks in
# build/bench, and runs each benchmark against a baseline measured in the same
# run, printing one line per figure: the project's number, the baseline's and
# their ratio (for times: figure / baseline, so 1.00 is the baseline's speed).
# Nothing is asserted about speed.
#
#   socket round trips   one connection per request, as a CLI call makes it:
#                        `status` of an exited task, p50 with 1 client
#                        (interleaved request by request with the echo, then
#                        each alone) and with RADU_BENCH_CLIENTS clients | a
#                        bare epoll echo server in a process of its own with
#                        as many clients; the same `status` p50s | its fair
#                        floor: that echo server making, before each answer,
#                        the lookups of the task's records that the daemon's
#                        `status` makes (stat of the log, lstat of the expired
#                        mark and the exit record, open, fstat, read and close
#                        of the exit record; StatusLookups in
#                        bench/daemon_bench.cpp), with 1 client in turn and
#                        with as many clients (targets printed: 1.3 and 1.5);
#                        `list` p50 with 1 client and 4, 100, 1000 and 10000
#                        task records in the home | the echo with 1 client,
#                        plus the cost of each record beyond a `status` (at
#                        10000 records on a line of its own, target 5 µs)
#   daemon memory        VmRSS idle; peak RSS (VmHWM) and the most threads
#                        while RADU_BENCH_CLIENTS clients list 1000 records
#   large request lines  `status` p50/p99 from 1 client while
#                        RADU_BENCH_CLIENTS clients send 8 MiB lines of empty
#                        arrays | the same on the idle daemon; the peak RSS
#                        meanwhile; the peak RSS of 8 concurrent 8 MiB status
#                        lines of short ids per byte of line, and the RSS 3 s
#                        after their answers
#   task start           `true`, median and p99, from 1 client and from 8
#                        concurrent ones | the start floor with the same
#                        concurrency: spawn+wait of `tandor-radu version` and
#                        of `sh -c true`, and the records a start writes, with
#                        the same flushes (counted in bench/daemon_bench.cpp,
#                        kStartRecords)
#   start-up             spawn+wait of `tandor-radu version` | of /bin/true
#   idle daemon          a second daemon on a fresh home, without clients:
#                        its share of a core over RADU_BENCH_IDLE_SECONDS
#                        (10) and its threads with RADU_BENCH_IDLE_RECORDS
#                        (10000) ended tasks without a ring target (records
#                        as a supervisor child leaves them), `status`
#                        p50/p99/max from 1 client beside its sweeps, and
#                        `status` p90 and p50 paced at one request every 5 ms
#                        for RADU_BENCH_SECONDS (open loop: send times fixed
#                        in advance, latency from the planned send) | the
#                        same with 10 ended tasks (targets printed: p90 ratio
#                        1.5, p50 ratio 1.2)
#   ring notifications   bench/ring_bench.sh (a task's end to its ring request,
#                        median and p99 of 50 | one curl POST; the p99 against
#                        one sweep period + 2 POSTs)
#   down rounds          bench/down_bench.sh (first round | cp -r and fsync,
#                        and | the same-fsync floor; second round | hashing;
#                        peak memory)
#   archive-up           bench/archive_up_bench.sh (| tar | zstd -3 -T0 |
#                        sha256sum; peak memory)
#   archive-down         bench/archive_down_bench.sh (| zstd -d | tar -x), for
#                        30,000 entries / 1.5 GiB, then 2,000 files of 500 and
#                        of 100 MiB
#   sync memory          bench/sync_memory_bench.sh (the daemon's VmRSS after
#                        200 rounds of down, archive-up and archive-down and a
#                        minute of quiet | its VmRSS after the first round;
#                        bound 1.5x + 8 MB)
#   door transfers       RADU_BENCH_CHUNKS (2000) chunks of 1 MiB put and then
#                        got, 8 at a time, through the sync door store and the
#                        HTTP client, over plain HTTP on loopback to an
#                        in-memory door (bench/fast_door.cpp) | curl making
#                        the same requests (--parallel --parallel-max 8)
#   agent events         appends/s into one session with 100 streams draining
#                        it | 100 rt::Queue consumers of the same values; the
#                        append-to-stream latency p50/p99 | a bare asio::post
#   agent endpoint       session views/s on 64 keep-alive connections, events/s
#                        to 100 event streams and the append-to-frame latency
#                        p50/p99 | a minimal Beast server sending the same
#                        bytes (bench/mini_http.cpp)
#   HTTP/2 endpoint      session views/s through h2load (16 connections x 32
#                        streams) | a minimal libnghttp2 server sending the
#                        same bytes (bench/mini_h2.cpp); events/s to 100
#                        streams on one connection | 100 HTTP/1.1 readers
#   ACP                  acp_request round trips/s and p50/p99 to the fake
#                        adapter, one at a time and 8 in flight | the same
#                        lines through cat over two pipes (a bare node echo
#                        printed beside: the ceiling a node adapter sets);
#                        session reader updates/s with a live receiver | the
#                        strict JSON reader alone on the same lines
#   session start        POST /v1/sessions to the "ready" event p50/p99 for
#                        16 sessions through `agent serve` | the fake adapter
#                        started directly and asked `initialize` and
#                        `session/new` over pipes; the service's resident
#                        memory per idle session (16 live) | one fake adapter's
#   agent turns          a posted message to its turn's idle event p50/p99 |
#                        acp_request round trips to the same fake; a 5 MiB
#                        image attachment from the fake HTTPS host | curl
#                        piped to base64
#   session ledger       a ledgered session's first lookup (restore) | POST
#                        /v1/sessions, in process; appends/s with the ledger on
#                        | off
#   event fan-out        a turn of 202 events (the fake adapter's tool calls)
#                        from `agent serve` to 1000 and to 100 event streams,
#                        first to last arrival, and a replay of the 205
#                        retained events to 1000 readers connecting at once,
#                        first connect to last complete, median of 5 rounds |
#                        a plain node server writing the same frames to as
#                        many readers (bench/fanout_node.js); the service's
#                        VmRSS idle before the readers, its peak with them
#                        and 5 s after they left, against 2 x idle + 10 MB
#   events page          a session retaining 200 MiB (bench/page_bench.cpp):
#                        its page to one reader | a plain server writing the
#                        same bytes, with the slowest token holder's view
#                        meanwhile; 8 HTTP/1.1 readers and 8 HTTP/2 streams
#                        that never read: VmRSS growth, the slowest view, and
#                        when the service lets them go (30 s send limit)
#   agent tunnel         tunnel_session's dial to ready, median/p90 of 50 | a
#                        minimal Beast wss client's connect plus one echo
#                        (hello -> ready) on the same fake platform (node `ws`
#                        over HTTPS, test CA); ma.request -> ma.response round
#                        trips/s (a session view, 32 in flight) and events/s
#                        pumped from 10000 retained events, in process | a
#                        bare Beast wss echo writing the same frames to the
#                        same server (bench/tunnel_platform.js times both)
#   JSON reader          8 MiB frames through the reader | nlohmann::json::parse
#
# The machine home and sockets live in a temporary directory that is removed,
# and the daemon stopped with SIGINT, however the script ends. Task records for
# `list` are written into that home by the load generator (exited tasks).
# RADU_BENCH_SECONDS (5; each socket load, after a 0.5 s warm-up) and
# RADU_BENCH_CLIENTS (64) change the socket load.
# RADU_BENCH_SECTIONS runs only the named sections (daemon door ring sync agent
# tunnel json), e.g. RADU_BENCH_SECTIONS=agent scripts/bench.sh; agent
# includes the platform tunnel, which tunnel runs alone.
# The machine's load (/proc/loadavg) and its number of processors are printed
# at the start and at the end, on lines that begin with "machine load:".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${RADU_BENCH_SECONDS:-5}"
clients="${RADU_BENCH_CLIENTS:-64}"

machine_load() { echo "machine load: $(cat /proc/loadavg), nproc $(nproc) ($1)"; }
machine_load "at the start"

# curl and zstd are baselines of the door transfers and of archive-up; strace
# checks that the fair floor makes the file calls of the daemon's `status`.
RADU_EXTRA_PACKAGES="${RADU_EXTRA_PACKAGES:-} curl zstd nodejs strace" "$root/scripts/deps.sh"
cmake --preset bench >/dev/null
cmake --build --preset bench --target tandor-radu daemon_bench json_read_bench fast_door \
  door_bench events_bench agent_http_bench acp_bench session_start_bench drive_bench \
  ledger_bench h2_bench tunnel_bench fanout_bench page_bench >&2

out="$root/build/bench"
radu="$out/tandor-radu"
load="$out/bench/daemon_bench"
json_bench="$out/bench/json_read_bench"

source "$root/bench/lib.sh"
bench_tmpdir radu-bench
home="$tmp/home"
socket="$home/run/tandor-radu.sock"

client() { TANDOR_HOME="$home" "$radu" "$@"; }

want() { [ -z "${RADU_BENCH_SECTIONS:-}" ] || [[ " $RADU_BENCH_SECTIONS " == *" $1 "* ]]; }

# ---- the daemon on a fresh machine home --------------------------------------
if want daemon; then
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
  bench_ended_task t1 "$tmp" client

  echo "== socket round trips: ${seconds} s per load after a 0.5 s warm-up; one connection per request"
  "$load" socket --socket "$socket" --echo-socket "$tmp/echo.sock" \
    --floor-socket "$tmp/floor.sock" --tasks-dir "$home/tasks" --daemon-pid "$daemon_pid" \
    --status-id t1 --clients "$clients" --seconds "$seconds" --records 4,100,1000,10000 \
    --peak-records 1000 || fail_with_log "socket round trips failed"

  echo "== large request lines: 8 MiB each, ${seconds} s of short requests beside them"
  "$load" big-frames --socket "$socket" --daemon-pid "$daemon_pid" --status-id t1 \
    --big-clients "$clients" --seconds "$seconds" || fail_with_log "large request lines failed"

  echo "== task start"
  mkdir -p "$home/floor"
  "$load" start --socket "$socket" --cwd "$tmp" --tasks-dir "$home/tasks" --radu "$radu" \
    --floor-dir "$home/floor" --single 100 --clients 8 --per-client 25 --id-prefix start- ||
    fail_with_log "task starts failed"

  daemon_status=0
  bench_stop_daemon || daemon_status=$?
  [ "$daemon_status" -eq 0 ] || fail_with_log "the daemon ended with status $daemon_status on SIGINT"

  echo "== start-up"
  "$load" spawn --radu "$radu" --runs 300

  idle_records="${RADU_BENCH_IDLE_RECORDS:-10000}"
  echo "== idle daemon: without a client, with 10 ended tasks, then with $idle_records"
  idle_home="$tmp/idle-home"
  mkdir -p "$idle_home"
  bench_serve "$idle_home"
  idle_client() { TANDOR_HOME="$idle_home" "$radu" "$@"; }
  bench_ended_task idle1 "$tmp" idle_client
  "$load" idle --socket "$idle_home/run/tandor-radu.sock" --tasks-dir "$idle_home/tasks" \
    --daemon-pid "$daemon_pid" --status-id idle1 --small-records 10 --records "$idle_records" \
    --idle-seconds "${RADU_BENCH_IDLE_SECONDS:-10}" --seconds "$seconds" ||
    fail_with_log "the idle daemon's figures failed"
  daemon_status=0
  bench_stop_daemon || daemon_status=$?
  [ "$daemon_status" -eq 0 ] || fail_with_log "the daemon ended with status $daemon_status on SIGINT"
fi

# ---- door transfers ---------------------------------------------------------
if want door; then
  chunks="${RADU_BENCH_CHUNKS:-2000}"
  echo "== door transfers: $chunks chunks of 1 MiB, 8 at a time, plain HTTP on loopback"
  door_token="bench-door-token"
  bench_start_door "$out/bench/fast_door" "$door_token"
  origin="http://127.0.0.1:$door_port"

  "$out/bench/door_bench" --origin "$origin" --token "$door_token" --chunks "$chunks" \
    --chunk-bytes 1048576 --concurrency 8 >"$tmp/door_bench.out" ||
    fail_with_log "door transfers through the client failed"

  head -c 1048576 /dev/urandom >"$tmp/chunk"
  python3 - "$origin" "$chunks" "$tmp" <<'PY'
import sys
origin, count, tmp = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(f"{tmp}/put.cfg", "w") as put, open(f"{tmp}/get.cfg", "w") as get:
    for i in range(count):
        url = f"{origin}/v1/chunks/{i:064x}"
        put.write(f'url = "{url}"\nupload-file = "{tmp}/chunk"\noutput = "/dev/null"\n')
        get.write(f'url = "{url}"\noutput = "/dev/null"\n')
PY
  curl_phase() {
    local started ended
    started="$(date +%s.%N)"
    # "Expect:" keeps curl from waiting for a 100 Continue before each body.
    curl --parallel --parallel-max 8 --fail --no-progress-meter \
      -H "Authorization: Bearer $door_token" -H "Expect:" --config "$1" 2>"$tmp/curl.err" || {
      cat "$tmp/curl.err" >&2
      fail_with_log "curl transfers failed"
    }
    ended="$(date +%s.%N)"
    echo "$started $ended" | awk '{ printf "%.3f", $2 - $1 }'
  }
  curl_put="$(curl_phase "$tmp/put.cfg")"
  curl_get="$(curl_phase "$tmp/get.cfg")"
  bench_stop_door

  python3 - "$tmp/door_bench.out" "$curl_put" "$curl_get" "$chunks" <<'PY'
import sys
ours = dict(line.split() for line in open(sys.argv[1]))
curl = {"put": float(sys.argv[2]), "get": float(sys.argv[3])}
mib = int(sys.argv[4])
for phase in ("put", "get"):
    a, b = float(ours[phase]), curl[phase]
    print(f"door {phase} of {mib} chunks: {a:.3f} s ({mib / a:.0f} MiB/s) | curl: {b:.3f} s"
          f" ({mib / b:.0f} MiB/s) | ratio {a / b:.2f}")
PY
fi

# ---- ring notifications -------------------------------------------------------
if want ring; then
  echo "== ring notifications"
  RADU_BENCH_BUILD="$out" "$root/bench/ring_bench.sh"
fi

# ---- sync rounds through the daemon ------------------------------------------
if want sync; then
  echo "== down rounds"
  RADU_BENCH_BUILD="$out" "$root/bench/down_bench.sh"
  echo "== archive-up"
  RADU_BENCH_BUILD="$out" "$root/bench/archive_up_bench.sh"
  echo "== archive-down"
  RADU_BENCH_BUILD="$out" "$root/bench/archive_down_bench.sh"
  # Fewer, larger files, where the fixed cost of a round shows most.
  for megabytes in 500 100; do
    echo "== archive-down, 2000 files / $megabytes MiB"
    RADU_BENCH_BUILD="$out" RADU_BENCH_DOWN_ENTRIES=2000 RADU_BENCH_DOWN_MEGABYTES=$megabytes \
      "$root/bench/archive_down_bench.sh"
  done
  echo "== daemon memory after sync rounds"
  RADU_BENCH_BUILD="$out" "$root/bench/sync_memory_bench.sh"
fi

# ---- agent event buffer -----------------------------------------------------
if want agent; then
  echo "== agent events: one session on the runtime's one thread"
  "$out/bench/events_bench"

  # ---- agent endpoint ---------------------------------------------------------
  echo "== agent serve endpoint: in process, beside a minimal Beast server"
  "$out/bench/agent_http_bench"

  # ---- agent endpoint over HTTP/2 ---------------------------------------------
  echo "== agent serve over HTTP/2: views via h2load beside a minimal libnghttp2 server; events to 100 streams on one connection beside 100 HTTP/1.1 readers"
  "$out/bench/h2_bench"

  # ---- ACP wire and session reader --------------------------------------------
  echo "== ACP: round trips to the fake adapter, updates through the session reader"
  "$out/bench/acp_bench" --fake "$root/tests/fakes/fake_acp.mjs"

  # ---- session start ----------------------------------------------------------
  echo "== agent serve session start: POST -> ready beside the fake started directly; memory per idle session"
  "$out/bench/session_start_bench" --binary "$radu" --fake "$root/tests/fakes/fake_acp.mjs"

  # ---- turns and attachments ---------------------------------------------------
  echo "== agent turns and attachments: message -> idle beside acp_request round trips; 5 MiB image beside curl | base64"
  "$out/bench/drive_bench" --fake "$root/tests/fakes/fake_acp.mjs"

  # ---- session ledger -----------------------------------------------------------
  echo "== session ledger: restore beside POST /v1/sessions; appends/s with the ledger beside without"
  "$out/bench/ledger_bench"

  # ---- event fan-out ------------------------------------------------------------
  echo "== event fan-out: a turn to 1000 and 100 event streams and a replay to 1000 beside a plain node server sending the same frames; memory before and after the readers"
  "$out/bench/fanout_bench" --binary "$radu" --fake "$root/tests/fakes/fake_acp.mjs" \
    --node-server "$root/bench/fanout_node.js"

  # ---- events page --------------------------------------------------------------
  echo "== events page: 200 MiB retained, one reader beside a plain server; readers that never read"
  "$out/bench/page_bench" --binary "$radu" --fake "$root/tests/fakes/fake_acp.mjs"
fi

# ---- platform tunnel ----------------------------------------------------------
if want agent || want tunnel; then
  echo "== agent connect tunnel: dial to ready beside a Beast wss connect + echo; requests and events beside a bare wss echo of the same frames"
  "$out/bench/tunnel_bench" --platform "$root/bench/tunnel_platform.js"
fi

# ---- JSON reader ------------------------------------------------------------
if want json; then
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
fi

machine_load "at the end"
