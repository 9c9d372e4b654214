#!/usr/bin/env bash
# Installs what building Korbex needs on Debian 12. Idempotent: skips what is
# already installed. Runs as root, or through sudo for other users.
#   install.sh        everything the test script needs (both architectures of
#                     Qt 5 for the 64- and 32-bit builds, GoogleTest, Google
#                     Benchmark, the tools the test stages use)
#   install.sh demo   only what the 64-bit library and its demo need
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "install.sh: run as root or install sudo" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

profile=${1:-all}
native=$(dpkg --print-architecture)
# The 64-bit library, the stand-in (msgpack for the udp bus, libsocketcan
# for the socketcan bus) and the demo's plot.
packages=(cmake make g++ pkg-config qtbase5-dev libmsgpack-cxx-dev libsocketcan-dev gnuplot-nox)
case $profile in
  demo) ;;
  all)
    packages+=(
      g++-multilib file qtbase5-dev:i386
      libgtest-dev libgtest-dev:i386 googletest
      libbenchmark-dev
      python3 python3-can python3-msgpack
      lintian doxygen
      libsocketcan-dev:i386
      qemu-system-x86 busybox-static can-utils
      iproute2 debootstrap
      libqt5websockets5-dev chromium
    )
    # Node.js and npm for the commissioning page's chart library and its
    # browser tests; a machine that has them already keeps its own.
    command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
    ;;
  *) echo "install.sh: unknown profile '$profile' (all or demo)" >&2; exit 2 ;;
esac
needs_i386=0
for p in "${packages[@]}"; do
  [[ $p == *:i386 ]] && needs_i386=1
done

installed() {
  local name=$1 arch=
  case $name in
    *:*) arch=${name#*:}; name=${name%%:*} ;;
  esac
  dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
    awk -v want="${arch:-$native}" '$1=="install" && $3=="installed" && ($4==want || $4=="all") {found=1} END {exit !found}'
}

need_update=0
if [ $needs_i386 -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "install.sh: adding the i386 architecture"
  "${SUDO[@]}" dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ $need_update -eq 0 ]; then
  echo "install.sh: every package is installed"
else
  "${SUDO[@]}" apt-get update
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install.sh: installing ${missing[*]}"
    "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# The npm packages of the commissioning page and of its browser tests, at
# the versions their lockfiles pin (skipped when already in place).
if [ "$profile" = all ]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  for dir in tools/korbex/serve/web tests/web; do
    if [ ! -f "$root/$dir/node_modules/.package-lock.json" ] || ! cmp -s "$root/$dir/package-lock.json" "$root/$dir/node_modules/.korbex-lock"; then
      echo "install.sh: npm ci in $dir"
      (cd "$root/$dir" && npm ci --no-audit --no-fund --ignore-scripts && cp package-lock.json node_modules/.korbex-lock)
    fi
  done
fi
