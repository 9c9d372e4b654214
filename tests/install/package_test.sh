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
  [korbex-tools]="./usr/share/korbex/korbex-drive.eds ./usr/bin/korbex ./usr/bin/korbex-drive-sim ./usr/bin/korbex-demo ./usr/bin/korbex-motion-demo ./usr/share/man/man1/korbex.1.gz ./usr/share/man/man1/korbex-drive-sim.1.gz ./usr/share/man/man1/korbex-demo.1.gz ./usr/share/man/man1/korbex-motion-demo.1.gz"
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

# The licence in each package's copyright file is the tree's LICENSE.
for deb in ./*.deb; do
  pkg=$(dpkg-deb -f "$deb" Package)
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$pkg/copyright" |
    sed -n '/^License: MIT/,$p' | tail -n +2 | sed -e 's/^ //' -e 's/^\.$//' >"$work/licence.txt"
  tail -n +5 "$src/LICENSE" | diff - "$work/licence.txt" >/dev/null || fail "$pkg: copyright licence differs from LICENSE"
done

if [ "$arch" = amd64 ]; then
  # Programs on PATH with the project's prefix and a manual page each; the
  # stand-in (the same libControlCAN.so name as the adapter maker's) only
  # recommended, so that the tools install beside the maker's library.
  tools=$(ls korbex-tools_*_amd64.deb)
  grep '^./usr/bin/.' "$work/korbex-tools.list" | while read -r p; do
    name=$(basename "$p")
    case $name in korbex|korbex-*) ;; *) fail "korbex-tools puts $p on PATH" ;; esac
    grep -qxF "./usr/share/man/man1/$name.1.gz" "$work/korbex-tools.list" || fail "no manual page for $p"
  done
  depends=$(dpkg-deb -f "$tools" Depends)
  case $depends in *standin*) fail "korbex-tools depends on the stand-in: $depends" ;; esac
  dpkg-deb -f "$tools" Recommends | grep -q 'korbex-standin' || fail "korbex-tools does not recommend the stand-in"
fi

# lintian: no error, and no warning beyond the ones explained in the README
# (CPack's ldconfig call in the maintainer scripts).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 ./*.deb 2>/dev/null | grep -E '^[EW]:' |
    grep -vE 'maintscript-calls-ldconfig' >"$work/lintian" || true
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
mkdir "$work/cmake" && cp "$src/tests/install/outside/CMakeLists.txt" "$src/tests/install/outside/main.c" "$work/cmake/"
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake/build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "CMake project did not build against the packages"; }
"$work/cmake/build/consumer" || fail "CMake project built against the packages failed"
PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c '
import korbex
with korbex.Master(bitrate=1000) as m:
    assert m.lib.getDeviceType(1, 500) != 0, "no device type"' || fail "Python package from the packages failed"
CONTROLCAN_SIM_NODES=1 "$root/usr/bin/korbex-demo" 1000 >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "korbex-demo from the packages failed"; }
grep -q '^RX 581#' "$work/demo.log" || { cat "$work/demo.log"; fail "korbex-demo from the packages saw no answer of the drive"; }
echo "package_test: packages hold what they should and a program builds and runs against them"
