#!/usr/bin/env bash
# scripts/demo.sh as users run it, over programs built already, twice at the same time in two folders: each
# comes up on ports of its own (the banner lists them), answers the REST call it shows, tells its story (an
# account logged in at the simulated broker, an order filled with its trade and position, a throttle
# refusing an order, a backtest stored, the events on u1's topics), and Ctrl-C (SIGINT to its whole process
# group, as a terminal sends it) stops everything it started, the adapter included, and nothing of the
# other demo. A third demo started in the first one's folder meanwhile refuses and leaves the first one's
# files alone. With --mariadb both demos tell the story on the MariaDB servers they start, which Ctrl-C stops
# as well.
# Usage: demo_test.sh BUILD_DIR [--mariadb]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
option=${2:-}
work=$(mktemp -d)
demos=(a b)
declare -A script_pid pgid pids
# A failure stops what the demos left running (their process groups, and whatever runs from their folders,
# such as the adapters), so the next run finds its ports free.
fail() {
  local d
  echo "FAIL: $*" >&2
  for d in "${demos[@]}"; do
    echo "--- demo $d:" >&2
    cat "$work/$d.out" >&2
    [ -n "${pgid[$d]:-}" ] && kill -KILL -- "-${pgid[$d]}" 2>/dev/null
  done
  pkill -KILL -f "$work" 2>/dev/null
  exit 1
}
ready='Press Ctrl-C to stop everything.'

for d in "${demos[@]}"; do
  YV_DEMO_BUILD=$build YV_DEMO_DIR=$work/$d setsid "$root/scripts/demo.sh" $option >"$work/$d.out" 2>&1 &
  script_pid[$d]=$!
  pgid[$d]=${script_pid[$d]}  # setsid makes the script the leader of its own group
done
for d in "${demos[@]}"; do
  for i in $(seq 1 6000); do
    grep -qF "$ready" "$work/$d.out" && break
    kill -0 "${script_pid[$d]}" 2>/dev/null || fail "demo $d ended before it was ready"
    sleep 0.1
  done
  grep -qF "$ready" "$work/$d.out" || fail "demo $d did not come up"
done

# The banner's ports: each demo's own, none shared.
banner_ports() {
  sed -n -e 's/^  gRPC *127\.0\.0\.1:\([0-9]*\)$/\1/p' -e 's/^  REST\/JSON *http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' \
    -e 's/^  MQTT *127\.0\.0\.1:\([0-9]*\) *(WebSocket: ws:\/\/127\.0\.0\.1:\([0-9]*\)\/mqtt)$/\1 \2/p' \
    -e 's/^  diagnostics *http:\/\/127\.0\.0\.1:\([0-9]*\)\/debug\/health$/\1/p' \
    -e 's/^  platform *yvplat-sim at 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$1.out" | tr ' ' '\n'
}
for d in "${demos[@]}"; do
  [ "$(banner_ports "$d" | wc -l)" = 6 ] || fail "demo $d's banner does not list its six ports"
done
shared=$(sort <(banner_ports a | sort -u) <(banner_ports b | sort -u) | uniq -d | tr '\n' ' ')
[ -z "$shared" ] || fail "both demos list the ports $shared"
grep -qF ' is taken, ' "$work/a.out" "$work/b.out" || fail "neither banner names a replaced port"

# The story's steps, each by what its answers show.
# grep reads its input to the end (no -q): under pipefail, a grep that stops at its first match makes a
# writer with more to write fail on the closed pipe.
section() { sed -n "/^== $2\\./,/^== $(($2 + 1))\\./p" "$work/$1.out"; }
expect() {  # demo, step, fixed text, what it shows
  section "$1" "$2" | grep -F -- "$3" >/dev/null || fail "demo $1: step $2 does not show $4"
}
for d in "${demos[@]}"; do
  # The REST call the demo shows, and its answer.
  call=$(sed -n 's/^  \(curl -H "Authorization: Bearer demo-token-1" .*\/v3\/term-serv\/status\)$/\1/p' "$work/$d.out" |
    head -n 1)
  [ -n "$call" ] || fail "demo $d shows no REST call"
  answer=$(eval "$call -s --max-time 10")
  [ "$answer" = '{"state":3}' ] || fail "demo $d: the REST call answered: $answer"
  grep -q '^  {"state":3}$' "$work/$d.out" || fail "demo $d: the shown answer is missing"
  health=$(sed -n 's/^  diagnostics *\(http:.*\)$/\1/p' "$work/$d.out")
  [ "$(curl -s --max-time 10 "$health")" = "yvterm-serv ok" ] || fail "demo $d: no diagnostics at $health"

  expect "$d" 1 '"channel_id":"ctp-sim"' "the added account connection"
  expect "$d" 3 '{"state":3}' "the login's state 3"
  expect "$d" 4 '"status":10' "the placed order"
  expect "$d" 5 '"filled_volume":"2"' "the filled order"
  expect "$d" 5 '"exec_type":15' "the trade"
  expect "$d" 5 '"volume":"2"' "the position"
  expect "$d" 7 '"status":8' "the refused order"
  expect "$d" 7 '"rule":"throttle"' "the throttle's risk log"
  expect "$d" 8 '"backtest_id"' "the stored backtest result"
  for kind in status order execrpt position risklog backtest; do
    section "$d" 9 | grep "^json/users/u1/[^ ]*/$kind {" >/dev/null || fail "demo $d: step 9 shows no $kind event"
  done
  grep -q "^\\$ mosquitto_sub " "$work/$d.out" || fail "demo $d: the subscription is not shown"

  serv_pid=$(pgrep -g "${pgid[$d]}" -f 'yvterm-serv serve' | head -n 1)
  [ -n "$serv_pid" ] || fail "no yvterm-serv in demo $d's group"
  adapter_pids=$(pgrep -P "$serv_pid" -f kestrion-se-sim | tr '\n' ' ')
  [ -n "$adapter_pids" ] || fail "no adapter under demo $d's yvterm-serv"
  pids[$d]="$(pgrep -g "${pgid[$d]}" -f 'yvterm-serv serve|yvplat-sim|ctp-sim-front|mosquitto_sub|mariadbd' |
    tr '\n' ' ') $adapter_pids"
  names="yvplat-sim ctp-sim-front mosquitto_sub"
  if [ "$option" = --mariadb ]; then
    names="$names mariadbd"
    grep -q '^  database       MariaDB at 127.0.0.1:' "$work/$d.out" || fail "demo $d's banner shows no MariaDB database"
    grep -q '^DbDriver = "mysql"' "$work/$d/yvserv.toml" || fail "demo $d's server was not configured for MySQL"
  fi
  for name in $names; do
    pgrep -g "${pgid[$d]}" -f "$name" >/dev/null || fail "no $name in demo $d's group"
  done
done

# A second demo in the folder of a running one refuses at once, naming the running one and how to run a second
# beside it, and leaves the running demo's configuration, database, order journal and logs as they were.
kept=("$work/a/yvserv.toml" "$work/a/log/yvserv.log" "$work/a/log/yvserv.console" "$work/a/log/dovovi.log")
[ "$option" = --mariadb ] || kept+=("$work/a/data/yv3data.lib" "$work/a/data/yv3data.lib.orders")
kept_ids=$(stat -c '%n %i' "${kept[@]}" 2>&1) || fail "demo a lacks a file it writes: $kept_ids"
cp "$work/a/yvserv.toml" "$work/a.toml"
YV_DEMO_BUILD=$build YV_DEMO_DIR=$work/a setsid "$root/scripts/demo.sh" $option >"$work/again.out" 2>&1 &
again_pid=$!
for i in $(seq 1 300); do
  kill -0 "$again_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$again_pid" 2>/dev/null; then
  kill -KILL -- "-$again_pid" 2>/dev/null
  fail "a second demo in demo a's folder did not stop: $(cat "$work/again.out")"
fi
wait "$again_pid" && fail "a second demo in demo a's folder ended with status 0: $(cat "$work/again.out")"
grep -qF "a demo is running in $work/a (scripts/demo.sh, PID ${script_pid[a]})" "$work/again.out" ||
  fail "the second demo does not name the running one: $(cat "$work/again.out")"
grep -qF "YV_DEMO_DIR=$work/a-2 " "$work/again.out" || fail "the second demo does not say how to run one beside it"
[ "$(stat -c '%n %i' "${kept[@]}" 2>&1)" = "$kept_ids" ] || fail "the second demo replaced demo a's files"
cmp -s "$work/a.toml" "$work/a/yvserv.toml" || fail "the second demo changed demo a's configuration"
answer=$(curl -s --max-time 10 -H "Authorization: Bearer demo-token-1" \
  "http://127.0.0.1:$(banner_ports a | sed -n 2p)/v3/term-serv/status")
[ "$answer" = '{"state":3}' ] || fail "demo a's server does not answer after the second demo: $answer"

# Ctrl-C to one demo, then to the other: each stops all of its own processes, and only those.
for d in "${demos[@]}"; do
  kill -INT -- "-${pgid[$d]}"
  for i in $(seq 1 600); do
    kill -0 "${script_pid[$d]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "${script_pid[$d]}" 2>/dev/null && fail "demo $d did not end after Ctrl-C"
  for pid in ${pids[$d]}; do
    kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; fail "process $pid of demo $d outlived Ctrl-C"; }
  done
  pgrep -f "$work/$d/" >/dev/null && fail "a process of demo $d's folder outlived Ctrl-C: $(pgrep -af "$work/$d/")"
  tail -n 1 "$work/$d/log/yvserv.log" | grep -q 'Shuting down...Exited.' || fail "demo $d: the server's log is not complete"
  [ -s "$work/$d/data/yv3data.lib" ] || [ "$option" = --mariadb ] || fail "demo $d's database is gone"
  if [ "$d" = a ]; then
    for pid in ${pids[b]}; do
      kill -0 "$pid" 2>/dev/null || fail "Ctrl-C to demo a stopped process $pid of demo b"
    done
  fi
done
rm -rf "$work"
echo "demo ok"
