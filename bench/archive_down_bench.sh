#!/usr/bin/env bash
# Archive-down through the daemon against `zstd -d | tar -x` of the same
# layer, in the same run. Nothing is asserted about speed.
#
#   bench/archive_down_bench.sh
#
# Generates a home of about RADU_BENCH_DOWN_ENTRIES (30000) entries and
# RADU_BENCH_DOWN_MEGABYTES (1536) MiB (bench/gen_archive_home.py), starts
# the in-memory door (fast_door, 8 threads) and the daemon as a throw-away
# user whose home is that tree, packs it into one layer with `sync
# archive-up` (concurrency 8, 1 MiB chunks), then moves the home aside and
# lays the layer into an empty home with one `sync archive-down`
# (concurrency 8). The baseline reads the same layer, fetched from the door
# into a file beforehand, with `zstd -d` into `tar -x` in another empty
# directory. Prints both times, their ratio and the daemon's peak RSS
# (VmHWM), and checks that the laid home equals the generated one. Runs as
# root (it adds and removes the user).
#
# The binaries come from RADU_BENCH_BUILD (build/bench): tandor-radu and
# bench/fast_door, built by scripts/bench.sh or by
#   cmake --preset bench && cmake --build --preset bench --target tandor-radu fast_door
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${RADU_BENCH_BUILD:-$root/build/bench}"
radu="$out/tandor-radu"
fast_door="$out/bench/fast_door"
entries="${RADU_BENCH_DOWN_ENTRIES:-30000}"
megabytes="${RADU_BENCH_DOWN_MEGABYTES:-1536}"

source "$root/bench/lib.sh"

bench_need_tools tar zstd curl diff setpriv useradd userdel python3
bench_need_radu_and_door
bench_need_root

bench_tmpdir radu-down-bench

# ---- the home -------------------------------------------------------------
home="$tmp/home"
bench_gen_archive_home "$home" "$entries" "$megabytes"
bench_add_user "radu-down-$$" "$home"

# ---- the door and the daemon ----------------------------------------------
token="bench-door-token"
bench_start_door "$fast_door" "$token"
bench_serve_as_user
bench_archive_up_plan "$tmp/up.json" "$token"

echo "== packing the home into one layer with archive-up" >&2
as_user "$radu" sync --direction archive-up --plan "$tmp/up.json" >"$tmp/up-answer.json" ||
  fail_with_log "archive-up failed: $(cat "$tmp/up-answer.json")"

# The archive-down plan names the layer's chunks; the baseline's input is
# the same chunks joined, fetched from the door before anything is timed.
python3 - "$tmp/up-answer.json" "$door_port" "$token" "$tmp/down.json" "$tmp/chunks.txt" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
if "error" in answer:
    sys.exit(f"bench: archive-up failed: {answer['error']}")
port, token = sys.argv[2], sys.argv[3]
plan = {"door": f"http://127.0.0.1:{port}", "token": token, "concurrency": 8,
        "layers": [{"layer": answer["layer"], "chunks": answer["chunks"], "deleted": []}],
        "roundTimeoutSecs": 3600}
json.dump(plan, open(sys.argv[4], "w"))
open(sys.argv[5], "w").write("".join(c + "\n" for c in answer["chunks"]))
PY
chmod 0644 "$tmp/down.json"
: >"$tmp/layer.zst"
while read -r chunk; do
  curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$door_port/v1/chunks/$chunk" \
    >>"$tmp/layer.zst" || fail_with_log "cannot fetch chunk $chunk from the door"
done <"$tmp/chunks.txt"
layer_bytes="$(stat -c %s "$tmp/layer.zst")"

# ---- baseline -------------------------------------------------------------
mkdir "$tmp/base-out"
sync
started="$(now)"
zstd -dc -q "$tmp/layer.zst" | tar -xf - -C "$tmp/base-out"
ended="$(now)"
base_secs="$(elapsed "$started" "$ended")"
rm -rf "$tmp/base-out"

# ---- archive-down -----------------------------------------------------------
# The generated home moves aside and the daemon lays the layer into an
# empty one at the same path (its user's home).
mv "$home" "$tmp/source"
mkdir "$home"
chown "$uid:$gid" "$home"
chmod --reference="$tmp/source" "$home"
sync
started="$(now)"
as_user "$radu" sync --direction archive-down --plan "$tmp/down.json" >"$tmp/answer.json" ||
  fail_with_log "archive-down failed: $(cat "$tmp/answer.json")"
ended="$(now)"
down_secs="$(elapsed "$started" "$ended")"
hwm="$(awk '/^VmHWM:/ { print $2, $3 }' "/proc/$daemon_pid/status")"

diff -r --no-dereference "$tmp/source" "$home" >/dev/null ||
  fail_with_log "the laid home differs from the generated one"

python3 - "$tmp/answer.json" "$down_secs" "$base_secs" "$layer_bytes" "$bytes" "$hwm" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
down, base = float(sys.argv[2]), float(sys.argv[3])
layer_bytes, content, hwm = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
if "error" in answer:
    sys.exit(f"bench: archive-down failed: {answer['error']}")
mib = content / 2**20
print(f"archive-down of {answer['files']} entries ({mib:.0f} MiB, layer {layer_bytes} bytes):"
      f" {down:.3f} s ({mib / down:.0f} MiB/s)"
      f" | zstd -d | tar -x: {base:.3f} s ({mib / base:.0f} MiB/s) | ratio {down / base:.2f}")
print(f"archive-down daemon peak RSS (VmHWM): {hwm}")
PY
