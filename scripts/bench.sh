#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them: scripts/bench.sh [name ...]
# The name "broker" (only when named) runs the MQTT broker comparison: yvmqtt-broker and mosquitto (with
# no-delay set on its sockets) side by side under the same load (yvmqtt-load), with the ratios, and
# yvmqtt-broker's MQTT over WebSocket against its own MQTT over TCP. YV_BENCH_BUILD_DIR overrides the build
# folder; YV_BENCH_BROKER_ARGS adds arguments to yvmqtt-load (e.g. "--repeat 1 --connects 0").
# The name "broker-embedded" (only when named) runs the broker inside yvterm-serv against yvmqtt-broker alone,
# both admitting the token logins of yvplat-sim's user u1 (99 subscribers and one publisher);
# YV_BENCH_EMBEDDED_ARGS adds arguments to its yvmqtt-load.
# The brokers (and yvterm-serv) run pinned to the cores of YV_BENCH_BROKER_CORES, yvmqtt-load and yvplat-sim to
# those of YV_BENCH_LOAD_CORES; by default the last two cores this shell may run on and the two before them
# (6,7 and 4,5 on 8 cores; on fewer cores they share, as each bench program's own defaults do).
# The name "badinput" (only when named) runs the bad-input run of yvterm-serv (yvterm-badinput).
# The name "json" (only when named) weighs the JSON forms' wire writer against protobuf's printer alone on the
# event road (bench/json_printer_compare.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
esac
scripts/bootstrap.sh
build=${YV_BENCH_BUILD_DIR:-$root/build/bench}
selected=("$@")
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYV_BUILD_TESTS=OFF -DYV_BUILD_BENCH=ON >/dev/null
jobs=${YV_JOBS:-$(nproc)}
broker_only=false
case "${selected[*]}" in broker | broker-embedded | "broker broker-embedded" | "broker-embedded broker") broker_only=true ;; esac
# The cores this shell may run on, in order; the last two for the code under test, the two before for its load.
mapfile -t allowed < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
n=${#allowed[@]}
if [ "$n" -ge 4 ]; then
  default_broker="${allowed[n - 2]},${allowed[n - 1]}" default_load="${allowed[n - 4]},${allowed[n - 3]}"
elif [ "$n" -ge 2 ]; then
  default_broker=${allowed[n - 1]} default_load=${allowed[n - 2]}
else
  default_broker=${allowed[0]:-0} default_load=${allowed[0]:-0}
fi
broker_cores=${YV_BENCH_BROKER_CORES:-$default_broker}
load_cores=${YV_BENCH_LOAD_CORES:-$default_load}
if $broker_only; then
  targets=(yvmqtt-broker yvmqtt-load)
  [[ " ${selected[*]} " =~ " broker-embedded " ]] && targets+=(yvterm-serv yvplat-sim)
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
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

# Waits until 127.0.0.1:$1 accepts connections (at most $2 s, default 10).
wait_for_port() {
  local i
  for i in $(seq 1 $((${2:-10} * 20))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Waits until the ready line of program $3 appears in the file $1 (at most 10 s) and prints what the sed
# expression $2 takes from it; when none came, says so with the program's error output (the file $4) on
# standard error and fails.
ready_field() {
  local _ value=""
  for _ in $(seq 1 200); do
    value=$(sed -n "$2" "$1")
    [ -n "$value" ] && break
    sleep 0.05
  done
  if [ -z "$value" ]; then
    echo "$3 did not start:" >&2
    cat "$4" >&2
    return 1
  fi
  printf '%s' "$value"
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
  taskset -c "$broker_cores" "$build/bench/yvmqtt-broker" --host 127.0.0.1 --port 0 --ws-port 0 \
    >"$tmp/ours.out" 2>"$tmp/ours.err" &
  local ours_pid=$!
  broker_pids+=("$ours_pid")
  local ours_port ours_ws_port
  ours_port=$(ready_field "$tmp/ours.out" 's/^ready tcp=\([0-9]*\) .*/\1/p' yvmqtt-broker "$tmp/ours.err") || return 1
  ours_ws_port=$(sed -n 's/^ready tcp=[0-9]* ws=\([0-9]*\).*/\1/p' "$tmp/ours.out")
  local mosquitto_port
  mosquitto_port=$("$build/bench/yvmqtt-load" --free-port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n' \
    "$mosquitto_port" >"$tmp/mosquitto.conf"
  taskset -c "$broker_cores" mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
  local mosquitto_pid=$!
  broker_pids+=("$mosquitto_pid")
  if ! wait_for_port "$mosquitto_port"; then
    echo "mosquitto did not start:" >&2
    cat "$tmp/mosquitto.log" >&2
    return 1
  fi
  local status=0
  # shellcheck disable=SC2086
  taskset -c "$load_cores" "$build/bench/yvmqtt-load" \
    --target "ours=127.0.0.1:$ours_port:$ours_pid:${ours_ws_port:-0}" \
    --target "mosquitto=127.0.0.1:$mosquitto_port:$mosquitto_pid" ${YV_BENCH_BROKER_ARGS:-} || status=$?
  stop_brokers
  rm -rf "$tmp"
  return $status
}

# The broker inside yvterm-serv against yvmqtt-broker alone, both checking the token logins against yvplat-sim.
run_embedded_comparison() {
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  local tmp
  tmp=$(mktemp -d)
  taskset -c "$load_cores" "$build/sim/platform/yvplat-sim" --listen 127.0.0.1:0 --control 127.0.0.1:0 \
    >"$tmp/sim.out" 2>"$tmp/sim.err" &
  broker_pids+=("$!")
  local sim_address
  sim_address=$(ready_field "$tmp/sim.out" 's/^yvplat-sim ready listen=\([^ ]*\) .*/\1/p' yvplat-sim "$tmp/sim.err") ||
    return 1
  # The default fixture's user u1 and its token.
  local token=demo-token-1 rpc_port rest_port sub_port sub_gw_port ports=() port
  # Four different free ports: a port the kernel hands out twice in a row would make the server fail to listen.
  while [ ${#ports[@]} -lt 4 ]; do
    port=$("$build/bench/yvmqtt-load" --free-port)
    [[ " ${ports[*]} " =~ \ $port\  ]] || ports+=("$port")
  done
  rpc_port=${ports[0]} rest_port=${ports[1]} sub_port=${ports[2]} sub_gw_port=${ports[3]}
  mkdir -p "$tmp/serv/log"
  printf '%s\n' "[Default]" "HostAddr = \"127.0.0.1\"" "RpcPort = \"$rpc_port\"" "RpcGwPort = \"$rest_port\"" \
    "SubPort = \"$sub_port\"" "SubGwPort = \"$sub_gw_port\"" "[Deamon]" "IsDeamon = false" \
    "ServAddr = \"${sim_address%:*}\"" "RpcPort = \"${sim_address##*:}\"" "Token = \"$token\"" "[Database]" \
    "DbSource = \"$tmp/serv/yv3data.lib\"" "[Logger]" "Mode = \"prod\"" \
    "OutputPaths = [\"$tmp/serv/log/yvserv.log\"]" >"$tmp/serv/yvserv.toml"
  (cd "$tmp/serv" && exec taskset -c "$broker_cores" "$build/app/cmd/yvterm-serv" serve --config yvserv.toml \
    >"$tmp/serv/stdout.log" 2>&1) &
  local serv_pid=$!
  broker_pids+=("$serv_pid")
  # The REST gateway is the last part the server starts: the load begins once the whole server is up.
  if ! wait_for_port "$sub_port" 60 || ! wait_for_port "$rest_port" 60 || ! kill -0 "$serv_pid" 2>/dev/null; then
    echo "yvterm-serv did not start:" >&2
    tail -20 "$tmp/serv/stdout.log" "$tmp/serv/log/yvserv.log" >&2
    return 1
  fi
  taskset -c "$broker_cores" "$build/bench/yvmqtt-broker" --host 127.0.0.1 --port 0 --no-ws --auth token \
    --token-service "$sim_address" --service-token "$token" --acl own-user >"$tmp/alone.out" 2>"$tmp/alone.err" &
  local alone_pid=$!
  broker_pids+=("$alone_pid")
  local alone_port
  alone_port=$(ready_field "$tmp/alone.out" 's/^ready tcp=\([0-9]*\) .*/\1/p' yvmqtt-broker "$tmp/alone.err") ||
    return 1
  local status=0
  # shellcheck disable=SC2086
  taskset -c "$load_cores" "$build/bench/yvmqtt-load" --target "embedded=127.0.0.1:$sub_port:$serv_pid" \
    --target "standalone=127.0.0.1:$alone_port:$alone_pid" --token "$token" --topic bench/users/u1/fan \
    --subs 99 --sizes 128 --idle 0 --connects 0 --latency-seconds 0 --goals standalone \
    ${YV_BENCH_EMBEDDED_ARGS:-} || status=$?
  if [ $status -ne 0 ]; then
    echo "yvterm-serv's last log lines:" >&2
    tail -5 "$tmp/serv/log/yvserv.log" >&2
  fi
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
if [[ " ${selected[*]} " =~ " broker-embedded " ]]; then
  echo "== broker-embedded (the broker inside yvterm-serv against yvmqtt-broker alone)"
  run_embedded_comparison
fi
if [[ " ${selected[*]} " =~ " badinput " ]]; then
  echo "== badinput (yvterm-serv under bad input: alive, answering, memory growth under 100 MB)"
  "$build/bench/yvterm-badinput" --build-dir "$build"
fi
