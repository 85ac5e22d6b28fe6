#!/usr/bin/env bash
# scripts/demo.sh as a user runs it, over programs built already: it comes up, answers the REST call it
# shows, tells its story (an account logged in at the simulated broker, an order filled with its trade and
# position, a throttle refusing an order, a backtest stored, the events on u1's topics), and Ctrl-C (SIGINT
# to its whole process group, as a terminal sends it) stops everything it started, the adapter included.
# Usage: demo_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
work=$(mktemp -d)
# A failure stops what the demo left running (its process group, and whatever runs from its folder, such as
# the adapter), so the next run finds its ports free.
fail() {
  echo "FAIL: $*" >&2
  cat "$work/out" >&2
  [ -n "${pgid:-}" ] && kill -KILL -- "-$pgid" 2>/dev/null
  pkill -KILL -f "$work" 2>/dev/null
  exit 1
}
ready='Press Ctrl-C to stop everything.'

YV_DEMO_BUILD=$build YV_DEMO_DIR=$work/demo setsid "$root/scripts/demo.sh" >"$work/out" 2>&1 &
script_pid=$!
pgid=$script_pid  # setsid makes the script the leader of its own group
for i in $(seq 1 4000); do
  grep -qF "$ready" "$work/out" && break
  kill -0 "$script_pid" 2>/dev/null || fail "the demo ended before it was ready"
  sleep 0.1
done
grep -qF "$ready" "$work/out" || { kill -KILL -- "-$pgid"; fail "the demo did not come up"; }

# The REST call the demo shows, and its answer.
call=$(sed -n 's/^  \(curl -H "Authorization: Bearer demo-token-1" .*\/v3\/term-serv\/status\)$/\1/p' "$work/out" | head -n 1)
[ -n "$call" ] || fail "no REST call shown"
answer=$(eval "$call -s --max-time 10")
[ "$answer" = '{"state":3}' ] || fail "the REST call answered: $answer"
grep -q '^  {"state":3}$' "$work/out" || fail "the shown answer is missing"

# The story's steps, each by what its answers show.
# grep reads its input to the end (no -q): under pipefail, a grep that stops at its first match makes a
# writer with more to write fail on the closed pipe.
section() { sed -n "/^== $1\\./,/^== $(($1 + 1))\\./p" "$work/out"; }
expect() {  # step, fixed text, what it shows
  section "$1" | grep -F -- "$2" >/dev/null || fail "step $1 does not show $3"
}
expect 1 '"channel_id":"ctp-sim"' "the added account connection"
expect 3 '{"state":3}' "the login's state 3"
expect 4 '"status":10' "the placed order"
expect 5 '"filled_volume":"2"' "the filled order"
expect 5 '"exec_type":15' "the trade"
expect 5 '"volume":"2"' "the position"
expect 7 '"status":8' "the refused order"
expect 7 '"rule":"throttle"' "the throttle's risk log"
expect 8 '"backtest_id"' "the stored backtest result"
for kind in status order execrpt position risklog backtest; do
  section 9 | grep "^json/users/u1/[^ ]*/$kind {" >/dev/null || fail "step 9 shows no $kind event"
done
grep -q "^\\$ mosquitto_sub " "$work/out" || fail "the subscription is not shown"

serv_pid=$(pgrep -g "$pgid" -f 'yvterm-serv serve' | head -n 1)
[ -n "$serv_pid" ] || fail "no yvterm-serv in the demo's group"
adapter_pids=$(pgrep -P "$serv_pid" -f kestrion-se-sim | tr '\n' ' ')
[ -n "$adapter_pids" ] || fail "no adapter under yvterm-serv"
pids="$(pgrep -g "$pgid" -f 'yvterm-serv serve|yvplat-sim|ctp-sim-front|mosquitto_sub' | tr '\n' ' ') $adapter_pids"
for name in yvplat-sim ctp-sim-front mosquitto_sub; do
  pgrep -g "$pgid" -f "$name" >/dev/null || fail "no $name in the demo's group"
done

kill -INT -- "-$pgid"
for i in $(seq 1 600); do
  kill -0 "$script_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$script_pid" 2>/dev/null && { kill -KILL -- "-$pgid"; fail "the demo did not end after Ctrl-C"; }
for pid in $pids; do
  kill -0 "$pid" 2>/dev/null && { kill -KILL -- "-$pgid"; kill -KILL "$pid"; fail "process $pid outlived Ctrl-C"; }
done
pgrep -f "$work" >/dev/null && fail "a process of the demo's folder outlived Ctrl-C: $(pgrep -af "$work")"
tail -n 1 "$work/demo/log/yvserv.log" | grep -q 'Shuting down...Exited.' || fail "the server's log is not complete"
rm -rf "$work"
echo "demo ok"
