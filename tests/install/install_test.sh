#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds two programs
# outside the source tree against it: a plain C program through pkg-config and
# a CMake project through find_package(Korbex CONFIG). Both run against the
# installed library and stand-in, with its simulated drive answering.
# Usage: install_test.sh <build dir> <source dir>
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

lib=$(find "$prefix" -name 'libKorbex.so.*.*' -type f | head -1)
[ -n "$lib" ] || fail "no versioned libKorbex.so installed"
libdir=$(dirname "$lib")
for f in "$libdir/libKorbex.so" "$libdir/libControlCAN.so" "$prefix/include/korbex.h" "$prefix/include/korbex/ext.h" \
         "$libdir/pkgconfig/korbex.pc" "$libdir/cmake/Korbex/KorbexConfig.cmake" "$prefix/bin/korbex-drive-sim"; do
  [ -e "$f" ] || fail "missing $f"
done
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libKorbex\.so\.[0-9]+$ ]] || fail "SONAME '$soname' has no version"
[ -e "$libdir/$soname" ] || fail "no $soname symlink"

# The programs on PATH carry the project's prefix, each with its manual page.
for generic in motion_demo korbex_demo; do
  [ ! -e "$prefix/bin/$generic" ] || fail "generic name $prefix/bin/$generic installed"
done
for p in "$prefix"/bin/*; do
  case $(basename "$p") in korbex|korbex-*) ;; *) fail "$p has no korbex prefix" ;; esac
  [ -f "$prefix/share/man/man1/$(basename "$p").1.gz" ] || fail "no manual page for $(basename "$p")"
done
for p in korbex-demo korbex-motion-demo; do [ -x "$prefix/bin/$p" ] || fail "no $prefix/bin/$p"; done

# No build-tree or source-tree path in any installed file.
if grep -rlaF -e "$build" -e "$src" "$prefix" >"$work/leaks"; then
  cat "$work/leaks" >&2
  fail "installed files name the build or source tree"
fi

# Nothing of the source or build tree on any path from here on.
export PKG_CONFIG_PATH=$libdir/pkgconfig
unset LD_LIBRARY_PATH CPATH C_INCLUDE_PATH LIBRARY_PATH CMAKE_PREFIX_PATH
export CONTROLCAN_SIM_NODES=1
mkdir "$work/c" && cp "$src/tests/install/outside/main.c" "$work/c/"
cd "$work/c"
# shellcheck disable=SC2046
cc -o consumer main.c $(pkg-config --cflags --libs korbex) -Wl,-rpath,"$libdir" || fail "C program did not build with pkg-config"
./consumer || fail "C program built with pkg-config failed"

mkdir "$work/cmake" && cp "$src/tests/install/outside/CMakeLists.txt" "$src/tests/install/outside/main.c" "$work/cmake/"
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "consumer project did not configure"; }
cmake --build "$work/cmake/build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "consumer project did not build"; }
"$work/cmake/build/consumer" || fail "CMake consumer failed"

# The Python package finds the installed library by itself.
py=$prefix/lib/python3/dist-packages
[ -f "$py/korbex/_exports.py" ] || fail "no Python package installed"
(cd "$work" && PYTHONPATH=$py /usr/bin/python3 -c '
import korbex
with korbex.Master(bitrate=1000) as m:
    assert m.lib.getDeviceType(1, 500) != 0, "no device type"
print("python: ok")') || fail "Python package against the installed tree failed"
echo "install_test: installed tree, pkg-config and CMake package work"
