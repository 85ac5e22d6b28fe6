#!/usr/bin/env bash
# The demo: installs what is missing, builds a release, starts yvplat-sim (the stand-in for the remote
# platform), ctp-sim-front (a simulated broker with the account of demo/ctp-front.toml) and yvterm-serv with
# the configuration demo/yvserv.toml and a channel for the kestrion-se-sim adapter, then plays a short story
# as user u1, printing each call before it runs and its answer after: the account connection added and
# logged in, an order placed and filled, the day's orders, trades and the position, a risk throttle that
# refuses the next order, a small backtest and its stored result, and the events that reached u1's MQTT
# topics meanwhile. It then runs in the foreground until Ctrl-C, which stops every process by its PID.
#
# The demo's files (effective configuration, SQLite database, logs) are in build/demo (YV_DEMO_DIR overrides
# it). Each port of the configuration that is taken on this machine is replaced by a free one of its own
# (the banner lists them), so demos in two folders run side by side. A demo started in the folder of one that
# runs stops at once, naming the running one, and leaves its files alone.
# YV_DEMO_BUILD names a build folder that holds the programs already (the tests use it); nothing is
# installed or built then.
#
# Usage: scripts/demo.sh [--mariadb]
#   --mariadb  the same story on MySQL/MariaDB: a private MariaDB server in the demo folder (its data fresh on
#              every run, on 127.0.0.1 and a free port), stopped by its PID with everything else.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
database=sqlite
for arg in "$@"; do
  case "$arg" in
    --mariadb) database=mariadb ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done
demo=${YV_DEMO_DIR:-$root/build/demo}
# One demo per folder: this script and every process it starts hold the folder's lock (they inherit it), so
# while any of them may still write there, a second demo refuses before it touches a file.
mkdir -p "$demo"
demo_lock=$demo/demo.lock
exec 8>>"$demo_lock"
if ! flock -n 8; then
  holder=$(sed -n 's/^PID \([0-9]*\)$/\1/p' "$demo_lock" 2>/dev/null || true)
  if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then
    running="scripts/demo.sh, PID $holder"
  else
    running="processes of an earlier demo${holder:+ (PID $holder)} still run"
  fi
  echo "demo.sh: a demo is running in $demo ($running); its files stay as they are." >&2
  echo "Stop it with Ctrl-C, or run a second demo beside it in a folder of its own:" >&2
  echo "  YV_DEMO_DIR=$demo-2 $0${*:+ $*}" >&2
  exit 1
fi
echo "PID $$" >"$demo_lock"
if [ -n "${YV_DEMO_BUILD:-}" ]; then
  build=$YV_DEMO_BUILD
else
  scripts/bootstrap.sh
  build=$root/build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYV_BUILD_TESTS=OFF -DYV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "${YV_JOBS:-$(nproc)}" --target yvterm-serv yvplat-sim ctp-sim-front kestrion-se-sim
fi
serv_bin=$build/app/cmd/yvterm-serv
sim_bin=$build/sim/platform/yvplat-sim
front_bin=$build/sim/ctp/ctp-sim-front
adapter_bin=$build/tradegw-direct/tgw-ctp/src/kestrion-se-sim

# Each run tells the story from the start: the previous run's database, logs and adapter data go.
rm -rf "$demo/data" "$demo/log" "$demo/channels" "$demo/adapters" "$demo/home" "$demo/mariadb"
mkdir -p "$demo/data" "$demo/log" "$demo/channels" "$demo/adapters" "$demo/home"
token=demo-token-1  # user u1 of the simulator's default fixture

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Ports are chosen under a lock that every demo of this user holds from here until its server listens, so
# two demos started at the same time never choose the same free port.
ports_lock=${XDG_RUNTIME_DIR:-/tmp}/yvterm-demo-ports.$(id -u).lock
exec 9>"$ports_lock"
if ! flock -n 9; then
  echo "Waiting for another demo of this machine to take its ports ..."
  flock -w 600 9 || { echo "another demo holds $ports_lock" >&2; exit 1; }
fi
chosen=()
port_notes=()
# Sets $port to the configured port $2 of setting $1, or, when that is taken, the next port that is free
# and not chosen yet (noted for the banner).
pick_port() {
  local p=$2
  while port_in_use "$p" || [[ " ${chosen[*]} " == *" $p "* ]]; do p=$((p + 1)); done
  chosen+=("$p")
  [ "$p" = "$2" ] || port_notes+=("$1: $2 is taken, $p is used")
  port=$p
}
# The template's settings, as they stand in demo/yvserv.toml.
setting() { sed -n "/^\[$1\]/,/^\[/s/^$2 *= *\"\([^\"]*\)\".*/\1/p" demo/yvserv.toml | head -n 1; }
pick_port Default.RpcPort "$(setting Default RpcPort)"; rpc=$port
pick_port Default.RpcGwPort "$(setting Default RpcGwPort)"; rest=$port
pick_port Default.SubPort "$(setting Default SubPort)"; sub=$port
pick_port Default.SubGwPort "$(setting Default SubGwPort)"; subgw=$port
diag_setting=$(setting Default DiagAddr)
pick_port Default.DiagAddr "${diag_setting##*:}"; diag=$port
pick_port Deamon.RpcPort "$(setting Deamon RpcPort)"; plat=$port
sed -e "/^\[Default\]/,/^\[/s/^RpcPort *= *\"[0-9]*\"/RpcPort = \"$rpc\"/" \
    -e "/^\[Default\]/,/^\[/s/^RpcGwPort *= *\"[0-9]*\"/RpcGwPort = \"$rest\"/" \
    -e "/^\[Default\]/,/^\[/s/^SubPort *= *\"[0-9]*\"/SubPort = \"$sub\"/" \
    -e "/^\[Default\]/,/^\[/s/^SubGwPort *= *\"[0-9]*\"/SubGwPort = \"$subgw\"/" \
    -e "/^\[Default\]/,/^\[/s/^DiagAddr *= *\"[^\"]*\"/DiagAddr = \"127.0.0.1:$diag\"/" \
    -e "/^\[Deamon\]/,/^\[/s/^RpcPort *= *\"[0-9]*\"/RpcPort = \"$plat\"/" \
    -e "/^\[Internal\]/,/^\[/s/^ChannelSrc *= *[0-9]*/ChannelSrc = 2/" \
    -e "/^\[Logger\]/,/^\[/s|\"\./yvserv\.log\"|\"./log/yvserv.log\"|" \
    demo/yvserv.toml >"$demo/yvserv.toml"
db_shown="$demo/data/yv3data.lib"
if [ "$database" = mariadb ]; then
  # The MySQL form of the source; the database is created once the server runs (the schema by yvterm-serv).
  pick_port MariaDB 3306; mysql_port=$port
  mysql_source="root@tcp(127.0.0.1:$mysql_port)/yvterm"
  db_shown="MariaDB at 127.0.0.1:$mysql_port, database yvterm (data in $demo/mariadb)"
  sed -i -e "/^\[Database\]/,/^\[/s/^DbDriver *= *\".*\"/DbDriver = \"mysql\"/" \
         -e "/^\[Database\]/,/^\[/s|^DbSource *= *\".*\"|DbSource = \"$mysql_source\"|" "$demo/yvserv.toml"
fi

# The simulated broker's address goes into the account connection; its ports are picked by the kernel.
account=sim01
broker_password=demo01-pass
cat >"$demo/channels/ctp-sim.toml" <<CHANNEL
# A mode-1 channel: the terminal server starts the adapter kestrion-se-sim from $demo/adapters for each
# login of an account on this channel.
ChannelId = "ctp-sim"
Mode = 1
ConnType = 2
[ConnProperties.acl_cmd]
Key = "acl_cmd"
Val = "kestrion-se-sim"
[ConnProperties.acl_dir]
Key = "acl_dir"
Val = "$demo/adapters"
CHANNEL
ln -sf "$adapter_bin" "$demo/adapters/kestrion-se-sim"

sim_pid=""
serv_pid=""
front_pid=""
sub_pid=""
mariadb_pid=""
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
  echo "Stopping mosquitto_sub, yvterm-serv (and its adapter), ctp-sim-front and yvplat-sim${mariadb_pid:+ and MariaDB} ..."
  stop_pid "$sub_pid"
  stop_pid "$serv_pid"
  stop_pid "$front_pid"
  stop_pid "$sim_pid"
  stop_pid "$mariadb_pid"
  echo "Stopped. The database and logs stay in $demo."
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The platform stand-in, with its default fixture.
"$sim_bin" --listen "127.0.0.1:$plat" --control 127.0.0.1:0 >"$demo/log/yvplat-sim.out" 2>"$demo/log/yvplat-sim.log" 9>&- &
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

# The simulated broker; it writes its ports into the ready file once it listens.
"$front_bin" --fixture "$root/demo/ctp-front.toml" --listen 127.0.0.1:0 --control 127.0.0.1:0 \
  --ready-file "$demo/log/ctp-sim-front.ready" >"$demo/log/ctp-sim-front.log" 2>&1 9>&- &
front_pid=$!
for i in $(seq 1 100); do
  [ -f "$demo/log/ctp-sim-front.ready" ] && break
  kill -0 "$front_pid" 2>/dev/null || break
  sleep 0.1
done
front_port=$(sed -n 's/^front_port=//p' "$demo/log/ctp-sim-front.ready" 2>/dev/null || true)
if [ -z "$front_port" ]; then
  echo "ctp-sim-front did not start:" >&2
  tail -n 20 "$demo/log/ctp-sim-front.log" >&2
  exit 1
fi

# MariaDB for --mariadb: a data folder of its own and a server on the picked port (and a socket in the folder),
# as the user who runs the demo.
if [ "$database" = mariadb ]; then
  daemon=mariadbd; command -v mariadbd >/dev/null 2>&1 || daemon=/usr/sbin/mariadbd
  me=$(id -un)
  mkdir -p "$demo/mariadb/tmp"   # its own: a starting MariaDB removes the "#sql" files of its temporary folder
  if ! mariadb-install-db --no-defaults --datadir="$demo/mariadb/data" --user="$me" --tmpdir="$demo/mariadb/tmp" \
      --auth-root-authentication-method=normal --skip-test-db >"$demo/log/mariadb-install.log" 2>&1 9>&-; then
    echo "MariaDB's data folder could not be created:" >&2
    tail -n 20 "$demo/log/mariadb-install.log" >&2
    exit 1
  fi
  "$daemon" --no-defaults --datadir="$demo/mariadb/data" --socket="$demo/mariadb/s.sock" --port="$mysql_port" \
    --tmpdir="$demo/mariadb/tmp" \
    --bind-address=127.0.0.1 --user="$me" --pid-file="$demo/mariadb/pid" --log-error="$demo/log/mariadb.log" \
    --innodb-buffer-pool-size=64M >"$demo/log/mariadb.out" 2>&1 9>&- &
  mariadb_pid=$!
  for i in $(seq 1 600); do
    mariadb-admin --no-defaults --socket="$demo/mariadb/s.sock" -uroot ping >/dev/null 2>&1 && break
    kill -0 "$mariadb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! mariadb --no-defaults --socket="$demo/mariadb/s.sock" -uroot \
      -e "CREATE DATABASE yvterm CHARACTER SET utf8mb4" 2>"$demo/log/mariadb-create.log"; then
    echo "MariaDB did not start:" >&2
    tail -n 20 "$demo/log/mariadb.log" "$demo/log/mariadb-create.log" >&2
    exit 1
  fi
fi

# The terminal server, in the demo folder (its relative paths, "./channels" among them, are taken from
# there); the adapters it starts keep their data under its HOME.
(cd "$demo" && HOME="$demo/home" exec "$serv_bin" serve --config "$demo/yvserv.toml") >"$demo/log/yvserv.console" 2>&1 9>&- &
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
# Every port is taken now: the next demo may choose its own.
exec 9>&-
port_notes_text=""
for note in "${port_notes[@]}"; do port_notes_text+=$'\n'"  ($note)"; done

cat <<BANNER

yvterm-serv is serving (PID $serv_pid), with yvplat-sim as the platform (PID $sim_pid) and ctp-sim-front
as the broker (PID $front_pid, trading at tcp://127.0.0.1:$front_port).

  gRPC           127.0.0.1:$rpc
  REST/JSON      http://127.0.0.1:$rest
  MQTT           127.0.0.1:$sub   (WebSocket: ws://127.0.0.1:$subgw/mqtt)
  diagnostics    http://127.0.0.1:$diag/debug/health
  platform       yvplat-sim at 127.0.0.1:$plat$port_notes_text
  configuration  $demo/yvserv.toml (from demo/yvserv.toml)
  channel        $demo/channels/ctp-sim.toml (adapter kestrion-se-sim)
  database       $db_shown
  logs           $demo/log/yvserv.log

The server's four ports listen on every interface of this machine (the diagnostics only on loopback).
Every call needs a platform token; the simulator knows $token (user u1) and demo-token-2 (user u2),
public stand-in tokens of its fixture, not secrets.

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
BANNER

base=http://127.0.0.1:$rest
events=$demo/log/events-u1.txt
answer=""
# Shows a REST call of user u1 as a curl command line, runs it and shows its answer (long answers are cut
# on the screen); the answer stays in $answer.
call() {
  local method=$1 path=$2 body=${3:-}
  local args=(-s --max-time 30 -X "$method" -H "Authorization: Bearer $token" "$base$path")
  if [ -n "$body" ]; then
    args+=(-d "$body")
    echo "\$ curl -s -X $method -H \"Authorization: Bearer $token\" $base$path -d '$body'"
  else
    echo "\$ curl -s -X $method -H \"Authorization: Bearer $token\" $base$path"
  fi
  answer=$(curl "${args[@]}" 2>&1 || true)
  printf '%s' "$answer" | show_json
}
# Prints a JSON answer compactly, each record of a "data" list on its own line, long ones cut.
show_json() {
  python3 -c '
import json, sys
text = sys.stdin.read()
def cut(s):
    return s if len(s) <= 700 else s[:700] + " ..."
def dump(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))
try:
    j = json.loads(text)
except ValueError:
    print(cut(text))
    sys.exit(0)
if isinstance(j, dict) and isinstance(j.get("data"), list) and j["data"]:
    print("{\"data\":[")
    for record in j["data"]:
        print("  " + cut(dump(record)))
    print("]}")
else:
    print(cut(dump(j)))
'
}
# Asks GET $1 quietly until its answer holds the text $2 (at most a minute); false if it never does.
await() {
  local i
  for i in $(seq 1 300); do
    # grep reads the whole answer (no -q): stopping at the first match would fail curl on the closed pipe,
    # and so the pipeline, under pipefail.
    curl -s --max-time 5 -H "Authorization: Bearer $token" "$base$1" 2>/dev/null | grep -F -- "$2" >/dev/null && return 0
    sleep 0.2
  done
  echo "(still waiting for \"$2\" from $1; see $demo/log/yvserv.log)"
  return 1
}
# Shows the events of u1 received since line $1 of the subscriber's output, one line each (cut at 200
# characters), optionally only those whose topic ends in $2.
show_events() {
  local from=$1 kind=${2:-}
  echo "\$ tail -n +$from $events"
  tail -n "+$from" "$events" | { if [ -n "$kind" ]; then grep -E "^[^ ]*/($kind) " || true; else cat; fi; } | cut -c1-200
}
# Waits (at most 30 s) until the subscriber's output holds an event of u1 whose topic ends in /$1.
await_event() {
  local i
  for i in $(seq 1 150); do
    grep -qE "^json/users/u1/[^ ]*/$1 " "$events" && return 0
    sleep 0.2
  done
  return 1
}
step() { printf '\n== %s\n' "$*"; }

step "1. u1 adds an account connection: account $account at the simulated broker, on the channel ctp-sim"
call POST /v3/account-connections "{\"account\":{\"account_id\":\"$account\",\"account_name\":\"demo01\"},\"channel_id\":\"ctp-sim\",\"conn_addr\":[{\"address\":{\"tdAddr\":\"tcp://127.0.0.1:$front_port\"}}],\"conn_properties\":{\"BrokerID\":{\"key\":\"BrokerID\",\"val\":\"9999\"},\"UserID\":{\"key\":\"UserID\",\"val\":\"demo01\"},\"auth_code\":{\"key\":\"auth_code\",\"val\":\"0000000000000000\"},\"app_id\":{\"key\":\"app_id\",\"val\":\"yvterm_demo_1.0\"}}}"

step "2. u1's events, as JSON, in the background (a cash record shows the subscription is in place)"
echo "\$ mosquitto_sub -h 127.0.0.1 -p $sub -i demou1 -u u1 -P $token -t 'json/users/u1/#' -F '%t %p' >$events &"
: >"$events"
mosquitto_sub -h 127.0.0.1 -p "$sub" -i demou1 -u u1 -P "$token" -t 'json/users/u1/#' -F '%t %p' >"$events" 2>&1 &
sub_pid=$!
for i in $(seq 1 100); do
  curl -s --max-time 5 -X PATCH -H "Authorization: Bearer $token" -d '{"cum_inout":0}' \
    "$base/v3/account-connections/$account/cash/cum-inout" >/dev/null 2>&1 || true
  sleep 0.3
  grep -q "^json/users/u1/accounts/$account/cash " "$events" && break
  kill -0 "$sub_pid" 2>/dev/null || { echo "mosquitto_sub ended:"; cat "$events"; break; }
done
mark=$(($(wc -l <"$events") + 1))

step "3. u1 logs the account in: the server starts kestrion-se-sim, which logs in at the broker (state 3)"
call POST "/v3/account-trade/login/$account" "{\"password\":\"$broker_password\"}"
await "/v3/account-trade/statuses?account_id=$account" '"state":3' || true

step "4. A limit order over REST: buy 2 lots of SHFE.rb2705 at 3200 (the broker's price is 3180)"
call POST /v3/account-trade/orders "{\"data\":[{\"account_id\":\"$account\",\"symbol\":\"SHFE.rb2705\",\"side\":1,\"position_effect\":1,\"order_type\":1,\"order_duration\":3,\"price\":3200,\"volume\":2}]}"
await "/v3/account-trade/positions/$account" '"volume":"2"' || true

step "5. The fill: the day's orders (status 3, filled), its execution reports and the position"
call GET "/v3/account-trade/intraday-orders/$account"
call GET "/v3/account-trade/intraday-execrpts/$account"
call GET "/v3/account-trade/positions/$account"

step "6. A risk throttle: one order per hour for $account, switched on"
call PUT "/v3/risk/config/throttle-rule/$account" '{"rules":[{"key":"place_order","duration":"3600s","count":1}]}'
call PUT "/v3/risk/config/enabled/$account" '{"enabled":true}'

step "7. Two more orders in one call: the first passes, the second is refused by the throttle (status 8)"
call POST /v3/account-trade/orders "{\"data\":[{\"account_id\":\"$account\",\"symbol\":\"SHFE.rb2705\",\"side\":1,\"position_effect\":1,\"order_type\":1,\"order_duration\":3,\"price\":3200,\"volume\":1},{\"account_id\":\"$account\",\"symbol\":\"SHFE.rb2705\",\"side\":1,\"position_effect\":1,\"order_type\":1,\"order_duration\":3,\"price\":3200,\"volume\":1}]}"
await "/v3/account-trade/intraday-orders/$account" '"status":8' || true
echo "The day's orders now: the refused one has status 8 and the throttle's text; the risk log says why."
call GET "/v3/account-trade/intraday-orders/$account"
await "/v3/risk/logs/$account/intraday" 'throttle' || true
call GET "/v3/risk/logs/$account/intraday"

step "8. A small backtest: a strategy of u1's, then a batch of two orders on SHSE.600000 in March 2025"
call POST /v3/strategies '{"strategy_id":"demo-s1","name":"demo strategy"}'
call POST /v3/backtest-batch '{"strategy_id":"demo-s1","initial_cash":1000000,"commission_ratio":0.0003,"start_time":"2025-03-03T01:30:00Z","end_time":"2025-03-07T07:00:00Z","orders":[{"strategy_id":"demo-s1","symbol":"SHSE.600000","side":1,"position_effect":1,"order_style":1,"volume":300,"created_at":"2025-03-04T02:00:00Z"},{"strategy_id":"demo-s1","symbol":"SHSE.600000","side":2,"position_effect":2,"order_style":1,"volume":100,"created_at":"2025-03-05T02:00:00Z"}]}'
await /v3/backtests/demo-s1/results '"backtest_id"' || true
call GET /v3/backtests/demo-s1/results

step "9. What reached u1's topics meanwhile: account status, orders, execution reports, positions, risk logs, backtests"
echo "(cash records and performance figures are left out here; the file holds them too)"
await_event backtest || true
show_events "$mark" 'status|order|execrpt|position|risklog|backtest'

cat <<BANNER

The events go on arriving in $events (mosquitto_sub, PID $sub_pid).
The same events of user u1, in a terminal of your own:
  mosquitto_sub -h 127.0.0.1 -p $sub -u u1 -P $token -t 'json/users/u1/#' -v

Press Ctrl-C to stop everything.
BANNER

set +e
wait "$serv_pid"
code=$?
serv_pid=""
if [ "$code" -ne 0 ] && [ "$code" -ne 130 ] && [ "$code" -ne 143 ]; then
  echo "yvterm-serv ended with status $code:" >&2
  tail -n 30 "$demo/log/yvserv.console" >&2
  exit "$code"
fi
