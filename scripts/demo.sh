#!/usr/bin/env bash
# The demo: installs what is missing, builds a release, starts yvplat-sim (the stand-in for the remote
# platform) and yvterm-serv with the configuration demo/yvserv.toml, shows what to try, and runs in the
# foreground until Ctrl-C, which stops both by their PIDs.
#
# The demo's files (effective configuration, SQLite database, logs) are in build/demo (YV_DEMO_DIR overrides
# it). Ports of the configuration that are taken on this machine are replaced by the next free ones.
# YV_DEMO_BUILD names a build folder that holds both programs already (the tests use it); nothing is
# installed or built then.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -n "${YV_DEMO_BUILD:-}" ]; then
  build=$YV_DEMO_BUILD
else
  scripts/bootstrap.sh
  build=$root/build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYV_BUILD_TESTS=OFF -DYV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "${YV_JOBS:-$(nproc)}" --target yvterm-serv yvplat-sim
fi
serv_bin=$build/app/cmd/yvterm-serv
sim_bin=$build/sim/platform/yvplat-sim

demo=${YV_DEMO_DIR:-$root/build/demo}
mkdir -p "$demo/data" "$demo/log"
token=demo-token-1  # user u1 of the simulator's default fixture

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
chosen=()
# The configured port, or the next one that is free and not chosen yet.
pick_port() {
  local p=$1
  while port_in_use "$p" || [[ " ${chosen[*]} " == *" $p "* ]]; do p=$((p + 1)); done
  chosen+=("$p")
  echo "$p"
}
# The template's ports, as they stand in demo/yvserv.toml.
setting() { sed -n "/^\[$1\]/,/^\[/s/^$2 *= *\"\([0-9]*\)\".*/\1/p" demo/yvserv.toml | head -n 1; }
rpc=$(pick_port "$(setting Default RpcPort)")
rest=$(pick_port "$(setting Default RpcGwPort)")
sub=$(pick_port "$(setting Default SubPort)")
subgw=$(pick_port "$(setting Default SubGwPort)")
plat=$(pick_port "$(setting Deamon RpcPort)")
sed -e "/^\[Default\]/,/^\[/s/^RpcPort *= *\"[0-9]*\"/RpcPort = \"$rpc\"/" \
    -e "/^\[Default\]/,/^\[/s/^RpcGwPort *= *\"[0-9]*\"/RpcGwPort = \"$rest\"/" \
    -e "/^\[Default\]/,/^\[/s/^SubPort *= *\"[0-9]*\"/SubPort = \"$sub\"/" \
    -e "/^\[Default\]/,/^\[/s/^SubGwPort *= *\"[0-9]*\"/SubGwPort = \"$subgw\"/" \
    -e "/^\[Deamon\]/,/^\[/s/^RpcPort *= *\"[0-9]*\"/RpcPort = \"$plat\"/" \
    demo/yvserv.toml >"$demo/yvserv.toml"

sim_pid=""
serv_pid=""
# Sends SIGTERM to a PID and waits up to 20 s for it, then kills it.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - INT TERM EXIT
  set +e
  echo
  echo "Stopping yvterm-serv and yvplat-sim ..."
  stop_pid "$serv_pid"
  stop_pid "$sim_pid"
  echo "Stopped. The database and logs stay in $demo."
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The platform stand-in, with its default fixture.
"$sim_bin" --listen "127.0.0.1:$plat" --control 127.0.0.1:0 >"$demo/log/yvplat-sim.out" 2>"$demo/log/yvplat-sim.log" &
sim_pid=$!
for i in $(seq 1 100); do
  grep -q '^yvplat-sim ready' "$demo/log/yvplat-sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^yvplat-sim ready' "$demo/log/yvplat-sim.out" 2>/dev/null; then
  echo "yvplat-sim did not start:" >&2
  tail -n 20 "$demo/log/yvplat-sim.log" >&2
  exit 1
fi

# The terminal server, in the demo folder (its relative paths are taken from there).
(cd "$demo" && exec "$serv_bin" serve --config "$demo/yvserv.toml") >"$demo/log/yvserv.console" 2>&1 &
serv_pid=$!
status_url="http://127.0.0.1:$rest/v3/term-serv/status"
answer=""
for i in $(seq 1 600); do
  answer=$(curl -s --max-time 2 -H "Authorization: Bearer $token" "$status_url" 2>/dev/null || true)
  [ "$answer" = '{"state":3}' ] && break
  kill -0 "$serv_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$answer" != '{"state":3}' ]; then
  echo "yvterm-serv did not start:" >&2
  tail -n 30 "$demo/log/yvserv.console" >&2
  exit 1
fi

cat <<EOF

yvterm-serv is serving (PID $serv_pid), with yvplat-sim as the platform (PID $sim_pid).

  gRPC           127.0.0.1:$rpc
  REST/JSON      http://127.0.0.1:$rest
  MQTT           127.0.0.1:$sub   (WebSocket: ws://127.0.0.1:$subgw/mqtt)
  configuration  $demo/yvserv.toml (from demo/yvserv.toml)
  database       $demo/data/yv3data.lib
  logs           $demo/log/yvserv.log

Every call needs a platform token; the simulator knows $token (user u1) and demo-token-2 (user u2).

A REST call:
  curl -H "Authorization: Bearer $token" $status_url
answers:
  $answer

Without the token:
  curl $status_url
answers:
  $(curl -s --max-time 5 "$status_url")

The service directory:
  curl -H "Authorization: Bearer $token" http://127.0.0.1:$rest/v1/discovery/services

The events of user u1 (orders, executions, cash, positions, strategies), as JSON:
  mosquitto_sub -h 127.0.0.1 -p $sub -u u1 -P $token -t 'json/users/u1/#' -v

Press Ctrl-C to stop both.
EOF

set +e
wait "$serv_pid"
code=$?
serv_pid=""
if [ "$code" -ne 0 ] && [ "$code" -ne 130 ] && [ "$code" -ne 143 ]; then
  echo "yvterm-serv ended with status $code:" >&2
  tail -n 30 "$demo/log/yvserv.console" >&2
  exit "$code"
fi
