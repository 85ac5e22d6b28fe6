#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them: scripts/bench.sh [name ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/bootstrap.sh
build=$root/build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYV_BUILD_TESTS=OFF -DYV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# A private MariaDB server for the benchmarks that compare both database engines (YV_MYSQL_SOURCE).
# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh
mariadb_start || true
trap mariadb_stop EXIT
shopt -s nullglob
selected=("$@")
for bench in "$build"/bench/*_bench; do
  name=$(basename "$bench" _bench)
  if [ ${#selected[@]} -gt 0 ] && [[ ! " ${selected[*]} " =~ " $name " ]]; then continue; fi
  echo "== $name"
  "$bench"
done
