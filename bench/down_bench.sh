#!/usr/bin/env bash
# Down rounds through the daemon against copying and hashing the same tree, in
# the same run. Nothing is asserted about speed.
#
#   bench/down_bench.sh
#
# Generates RADU_BENCH_DOWN_SMALL (20000) small files and
# RADU_BENCH_DOWN_LARGE_MIB (2048) MiB of large files (bench/gen_down_tree.py),
# puts their chunks (8 MiB; most small files packed) into the in-memory door
# (fast_door, 8 threads) and starts the daemon as a throw-away user whose home
# is a fresh directory (the daemon lays files under the home of its user from
# the user database). Then, with concurrency 8:
#
#   first round      every file laid down | `cp -r` of the generated tree
#                    and an fsync of every copied file (target 2.0) | the
#                    same-fsync floor: bench/down_floor.py on 8 threads,
#                    each file written beside its place, flushed and
#                    renamed, then each directory flushed once, as the
#                    round does (target 1.1)
#   second round     everything already in place, so every file is only
#                    read and hashed | `openssl dgst -sha256` over the same
#                    files on 8 processes
#   memory           the daemon's peak RSS (VmHWM) beside the size of the
#                    large files
#
# Runs as root (it adds and removes the user). The binaries come from
# RADU_BENCH_BUILD (build/bench): tandor-radu and bench/fast_door, built by
# scripts/bench.sh or by
#   cmake --preset bench && cmake --build --preset bench --target tandor-radu fast_door
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${RADU_BENCH_BUILD:-$root/build/bench}"
radu="$out/tandor-radu"
fast_door="$out/bench/fast_door"
small="${RADU_BENCH_DOWN_SMALL:-20000}"
large_mib="${RADU_BENCH_DOWN_LARGE_MIB:-2048}"
threads=8

source "$root/bench/lib.sh"

bench_need_tools cp find xargs sync openssl setpriv useradd userdel python3
bench_need_radu_and_door
bench_need_root

bench_tmpdir radu-down-bench

# ---- the door -------------------------------------------------------------
token="bench-door-token"
bench_start_door "$fast_door" "$token"
origin="http://127.0.0.1:$door_port"

# ---- the tree, its chunks and the plan --------------------------------------
home="$tmp/home"
source_tree="$tmp/source"
mkdir -p "$home" "$source_tree"
echo "== generating $small small files and $large_mib MiB of large files" >&2
read -r files bytes chunks < <(python3 "$root/bench/gen_down_tree.py" "$source_tree" "$home/tree" \
  --origin "$origin" --token "$token" --plan "$tmp/plan.json" --small "$small" \
  --large-mib "$large_mib" --chunk-bytes 8388608 --concurrency "$threads")
echo "== tree: $files files, $bytes bytes, $chunks chunks at the door"
chmod 0644 "$tmp/plan.json"

bench_add_user "radu-down-$$" "$home"
bench_serve_as_user

round() {
  as_user "$radu" sync --direction down --plan "$tmp/plan.json" >"$1" ||
    fail_with_log "the down round failed: $(head -c 400 "$1")"
}

# ---- first round: everything laid down ------------------------------------
started="$(now)"
round "$tmp/first.json"
ended="$(now)"
first_secs="$(elapsed "$started" "$ended")"
first_hwm="$(awk '/^VmHWM:/ { print $2 }' "/proc/$daemon_pid/status")"

started="$(now)"
cp -r "$source_tree" "$tmp/copy"
find "$tmp/copy" -type f -print0 | xargs -0 sync --
ended="$(now)"
copy_secs="$(elapsed "$started" "$ended")"
rm -rf "$tmp/copy"
sync

started="$(now)"
python3 "$root/bench/down_floor.py" "$source_tree" "$tmp/floor" --threads "$threads" >/dev/null
ended="$(now)"
floor_secs="$(elapsed "$started" "$ended")"
rm -rf "$tmp/floor"

# ---- second round: everything in place --------------------------------------
started="$(now)"
round "$tmp/second.json"
ended="$(now)"
second_secs="$(elapsed "$started" "$ended")"
second_hwm="$(awk '/^VmHWM:/ { print $2 }' "/proc/$daemon_pid/status")"

started="$(now)"
find "$home/tree" -type f -print0 | xargs -0 -P "$threads" -n 512 openssl dgst -sha256 >/dev/null
ended="$(now)"
hash_secs="$(elapsed "$started" "$ended")"

python3 - "$tmp/first.json" "$tmp/second.json" "$first_secs" "$copy_secs" "$second_secs" \
  "$hash_secs" "$files" "$bytes" "$large_mib" "$first_hwm" "$second_hwm" "$floor_secs" <<'PY'
import json, sys
first, second = (json.load(open(p)) for p in sys.argv[1:3])
first_s, copy_s, second_s, hash_s = map(float, sys.argv[3:7])
files, content, large_mib, hwm1, hwm2 = map(int, sys.argv[7:12])
floor_s = float(sys.argv[12])
for name, answer, want in (("first", first, "written"), ("second", second, "skipped")):
    if "error" in answer:
        sys.exit(f"bench: the {name} round failed: {answer['error']}")
    other = [e for e in answer["files"] if not e.get(want)]
    if other:
        sys.exit(f"bench: the {name} round left {len(other)} files not {want}, e.g. {other[0]}")
mib = content / 2**20
stats = first["stats"]
print(f"down round, {files} files ({mib:.0f} MiB, {stats['chunksDownloaded']} chunks): "
      f"{first_s:.3f} s ({mib / first_s:.0f} MiB/s) | cp -r + fsync of each file: "
      f"{copy_s:.3f} s ({mib / copy_s:.0f} MiB/s) | ratio {first_s / copy_s:.2f} (target 2.0)")
print(f"down round, {files} files: {first_s:.3f} s | same-fsync floor (write, fsync, rename "
      f"each file, fsync each directory once; 8 threads): {floor_s:.3f} s "
      f"({mib / floor_s:.0f} MiB/s) | ratio {first_s / floor_s:.2f} (target 1.1)")
print(f"down round, everything in place: {second_s:.3f} s ({mib / second_s:.0f} MiB/s) "
      f"| openssl dgst -sha256 on 8 processes: {hash_s:.3f} s ({mib / hash_s:.0f} MiB/s) "
      f"| ratio {second_s / hash_s:.2f}")
large_kib = large_mib * 1024
ratio = f"{hwm2 / large_kib:.3f}" if large_kib else "n/a"
print(f"down daemon peak RSS (VmHWM): {hwm1} kB after the first round, {hwm2} kB after the "
      f"second | large files: {large_kib} kB | ratio {ratio}")
PY
