#!/usr/bin/env bash
# Installs the Debian packages the project needs; a no-op when all are present.
# Sourced or run by scripts/run.sh, scripts/test.sh and scripts/bench.sh.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev nlohmann-json3-dev libzstd-dev libssl-dev libnghttp2-dev
  libidn2-dev libunistring-dev
  ca-certificates tar python3 clang-format
  libgtest-dev googletest libbenchmark-dev
  nodejs node-ws curl
  nghttp2-client
)
if [ "${RADU_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$RADU_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
