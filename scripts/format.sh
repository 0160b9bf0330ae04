#!/usr/bin/env bash
# Checks that every tracked C++ source (*.cpp, *.hpp under src, tests, bench
# and fuzz) is formatted as .clang-format says, naming the files that are not
# and exiting 1; with --fix, rewrites them in place instead.
#   scripts/format.sh [--fix]
#
# The style is written for clang-format 14 (Debian's clang-format package,
# installed by scripts/deps.sh); other versions may format some lines
# differently. CLANG_FORMAT names another binary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

fix=""
case "${1:-}" in
  '') ;;
  --fix) fix=1 ;;
  -h | --help)
    sed -n '2,9s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
    exit 0
    ;;
  *) echo "usage: scripts/format.sh [--fix]" >&2; exit 2 ;;
esac
[ "$#" -le 1 ] || { echo "usage: scripts/format.sh [--fix]" >&2; exit 2; }

clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format not found (scripts/deps.sh installs clang-format)" >&2
  exit 2
fi
version="$("$clang_format" --version)"
if [[ ! "$version" =~ version\ 14\. ]]; then
  echo "format: warning: the style is set for clang-format 14; this is: $version" >&2
fi

# Tracked files only; one deleted in the working tree but not yet in the index
# is skipped.
files=()
while IFS= read -r -d '' f; do
  case "$f" in
    *.cpp | *.hpp) [ -f "$f" ] && files+=("$f") ;;
  esac
done < <(git ls-files -z -- src tests bench fuzz)

if [ "${#files[@]}" -eq 0 ]; then
  echo "format: no tracked C++ sources under src, tests, bench or fuzz" >&2
  exit 2
fi

if [ -n "$fix" ]; then
  "$clang_format" -i --style=file -- "${files[@]}"
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  if ! out="$("$clang_format" --dry-run --Werror --style=file -- "$f" 2>&1)"; then
    # Anything but a formatting finding (a bad .clang-format, an unreadable
    # file) is shown as it is.
    if ! grep -q -- '-Wclang-format-violations' <<<"$out"; then
      printf '%s\n' "$out" >&2
      exit 2
    fi
    unformatted+=("$f")
  fi
done

if [ "${#unformatted[@]}" -gt 0 ]; then
  echo "format: ${#unformatted[@]} of ${#files[@]} files are not formatted (scripts/format.sh --fix rewrites them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
