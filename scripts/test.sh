#!/usr/bin/env bash
# Builds both deliverables and runs every test: the 64-bit build (build/64),
# the socketcan tests on a kernel CAN stack in a QEMU virtual machine
# (scripts/qemu_can.sh, against build/64), the README's demo command in a
# minimal Debian 12 root from a clean clone of HEAD (scripts/fresh_demo.sh,
# the root cached in build/rootfs), the 32-bit build (build/32), the 64-bit
# build under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan)
# and under ThreadSanitizer (build/tsan). Exits nonzero if anything fails.
# KORBEX_BUILD_ROOT puts the four trees elsewhere (default: build),
# KORBEX_JOBS caps the parallel jobs (default: all cores), KORBEX_SAFETY=0
# leaves out the machine-safety table (CTest label safety) for a quicker run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install.sh || exit 1

jobs=${KORBEX_JOBS:-$(nproc)}
out=${KORBEX_BUILD_ROOT:-build}  # where the four build trees go
export CTEST_OUTPUT_ON_FAILURE=1
failed=()

stage() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name: configure and build ($dir)"
  if ! cmake -S . -B "$dir" "$@" || ! cmake --build "$dir" -j "$jobs"; then
    failed+=("$name build")
    return
  fi
  echo "=== $name: tests"
  # The motion tests (label e2e) feed simulated drives a set-point every
  # millisecond and hold them to the drives' real-time bounds: they run after
  # the rest, realtime_jobs at a time, and one that misses its bounds is run
  # again, up to realtime_runs times (a sanitizer report or a wrong result
  # that repeats fails every run it occurs in). Under a sanitizer every
  # thread runs several times slower: one at a time, up to four runs.
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure -LE 'safety|e2e' "${ctest_args[@]}" || failed+=("$name tests")
  ctest --test-dir "$dir" -j "$realtime_jobs" --output-on-failure -L e2e -LE safety \
    --repeat until-pass:"$realtime_runs" "${ctest_args[@]}" || failed+=("$name motion tests")
  # The machine-safety table (two strict drives per row; most rows wait on
  # the drives' 5 and 20 ms SDO answers), safety_jobs rows at a time, retried
  # like the motion tests, where with_safety is 1. The 32-bit build has no
  # motion layer and no table.
  if [ "$with_safety" = 1 ] && [ -n "$(ctest --test-dir "$dir" -N -L safety | grep -m1 'Test *#')" ]; then
    ctest --test-dir "$dir" -j "$safety_jobs" --output-on-failure -L safety \
      --repeat until-pass:"$realtime_runs" "${ctest_args[@]}" || failed+=("$name machine-safety table")
  fi
}

# 64-bit and 32-bit: the motion tests a third of the cores at a time, up
# to two runs each.
realtime_jobs=$(( jobs / 3 > 2 ? jobs / 3 : 2 ))
realtime_runs=2
safety_jobs=$realtime_jobs
with_safety=${KORBEX_SAFETY:-1}
ctest_args=()  # extra ctest arguments of the next stages
stage "64-bit" "$out/64" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORBEX_TESTS=ON -DKORBEX_BENCH=ON

# The socketcan backend and the library on a kernel CAN stack: the tests of
# tests/vcan in a QEMU virtual machine, against the 64-bit build.
echo "=== socketcan on a kernel CAN stack (QEMU)"
qemu_started=$(date +%s)
if [[ " ${failed[*]} " == *" 64-bit build "* ]]; then
  failed+=("socketcan on QEMU (no 64-bit build)")
else
  bash scripts/qemu_can.sh "$out/64" || failed+=("socketcan on QEMU")
fi
echo "=== socketcan on QEMU: $(($(date +%s) - qemu_started)) s"

# What a new user meets first: the README's demo command on a fresh Debian
# 12 (debootstrap minbase with git and python3), as root in a chroot.
echo "=== the demo on a fresh Debian 12 (debootstrap, chroot)"
demo_started=$(date +%s)
KORBEX_JOBS=$jobs bash scripts/fresh_demo.sh "$out" || failed+=("demo on a fresh Debian 12")
echo "=== the demo on a fresh Debian 12: $(($(date +%s) - demo_started)) s"

stage "32-bit" "$out/32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-toolchain.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORBEX_TESTS=ON -DKORBEX_BENCH=OFF
realtime_jobs=1  # the sanitizer stages' motion tests, one at a time (see stage())
realtime_runs=4
safety_jobs=3  # the machine-safety table's rows, three at a time
stage "asan+ubsan" "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DKORBEX_SANITIZE="address;undefined" -DKORBEX_TESTS=ON -DKORBEX_BENCH=OFF
# The drive fuzz replay runs one detached simulated drive, no threads, and
# its thousand inputs take about a minute under ThreadSanitizer alone: the
# stages above replay it, here it would only cost time.
ctest_args=(-E '^fuzz_drive$')
stage "tsan" "$out/tsan" -DCMAKE_BUILD_TYPE=Debug -DKORBEX_SANITIZE=thread -DKORBEX_TESTS=ON -DKORBEX_BENCH=OFF

for lib in "$out/64/libKorbex.so" "$out/32/libKorbex32.so"; do
  [ -f "$lib" ] && file -L "$lib"
done
if [ -f "$out/32/libKorbex32.so" ] && nm -D --defined-only "$out/32/libKorbex32.so" | grep -q ' tav_'; then
  echo "libKorbex32.so exports tav_ functions"
  failed+=("32-bit exports")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== FAILED: ${failed[*]}"
  exit 1
fi
echo "=== all builds and tests passed"
