#!/usr/bin/env bash
# Builds the 64-bit library and runs the main job on the adapter stand-in:
# a profile position move and a cyclic synchronous position move of the
# simulated drive (node 1), printing the drive's progress, and writes the
# trace of both moves with its plot.
# KORBEX_BUILD_ROOT puts the build tree elsewhere (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${KORBEX_BUILD_ROOT:-build}
bash scripts/install.sh demo
cmake -S . -B "$out/64" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORBEX_TESTS=OFF -DKORBEX_BENCH=OFF
cmake --build "$out/64" -j "${KORBEX_JOBS:-$(nproc)}" --target motion_demo korbex_demo
# Arguments: [nodeId [kbit/s]]; the trace of both moves and its plot go to
# $out/motion_demo.csv and $out/motion_demo.png.
"./$out/64/examples/motion_demo" "${1:-1}" "${2:-500}" "$out/motion_demo"
