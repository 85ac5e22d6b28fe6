#!/usr/bin/env bash
# scripts/demo.sh as a user runs it, over programs built already: it comes up, answers the REST call it
# shows, and Ctrl-C (SIGINT to its whole process group, as a terminal sends it) stops everything it started.
# Usage: demo_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
work=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; cat "$work/out" >&2; exit 1; }

YV_DEMO_BUILD=$build YV_DEMO_DIR=$work/demo setsid "$root/scripts/demo.sh" >"$work/out" 2>&1 &
script_pid=$!
pgid=$script_pid  # setsid makes the script the leader of its own group
for i in $(seq 1 900); do
  grep -q 'Press Ctrl-C to stop both.' "$work/out" && break
  kill -0 "$script_pid" 2>/dev/null || fail "the demo ended before it was ready"
  sleep 0.1
done
grep -q 'Press Ctrl-C to stop both.' "$work/out" || { kill -KILL -- "-$pgid"; fail "the demo did not come up"; }

# The REST call the demo shows, and its answer.
call=$(sed -n 's/^  \(curl -H "Authorization: Bearer demo-token-1" .*\/v3\/term-serv\/status\)$/\1/p' "$work/out" | head -n 1)
[ -n "$call" ] || fail "no REST call shown"
answer=$(eval "$call -s --max-time 10")
[ "$answer" = '{"state":3}' ] || fail "the REST call answered: $answer"
grep -q '^  {"state":3}$' "$work/out" || fail "the shown answer is missing"

server_pids=$(pgrep -g "$pgid" -f 'yvterm-serv serve|yvplat-sim' | tr '\n' ' ')
[ -n "$server_pids" ] || fail "no server processes in the demo's group"

kill -INT -- "-$pgid"
for i in $(seq 1 300); do
  kill -0 "$script_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$script_pid" 2>/dev/null && { kill -KILL -- "-$pgid"; fail "the demo did not end after Ctrl-C"; }
for pid in $server_pids; do
  kill -0 "$pid" 2>/dev/null && { kill -KILL -- "-$pgid"; fail "process $pid outlived Ctrl-C"; }
done
tail -n 1 "$work/demo/log/yvserv.log" | grep -q 'Shuting down...Exited.' || fail "the server's log is not complete"
rm -rf "$work"
echo "demo ok"
