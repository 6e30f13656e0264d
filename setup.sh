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
  libzstd-dev libbz2-dev liblzma-dev bzip2
  libisal-dev libdeflate-dev
  sox lame openssl python3 p7zip-full unzip zip xz-utils zstd rsync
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

# The PPMd coder of ZIP method 98 has no Debian library package: take its C files
# (model, encoder, decoder and the headers they include) from Debian's 7zip source
# package into third_party/ppmd/, which git ignores. Nothing of it is committed.
ppmd_dir=third_party/ppmd
ppmd_files=(Ppmd8.c Ppmd8Enc.c Ppmd8Dec.c Ppmd8.h Ppmd.h CpuArch.h 7zTypes.h Compiler.h Precomp.h)
ppmd_present() {
  local f
  for f in "${ppmd_files[@]}"; do [ -f "$ppmd_dir/$f" ] || return 1; done
}
apt_retry() {  # apt and dpkg locks may be held by a parallel install for a while
  local attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    "$@" && return 0
    sleep 6
  done
  "$@"
}
if ! ppmd_present; then
  src_list=/etc/apt/sources.list.d/hfn-7zip-source.sources
  if [ ! -f "$src_list" ]; then
    cat >"$src_list" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  fi
  if ! apt-cache showsrc 7zip 2>/dev/null | grep -q '^Package: 7zip'; then
    # Refresh only this list; the machine's other lists stay as they are.
    apt_retry apt-get update -qq -o Dir::Etc::sourcelist="$src_list" \
      -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 >/dev/null
  fi
  fetch_dir=$(mktemp -d)
  trap 'rm -rf "$fetch_dir"' EXIT
  (cd "$fetch_dir" && apt_retry apt-get source -qq 7zip >/dev/null 2>&1)
  unpacked=$(find "$fetch_dir" -mindepth 1 -maxdepth 1 -type d -name '7zip-*' | head -n 1)
  if [ -z "$unpacked" ] || [ ! -f "$unpacked/C/Ppmd8.c" ]; then
    echo "setup.sh: could not fetch the PPMd sources (apt-get source 7zip)" >&2
    exit 1
  fi
  rm -rf "$ppmd_dir.new"
  mkdir -p "$ppmd_dir.new"
  for f in "${ppmd_files[@]}"; do cp "$unpacked/C/$f" "$ppmd_dir.new/"; done
  cp "$unpacked/debian/copyright" "$ppmd_dir.new/copyright"
  basename "$(find "$fetch_dir" -maxdepth 1 -name '7zip_*.dsc' | head -n 1)" .dsc >"$ppmd_dir.new/SOURCE"
  rm -rf "$ppmd_dir"
  mv "$ppmd_dir.new" "$ppmd_dir"
fi
