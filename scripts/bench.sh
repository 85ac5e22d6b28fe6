#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them: scripts/bench.sh [name ...]
# The name "broker" (only when named) runs the MQTT broker comparison: yvmqtt-broker and mosquitto (with
# no-delay set on its sockets) side by side under the same load (yvmqtt-load), with the ratios, and
# yvmqtt-broker's MQTT over WebSocket against its own MQTT over TCP. YV_BENCH_BUILD_DIR overrides the build
# folder; YV_BENCH_BROKER_ARGS adds arguments to yvmqtt-load (e.g. "--repeat 1 --connects 0").
# The name "badinput" (only when named) runs the bad-input run of yvterm-serv (yvterm-badinput).
# The name "json" (only when named) weighs the JSON forms' wire writer against protobuf's printer alone on the
# event road (bench/json_printer_compare.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/bootstrap.sh
build=${YV_BENCH_BUILD_DIR:-$root/build/bench}
selected=("$@")
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYV_BUILD_TESTS=OFF -DYV_BUILD_BENCH=ON >/dev/null
jobs=${YV_JOBS:-$(nproc)}
broker_only=false
[ "${selected[*]}" = "broker" ] && broker_only=true
if $broker_only; then
  cmake --build "$build" -j "$jobs" --target yvmqtt-broker yvmqtt-load
else
  cmake --build "$build" -j "$jobs"
fi

broker_pids=()
stop_brokers() {
  local pid
  for pid in "${broker_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  broker_pids=()
}

# Waits until 127.0.0.1:$1 accepts connections (at most 10 s).
wait_for_port() {
  local i
  for i in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

run_broker_comparison() {
  if ! command -v mosquitto >/dev/null; then
    echo "mosquitto is not installed" >&2
    return 1
  fi
  # 1,000 subscribers, the idle connections and the 10,000 of the set-up figure need more than the usual
  # 1,024 descriptors.
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  local tmp
  tmp=$(mktemp -d)
  "$build/bench/yvmqtt-broker" --host 127.0.0.1 --port 0 --ws-port 0 >"$tmp/ours.out" 2>"$tmp/ours.err" &
  local ours_pid=$!
  broker_pids+=("$ours_pid")
  local ours_port="" ours_ws_port="" i
  for i in $(seq 1 200); do
    ours_port=$(sed -n 's/^ready tcp=\([0-9]*\) .*/\1/p' "$tmp/ours.out")
    ours_ws_port=$(sed -n 's/^ready tcp=[0-9]* ws=\([0-9]*\).*/\1/p' "$tmp/ours.out")
    [ -n "$ours_port" ] && break
    sleep 0.05
  done
  if [ -z "$ours_port" ]; then
    echo "yvmqtt-broker did not start:" >&2
    cat "$tmp/ours.err" >&2
    return 1
  fi
  local mosquitto_port
  mosquitto_port=$("$build/bench/yvmqtt-load" --free-port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n' \
    "$mosquitto_port" >"$tmp/mosquitto.conf"
  mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
  local mosquitto_pid=$!
  broker_pids+=("$mosquitto_pid")
  if ! wait_for_port "$mosquitto_port"; then
    echo "mosquitto did not start:" >&2
    cat "$tmp/mosquitto.log" >&2
    return 1
  fi
  local status=0
  # shellcheck disable=SC2086
  "$build/bench/yvmqtt-load" --target "ours=127.0.0.1:$ours_port:$ours_pid:${ours_ws_port:-0}" \
    --target "mosquitto=127.0.0.1:$mosquitto_port:$mosquitto_pid" ${YV_BENCH_BROKER_ARGS:-} || status=$?
  stop_brokers
  rm -rf "$tmp"
  return $status
}

# A private MariaDB server for the benchmarks that compare both database engines (YV_MYSQL_SOURCE).
# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh
$broker_only || mariadb_start || true
trap 'stop_brokers; mariadb_stop' EXIT
shopt -s nullglob
for bench in "$build"/bench/*_bench; do
  name=$(basename "$bench" _bench)
  if [ ${#selected[@]} -gt 0 ] && [[ ! " ${selected[*]} " =~ " $name " ]]; then continue; fi
  echo "== $name"
  "$bench"
done
if [[ " ${selected[*]} " =~ " broker " ]]; then
  echo "== broker (yvmqtt-broker against mosquitto)"
  run_broker_comparison
fi
if [[ " ${selected[*]} " =~ " json " ]]; then
  echo "== json (events/s to 10 subscribers: the wire writer against protobuf's printer, wire / library)"
  bench/json_printer_compare.sh "$build"
fi
if [[ " ${selected[*]} " =~ " badinput " ]]; then
  echo "== badinput (yvterm-serv under bad input: alive, answering, memory growth under 100 MB)"
  "$build/bench/yvterm-badinput" --build-dir "$build"
fi
