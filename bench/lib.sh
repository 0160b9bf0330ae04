# shellcheck shell=bash
# shellcheck disable=SC2154  # radu and root are set by the sourcing script
# Scaffolding shared by the benchmark scripts. Sourced, not executed:
#
#   source "$root/bench/lib.sh"
#
# The sourcing script sets `root` (the checkout) and `radu` (the tandor-radu
# binary), and keeps `set -euo pipefail`. The functions set and read these
# globals:
#
#   tmp         the run's temporary directory (bench_tmpdir)
#   daemon_pid  the daemon's pid, stopped at exit (bench_serve*; a script
#               that starts the daemon itself sets it too)
#   door_port   the port of the in-memory door (bench_start_door)
#   uid, gid    the throw-away user's ids; machine, its machine home
#               (bench_add_user)
#
# However the script ends (an error, `exit`, SIGINT, SIGTERM), the daemon is
# stopped (SIGINT, then SIGKILL after 10 s), the door and any process passed
# to bench_kill_at_exit are killed, the throw-away user is removed and the
# temporary directory deleted, in that order.

daemon_pid=""
bench_door_pid=""
bench_user=""
bench_user_added=""
bench_pids=()
bench_logs=()

# Exits unless every named tool is on PATH.
bench_need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
  done
}

# Exits unless tandor-radu and the in-memory door were built: the sourcing
# script sets `out` (the build directory), `radu` and `fast_door`.
bench_need_radu_and_door() {
  # shellcheck disable=SC2154  # out and fast_door are set by the sourcing script
  if [ ! -x "$radu" ] || [ ! -x "$fast_door" ]; then
    echo "bench: build tandor-radu and fast_door in $out first" >&2
    exit 1
  fi
}

# Exits unless run as root (a throw-away user is added).
bench_need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "bench: run as root (it adds a user)" >&2; exit 1; }
}

# Creates $tmp as ${TMPDIR:-/tmp}/PREFIX-XXXXXX and installs the cleanup traps.
bench_tmpdir() {
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")"
  bench_logs=("$tmp/daemon.log")
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Adds a log file whose tail fail_with_log prints after the daemon's.
bench_add_log() {
  bench_logs+=("$1")
}

# Prints "bench: MESSAGE" and the tail of each log to stderr, and exits 1.
fail_with_log() {
  echo "bench: $1" >&2
  local log name
  for log in "${bench_logs[@]}"; do
    if [ -s "$log" ]; then
      name="$(basename "$log")"
      echo "--- ${name%.log} log (last 20 lines) ---" >&2
      tail -n 20 "$log" >&2
    fi
  done
  exit 1
}

# Prints the wall clock in seconds with fractions.
now() { date +%s.%N; }

# Prints END - START (two `now` values) in seconds with 3 decimals.
elapsed() { echo "$1 $2" | awk '{ printf "%.3f", $2 - $1 }'; }

# Kills PID (and waits for it) at cleanup.
bench_kill_at_exit() {
  bench_pids+=("$1")
}

# Starts the in-memory door (8 threads) with bearer TOKEN from the fast_door
# binary BIN and sets door_port once it listens.
bench_start_door() {
  local bin="$1" token="$2"
  mkfifo "$tmp/door.in"
  "$bin" --token "$token" --threads 8 <"$tmp/door.in" >"$tmp/door.port" &
  bench_door_pid=$!
  # Holding the FIFO open keeps the door running; closing it stops the door.
  exec 7>"$tmp/door.in"
  door_port=""
  for _ in $(seq 100); do
    door_port="$(head -n 1 "$tmp/door.port" 2>/dev/null || true)"
    [ -n "$door_port" ] && break
    sleep 0.05
  done
  [ -n "$door_port" ] || fail_with_log "the benchmark door did not start"
}

# Stops the door by closing its FIFO and waits for it to end.
bench_stop_door() {
  [ -n "$bench_door_pid" ] || return 0
  exec 7>&-
  wait "$bench_door_pid" 2>/dev/null || true
  bench_door_pid=""
}

# Adds the system user NAME with home HOME (not created) and sets uid, gid
# and machine ($tmp/machine, made); both homes are chowned to the user.
bench_add_user() {
  local home="$2"
  bench_user="$1"
  # The user reaches its homes through $tmp.
  chmod 0755 "$tmp"
  useradd --system --no-create-home --home-dir "$home" --shell /usr/sbin/nologin "$bench_user"
  bench_user_added=1
  uid="$(id -u "$bench_user")"
  gid="$(id -g "$bench_user")"
  machine="$tmp/machine"
  mkdir -p "$machine"
  chown -R "$uid:$gid" "$machine" "$home"
}

# Runs a command as the throw-away user against its machine home.
as_user() {
  TANDOR_HOME="$machine" setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"
}

# Waits until SOCKET exists and `CMD... task list` succeeds; exits with the
# daemon's log if the daemon ends first or does not answer within 10 s.
bench_wait_daemon() {
  local socket="$1"
  shift
  for _ in $(seq 100); do
    kill -0 "$daemon_pid" 2>/dev/null || fail_with_log "the daemon exited at start-up"
    if [ -S "$socket" ] && "$@" task list >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  fail_with_log "the daemon did not answer on $socket"
}

# Starts task ID running `true` in CWD through the client CMD... (a command
# or function taking the client's arguments) and waits up to 10 s for its
# end; exits with the daemon's log if it does not start or end.
bench_ended_task() {
  local id="$1" cwd="$2"
  shift 2
  "$@" task start --id "$id" --command true --cwd "$cwd" >/dev/null ||
    fail_with_log "cannot start $id"
  for _ in $(seq 100); do
    if "$@" task status --id "$id" 2>/dev/null | grep -q '"state":"exited"'; then
      return 0
    fi
    sleep 0.1
  done
  fail_with_log "task $id did not end"
}

# Starts the daemon as the caller on the machine home HOME and waits for it.
bench_serve() {
  local home="$1"
  TANDOR_HOME="$home" "$radu" serve >"$tmp/daemon.log" 2>&1 &
  daemon_pid=$!
  bench_wait_daemon "$home/run/tandor-radu.sock" env TANDOR_HOME="$home" "$radu"
}

# Starts the daemon as the throw-away user on $machine and waits for it.
bench_serve_as_user() {
  # Started directly (not through as_user, which would put a subshell
  # between): setpriv execs the daemon, so $! is the daemon's own pid.
  TANDOR_HOME="$machine" setpriv --reuid="$uid" --regid="$gid" --clear-groups "$radu" serve \
    >"$tmp/daemon.log" 2>&1 &
  daemon_pid=$!
  bench_wait_daemon "$machine/run/tandor-radu.sock" as_user "$radu"
}

# Stops the daemon: SIGINT, then SIGKILL if it still runs after 10 s. Returns
# the daemon's exit status.
bench_stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  if kill -0 "$daemon_pid" 2>/dev/null; then
    kill -INT "$daemon_pid" 2>/dev/null || true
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

# The EXIT trap: stops and removes everything the run started, then exits
# with the script's status.
bench_cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  bench_stop_daemon || true
  if [ -n "$bench_door_pid" ]; then
    kill "$bench_door_pid" 2>/dev/null || true
    wait "$bench_door_pid" 2>/dev/null || true
  fi
  for pid in "${bench_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # The daemon is gone before its user is removed.
  [ -z "$bench_user_added" ] || userdel "$bench_user" 2>/dev/null || true
  [ -z "${tmp:-}" ] || rm -rf "$tmp"
  exit "$status"
}

# ---- shared by the archive benchmarks ----------------------------------------

# Generates a home at HOME of about ENTRIES entries and MEGABYTES MiB
# (bench/gen_archive_home.py) and sets `bytes` to its file content in bytes.
bench_gen_archive_home() {
  local home="$1" entries="$2" megabytes="$3" made
  echo "== generating a home of about $entries entries and $megabytes MiB" >&2
  read -r made bytes < <(python3 "$root/bench/gen_archive_home.py" "$home" --entries "$entries" \
    --megabytes "$megabytes")
  echo "== home: $made entries, $bytes bytes of file content"
}

# Writes to FILE the archive-up plan for layer bench-1 at the door with bearer
# TOKEN (concurrency 8, 1 MiB chunks), readable by the throw-away user.
bench_archive_up_plan() {
  cat >"$1" <<EOF
{"door":"http://127.0.0.1:$door_port","token":"$2","layer":"bench-1","concurrency":8,
 "chunkBytes":1048576,"roundTimeoutSecs":3600}
EOF
  chmod 0644 "$1"
}
