#!/usr/bin/env bash
# Builds the Debian packages of a build tree, checks what each one holds and
# what lintian says about it, unpacks them into a throwaway root and builds
# and runs a program outside the source tree against that root.
# Usage: package_test.sh <build dir> <source dir> [i386]
# With i386 (the 32-bit build) only the runtime and stand-in packages are
# checked: headers and tools come from the amd64 packages.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
cd "$work/out"
if [ "${3:-}" = i386 ]; then
  multiarch=usr/lib/i386-linux-gnu
  declare -A expect=(
    [libkorbex32-0]="./$multiarch/libKorbex32.so.0 ./usr/share/doc/libkorbex32-0/copyright"
    [korbex32-standin]="./$multiarch/libControlCAN.so"
  )
  arch=i386
else
multiarch=usr/lib/x86_64-linux-gnu
arch=amd64
declare -A expect=(
  [libkorbex0]="./$multiarch/libKorbex.so.0 ./usr/share/doc/libkorbex0/copyright"
  [libkorbex-dev]="./usr/include/korbex.h ./usr/include/korbex/ext.h ./$multiarch/libKorbex.so ./$multiarch/pkgconfig/korbex.pc ./$multiarch/cmake/Korbex/KorbexConfig.cmake"
  [korbex-standin]="./$multiarch/libControlCAN.so"
  [korbex-tools]="./usr/bin/korbex-drive-sim"
  [python3-korbex]="./usr/lib/python3/dist-packages/korbex/__init__.py ./usr/lib/python3/dist-packages/korbex/_exports.py"
)
fi
for pkg in "${!expect[@]}"; do
  deb=$(ls "${pkg}"_*_$arch.deb "${pkg}"_*_all.deb 2>/dev/null | head -1 || true)
  [ -n "$deb" ] || fail "no package $pkg"
  dpkg-deb -c "$deb" | awk '{print $6}' >"$work/$pkg.list"
  for f in ${expect[$pkg]}; do
    grep -qxF "$f" "$work/$pkg.list" || fail "$pkg lacks $f"
  done
  # Each file in exactly one package.
  cat "$work/$pkg.list" >>"$work/all.list"
done
dups=$(grep -v '/$' "$work/all.list" | sort | uniq -d | grep -v '^./usr/share/doc/' || true)
[ -z "$dups" ] || fail "files in more than one package: $dups"

# lintian: no error, and no warning beyond the ones explained in the README
# (CPack's ldconfig call in the maintainer scripts, tools without manual pages).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 ./*.deb 2>/dev/null | grep -E '^[EW]:' |
    grep -vE 'maintscript-calls-ldconfig|no-manual-page' >"$work/lintian" || true
  if [ -s "$work/lintian" ]; then cat "$work/lintian" >&2; fail "lintian reports the lines above"; fi
else
  echo "package_test: lintian not installed, its check skipped"
fi

if [ "$arch" = i386 ]; then
  echo "package_test: the i386 packages hold what they should"
  exit 0
fi
root=$work/root
for deb in ./*.deb; do dpkg-deb -x "$deb" "$root"; done
unset LD_LIBRARY_PATH CPATH C_INCLUDE_PATH LIBRARY_PATH CMAKE_PREFIX_PATH
export PKG_CONFIG_PATH=$root/$multiarch/pkgconfig CONTROLCAN_SIM_NODES=1
mkdir "$work/c" && cp "$src/tests/install/outside/main.c" "$work/c/" && cd "$work/c"
# shellcheck disable=SC2046
cc -o consumer main.c $(pkg-config --cflags --libs korbex) -Wl,-rpath,"$root/$multiarch" || fail "program did not build against the packages"
./consumer || fail "program built against the packages failed"
PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c '
import korbex
with korbex.Master(bitrate=1000) as m:
    assert m.lib.getDeviceType(1, 500) != 0, "no device type"' || fail "Python package from the packages failed"
echo "package_test: packages hold what they should and a program builds and runs against them"
