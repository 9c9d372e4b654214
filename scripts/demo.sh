#!/usr/bin/env bash
# Builds the 64-bit library and runs the demo on the adapter stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install.sh
cmake -S . -B build/64 -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/64 -j "$(nproc)" --target korbex_demo
./build/64/tools/korbex_demo "$@"
