#!/usr/bin/env bash
# Installs what is missing, builds a release and runs the terminal server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/bootstrap.sh
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYV_BUILD_TESTS=OFF -DYV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target yvterm-serv
"$build/app/cmd/yvterm-serv" version
