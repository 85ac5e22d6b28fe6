#!/usr/bin/env bash
# What CI runs. Installs what is missing, builds once with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, build/asan), starts a private MariaDB server for the MySQL-path tests and runs every test with
# ctest; then builds the concurrent suites with ThreadSanitizer (GCC, build/tsan) and runs them, and runs each
# fuzz target for 30 s (build/fuzz). About 25 minutes and 6.4 GB of build folders on 3 cores.
#
# Usage: scripts/test.sh [CTEST_ARGUMENTS...]
#   Arguments go to ctest (for example -R demo, or -L kestrion) and skip the ThreadSanitizer and fuzz stages.
#   YV_TEST_BUILD_DIR names the sanitizer build folder, YV_JOBS the jobs at once (default: the cores),
#   YV_FUZZ_SECONDS each fuzz target's time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
esac

scripts/bootstrap.sh
scripts/check_layers.sh

build=${YV_TEST_BUILD_DIR:-$root/build/asan}
jobs=${YV_JOBS:-$(nproc)}

# Each stage's CPU time (user + system of the children it waited for) and wall time, printed at the end:
# the fresh run's budget is counted in CPU-minutes.
stage_lines=()
stage_cpu=0
stage_start=$SECONDS
stage_done() {
  local times_file line
  times_file=$(mktemp)
  times >"$times_file"   # a builtin, run without a subshell so that it sees this shell's children
  line=$(awk -v stage="$1" -v before="$stage_cpu" -v wall=$((SECONDS - stage_start)) 'NR == 2 {
           cpu = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); cpu += t[1] * 60 + t[2] }
           printf "%.1f stage %-6s %6.1f CPU-min %6.1f min wall\n", cpu, stage, (cpu - before) / 60, wall / 60 }' "$times_file")
  rm -f "$times_file"
  stage_cpu=${line%% *}
  stage_lines+=("${line#* }")
  stage_start=$SECONDS
}
stage_summary() {
  local l
  for l in "${stage_lines[@]}"; do echo "$l"; done
  awk -v cpu="$stage_cpu" 'BEGIN { printf "stages: %.1f CPU-min in all\n", cpu / 60 }'
}
# The sanitizer build is compiled by clang with precompiled headers: clang reads a precompiled header's
# declarations only where a unit uses them, so one header of the standard library, protobuf, gRPC, JSON and
# GoogleTest serves every unit, and the build takes half the CPU of GCC's. The ThreadSanitizer build below
# stays with GCC and without them, so both compilers check the code with warnings as errors (a source that
# misses an include fails there and in the default build). A build folder made by the other compiler is
# configured afresh (CMake drops its cache when the compiler changes). The benchmarks are built here too (never
# run): scripts/bench.sh builds them with GCC, so a change that breaks one fails under both compilers.
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DYV_SANITIZE=ON -DYV_PCH=ON -DYV_BUILD_BENCH=ON -DYV_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
# The sources whose code NDEBUG changes, as a release build (the demo's) compiles them: no warning there either.
scripts/check_sources.sh --ndebug --build "$build" -j "$jobs"
stage_done build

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
stage_done ctest
[ $# -gt 0 ] && exit $status   # a filtered run skips the extra stages

# ThreadSanitizer: the concurrent suites, in a small GCC build of just their targets: the broker, the scheduler,
# the caches, the trading calendar, the publisher, the database engine's and the trade gateway store's suites (on
# SQLite and on the MariaDB started above), the trade gateway's stress and admission suites (one account from
# many threads; orders racing limits, close-all and deletes), the CTP stand-in and the adapter. They take the
# allocation paths of the release build: records, queued batches, shared records and table nodes from the heap
# through the standard allocators. The build reads protobuf's map_field.h as the installed library was built
# (cmake/tsan), so our code and the library lay every record out alike; proto_arena_test checks that for every
# schema, with map fields on arenas handled by the library. The stage sees every access of our code and of the
# header templates it instantiates, and the locks, atomics and threads between them; the prebuilt libraries
# (protobuf, gRPC, SOCI, SQLite) are not instrumented, so their own accesses and their inner atomics are not seen
# (their calls to pthread are).
# The trader API's editions share one source and differ only in record layouts (their codec and API suites
# run on every edition above), so its threads are checked on one edition.
tsan_tests=(
  broker/broker_concurrency_test
  broker/broker_session_test
  platform/core/cache/yv_cache_test
  platform/core/db/yv_db_test
  platform/core/util/yv_scheduler_test
  proto/proto_arena_test
  platform/data/tradetime/yv_tradetime_test
  app/serv/yv_publisher_test
  platform/tradegw/model/tradegw_store_test
  platform/tradegw/serv/tradegw_stress_test
  platform/tradegw/serv/order_admission_test
  sim/ctp/ctp_front_test
  sim/ctp/ctp_codec_se_test
  sim/ctp/ctp_api_se_test
  tradegw-direct/tgw-ctp/src/kestrion_test
)
tsan_build=$root/build/tsan
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug -DYV_TSAN=ON \
  -DYV_BUILD_BENCH=OFF -DYV_WERROR=ON >/dev/null
targets=(); for t in "${tsan_tests[@]}"; do targets+=("$(basename "$t")"); done
cmake --build "$tsan_build" -j "$jobs" --target "${targets[@]}"
stage_done tsan-b
tsan_status=0
for t in "${tsan_tests[@]}"; do
  if ! TSAN_OPTIONS=halt_on_error=1 "$tsan_build/$t" >"$tsan_build/$(basename "$t").log" 2>&1; then
    echo "tsan: $t failed; see $tsan_build/$(basename "$t").log"; tsan_status=1
  fi
done
echo "tsan: ${#tsan_tests[@]} suites, status $tsan_status"
stage_done tsan

# libFuzzer: each fuzz target runs briefly from a scratch copy of its seed corpus.
fuzz_build=$root/build/fuzz
fuzz_seconds=${YV_FUZZ_SECONDS:-30}
fuzz_status=0
CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYV_FUZZ=ON \
  -DYV_BUILD_TESTS=OFF -DYV_BUILD_BENCH=OFF -DYV_WERROR=ON >/dev/null
fuzz_targets=$(cd fuzz/corpus && ls)
targets=(); for name in $fuzz_targets; do targets+=("${name}_fuzz"); done
cmake --build "$fuzz_build" -j "$jobs" --target "${targets[@]}"
stage_done fuzz-b
for name in $fuzz_targets; do
  scratch=$(mktemp -d); cp -r "fuzz/corpus/$name/." "$scratch/"
  if ! "$fuzz_build/fuzz/${name}_fuzz" -max_total_time="$fuzz_seconds" -max_len=4096 "$scratch" \
       >"$fuzz_build/${name}.log" 2>&1; then
    echo "fuzz: $name found a fault; see $fuzz_build/${name}.log"; fuzz_status=1
  fi
  rm -rf "$scratch"
done
echo "fuzz: $(echo $fuzz_targets | wc -w) targets, ${fuzz_seconds}s each, status $fuzz_status"
stage_done fuzz
stage_summary

[ $status -eq 0 ] && [ $tsan_status -eq 0 ] && [ $fuzz_status -eq 0 ]
