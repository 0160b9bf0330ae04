#!/usr/bin/env bash
# Runs the worked examples of README.md as a newcomer would paste them: every
# `sh` block of the "Worked examples" section, in order, in one shell. The
# README's `bash` blocks (set-up as root with a throw-away user, tear-down)
# are replaced by the set-up below: `radu` runs the given binary (a test
# build) as the current user with a machine home in a temporary directory,
# and TANDOR_RADU_TEST_SYNC_HOME gives its sync rounds a temporary home.
# Then every answer a comment shows is compared with what its command printed
# (tests/readme/answers.py).
#
#   tests/readme/run_readme.sh <source dir> <tandor-radu binary>
#
# RADU_README_SHOW=1 prints the examples' output also when they pass.
#
# Everything runs in its own session under a temporary directory; whatever
# it started is killed at the end, also when an example fails.
set -euo pipefail
src=$(cd "$1" && pwd)
bin=$2
limit=${RADU_README_LIMIT_SECS:-50}

tmp=$(mktemp -d)
script=$tmp/examples.sh
try=$tmp/try
runner=

# The processes of session $1, one "<pid> <command line>" a line, read from
# /proc (a fresh Debian has no ps).
session_processes() {
  local f line sid pid
  for f in /proc/[0-9]*/stat; do
    line=$(cat "$f" 2>/dev/null) || continue
    read -r _ _ _ sid _ <<<"${line##*) }"
    [ "$sid" = "$1" ] || continue
    pid=${f#/proc/}
    pid=${pid%/stat}
    echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}

cleanup() {
  if [ -n "$runner" ]; then
    # The examples' own processes share the runner's session; tasks lead
    # sessions of their own and are found by their recorded process groups.
    kill -TERM -- "-$runner" 2>/dev/null || true
    for f in "$try"/home/tasks/*.pgid; do
      [ -f "$f" ] && kill -KILL -- "-$(cat "$f")" 2>/dev/null || true
    done
    "$src/scripts/try-door.sh" stop "$try/door" >/dev/null 2>&1 || true
    sleep 0.5
    session_processes "$runner" | while read -r p _; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The sh blocks between "## Worked examples" and the next "## " heading, and
# the answers their comments show.
answers=$tmp/answers.json
counts=$(python3 "$src/tests/readme/answers.py" extract "$src/README.md" "$tmp/blocks.sh" \
  "$answers")
read -r blocks shown <<<"$counts"
if [ "$blocks" -lt 6 ] || [ "$shown" -lt 1 ]; then
  echo "README.md: $blocks sh blocks and $shown commented answers found" >&2
  exit 1
fi

{
  cat <<PRELUDE
set -euo pipefail
# The trace goes apart from the examples' own redirections of standard error.
exec 9>>'$tmp/trace'
BASH_XTRACEFD=9
set -x
try='$try'
mkdir -p "\$try/work"
cp '$src/tests/fakes/fake_acp.mjs' "\$try"/
synchome="\$try/synchome"
mkdir "\$synchome" "\$try/userhome"
export TANDOR_RADU_TEST_SYNC_HOME="\$synchome" HOME="\$try/userhome"
printf '#!/bin/sh\nexec env TANDOR_HOME="%s/home" "%s" "\$@"\n' "\$try" '$bin' >"\$try/radu"
chmod 755 "\$try/radu"
PATH=\$try:\$PATH
cd '$src'
PRELUDE
  cat "$tmp/blocks.sh"
} >"$script"
mkdir -p "$try"

setsid bash "$script" >"$tmp/out" 2>"$tmp/err" </dev/null &
runner=$!
status=
for _ in $(seq $((limit * 10))); do
  if ! kill -0 "$runner" 2>/dev/null; then break; fi
  sleep 0.1
done
if kill -0 "$runner" 2>/dev/null; then
  echo "the examples did not end within ${limit} s" >&2
  status=timeout
else
  wait "$runner" && status=0 || status=$?
fi

show() {
  echo "--- output" >&2
  cat "$tmp/out" >&2
  echo "--- errors" >&2
  tail -n 30 "$tmp/err" >&2
  echo "--- trace" >&2
  tail -n 30 "$tmp/trace" >&2
  for log in daemon.log agent.log; do
    [ -f "$try/$log" ] && { echo "--- $log" >&2; tail -n 20 "$try/$log" >&2; }
  done
}
if [ "$status" != 0 ]; then
  echo "the README's examples failed (status $status)" >&2
  show
  exit 1
fi

# The examples stop what they start: the daemon (which removes its socket),
# `agent serve` and its adapter, and the door.
left=
for _ in $(seq 50); do
  left=$(session_processes "$runner")
  [ -z "$left" ] && break
  sleep 0.1
done
if [ -n "$left" ] || [ -e "$try/home/run/tandor-radu.sock" ] || [ -e "$try/door/pid" ]; then
  echo "the examples left something running: ${left:-a socket or the door}" >&2
  show
  exit 1
fi

# What the examples printed beside their JSON answers.
expected=(
  'hello from a task'
  'hello from the door'
  'exit status 2'
)
missing=0
for e in "${expected[@]}"; do
  if ! grep -qF -- "$e" "$tmp/out"; then
    echo "missing from the examples' output: $e" >&2
    missing=1
  fi
done
if [ "$(grep -c 'hello from the door' "$tmp/out")" -lt 2 ]; then
  echo "the file was not laid back by archive-down" >&2
  missing=1
fi
if ! python3 "$src/tests/readme/answers.py" check "$answers" "$tmp/out" >"$tmp/compared"; then
  echo "the README's comments do not show what the commands printed:" >&2
  cat "$tmp/compared" >&2
  missing=1
fi
if [ "$missing" != 0 ]; then
  show
  exit 1
fi
[ -n "${RADU_README_SHOW:-}" ] && cat "$tmp/out"
cat "$tmp/compared"
echo "README examples: all ran"
