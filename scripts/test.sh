#!/usr/bin/env bash
# Installs what is missing, builds once with AddressSanitizer and UndefinedBehaviorSanitizer,
# starts a private MariaDB server for the MySQL-path tests and runs every test with ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/bootstrap.sh
scripts/check_layers.sh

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
[ $# -gt 0 ] && exit $status   # a filtered run skips the extra stages

# ThreadSanitizer: the concurrent suites, in a small build of just their targets.
tsan_tests=(
  broker/broker_concurrency_test
  broker/broker_session_test
  platform/core/cache/yv_cache_test
  platform/core/util/yv_scheduler_test
  platform/data/tradetime/yv_tradetime_test
  app/serv/yv_publisher_test
  platform/tradegw/serv/tradegw_stress_test
  sim/ctp/ctp_front_test
  sim/ctp/ctp_codec_se_test
  sim/ctp/ctp_api_se_test
  sim/ctp/ctp_api_se_sim_test
  sim/ctp/ctp_api_legacy_test
  tradegw-direct/tgw-ctp/src/kestrion_test
)
tsan_build=$root/build/tsan
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DYV_TSAN=ON -DYV_BUILD_BENCH=OFF >/dev/null
targets=(); for t in "${tsan_tests[@]}"; do targets+=("$(basename "$t")"); done
cmake --build "$tsan_build" -j "$jobs" --target "${targets[@]}"
tsan_status=0
for t in "${tsan_tests[@]}"; do
  if ! TSAN_OPTIONS=halt_on_error=1 "$tsan_build/$t" >"$tsan_build/$(basename "$t").log" 2>&1; then
    echo "tsan: $t failed; see $tsan_build/$(basename "$t").log"; tsan_status=1
  fi
done
echo "tsan: ${#tsan_tests[@]} suites, status $tsan_status"

# libFuzzer: each fuzz target runs briefly from a scratch copy of its seed corpus.
fuzz_build=$root/build/fuzz
fuzz_seconds=${YV_FUZZ_SECONDS:-30}
fuzz_status=0
CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYV_FUZZ=ON \
  -DYV_BUILD_TESTS=OFF -DYV_BUILD_BENCH=OFF >/dev/null
fuzz_targets=$(cd fuzz/corpus && ls)
for name in $fuzz_targets; do
  cmake --build "$fuzz_build" -j "$jobs" --target "${name}_fuzz"
  scratch=$(mktemp -d); cp -r "fuzz/corpus/$name/." "$scratch/"
  if ! "$fuzz_build/fuzz/${name}_fuzz" -max_total_time="$fuzz_seconds" -max_len=4096 "$scratch" \
       >"$fuzz_build/${name}.log" 2>&1; then
    echo "fuzz: $name found a fault; see $fuzz_build/${name}.log"; fuzz_status=1
  fi
  rm -rf "$scratch"
done
echo "fuzz: $(echo $fuzz_targets | wc -w) targets, ${fuzz_seconds}s each, status $fuzz_status"

[ $status -eq 0 ] && [ $tsan_status -eq 0 ] && [ $fuzz_status -eq 0 ]
