#!/usr/bin/env bash
# Installs what is missing, builds the release binary at build/release/tandor-radu
# and runs it with the given arguments (`scripts/run.sh serve` starts the daemon).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/deps.sh"
cmake --preset release >/dev/null
cmake --build --preset release --target tandor-radu >&2
exec "$root/build/release/tandor-radu" "$@"
