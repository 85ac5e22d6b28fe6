#!/usr/bin/env bash
# Installs what is missing, builds once with AddressSanitizer and UndefinedBehaviorSanitizer,
# starts a private MariaDB server for the MySQL-path tests and runs every test with ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/bootstrap.sh

build=${YV_TEST_BUILD_DIR:-$root/build/asan}
jobs=${YV_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DYV_SANITIZE=ON -DYV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh
mariadb_start
trap mariadb_stop EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
set +e
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 600 "$@")
status=$?
set -e
exit $status
