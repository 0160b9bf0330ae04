#!/usr/bin/env bash
# Installs what is missing, builds the release binary at build/release/tandor-radu
# and runs it with the given arguments (`scripts/run.sh serve` starts the daemon).
# When the binary is up to date nothing but the binary's own output is printed;
# a build shows its progress on standard error as it goes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/deps.sh"
cmake --preset release >/dev/null
# The two lines ninja prints on every call, even with nothing to build, are
# dropped; everything else goes to standard error line by line. pipefail
# keeps a failed build failing the script.
cmake --build --preset release --target tandor-radu |
  sed -u -E -e '/^(\[[0-9]+\/[0-9]+\] |-- )?Re-checking globbed directories\.\.\.$/d' \
    -e '/^ninja: no work to do\.$/d' >&2
exec "$root/build/release/tandor-radu" "$@"
