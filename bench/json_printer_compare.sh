#!/usr/bin/env bash
# The JSON forms' wire writer (platform/core/json/wire_json.h) against protobuf's printer alone, on the event
# road: publisher_mqtt_bench and publisher_mqtt_libjson (the same program with its JSON forms printed by the
# library) send bursts of order events to 10 subscribers through the embedded broker, both pinned to the
# same cores, taking turns over the rounds (the one that goes first alternates). Prints each round's events/s
# of both and their ratio wire / library, then the ratios as min / median / max, the cores and the load
# average. Run by scripts/bench.sh json, or alone:
#
#   bench/json_printer_compare.sh <bench build folder> [rounds, default 3]
#
# YV_BENCH_CORES names the cores (default: the last two this shell may run on, 6,7 on 8 cores). Exit status 0
# when every run gave its figure, 1 otherwise.
set -euo pipefail
build=${1:?the bench build folder}
rounds=${2:-3}
cores=${YV_BENCH_CORES:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-2:])))')}
wire=publisher_mqtt_bench
library=publisher_mqtt_libjson
declare -A rate=() anchor=()
ratios=()
for round in $(seq 1 "$rounds"); do
  order=("$wire" "$library")
  ((round % 2 == 0)) && order=("$library" "$wire")
  for prog in "${order[@]}"; do
    out=$(taskset -c "$cores" "$build/bench/$prog" --subs 10 --repeat 1 --events 100000 --paced-seconds 0.5)
    rate[$prog]=$(awk '$1 == "burst" && $2 ~ /^[0-9]+$/ { print $4 }' <<<"$out")
    anchor[$prog]=$(awk '$1 == "burst" && $2 == "anchor" { print $5 }' <<<"$out")
    if [ -z "${rate[$prog]}" ]; then
      echo "round $round: $prog gave no figure" >&2
      printf '%s\n' "$out" >&2
      exit 1
    fi
    echo "round $round $prog:"
    grep "^burst" <<<"$out"
  done
  ratios+=("$(awk -v w="${rate[$wire]}" -v l="${rate[$library]}" 'BEGIN { printf "%.3f", w / l }')")
  echo "round $round: wire ${rate[$wire]} events/s, library ${rate[$library]} events/s, wire / library" \
    "${ratios[-1]} (broker alone: ${anchor[$wire]}, ${anchor[$library]} events/s)"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk -v cores="$cores" -v loadavg="$(cut -d' ' -f1-3 /proc/loadavg)" '
  { v[NR] = $1 }
  END {
    printf "events/s to 10 subscribers, wire writer / library printer: %s / %s / %s (min / median / max), " \
           "cores %s, load average %s\n", v[1], v[int((NR + 1) / 2)], v[NR], cores, loadavg
  }'
