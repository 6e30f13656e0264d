#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a Debian 12 machine.
# Idempotent: packages already present are not touched, and apt's lists are only
# refreshed when something is missing.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential cmake pkg-config
  libgtest-dev googletest
  libtag1-dev zlib1g-dev
  libcrypto++-dev
  libzstd-dev libbz2-dev liblzma-dev
  libisal-dev libdeflate-dev
  sox lame openssl python3 p7zip-full unzip zip xz-utils zstd
  7zip libarchive-tools godot3-server dpkg-dev time
  nodejs npm
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A node from another source already provides npm; don't fight it.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
  missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]:-}"

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node packages used only by the tests as independent readers (pinned by the lock file).
if [ -f tests/tools/package.json ]; then
  if [ ! -d tests/tools/node_modules ] || [ tests/tools/package-lock.json -nt tests/tools/node_modules ]; then
    (cd tests/tools && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
