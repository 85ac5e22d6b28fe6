#!/usr/bin/env bash
# The README's section on running the server by hand, followed as a newcomer would from a fresh clone: its
# steps (the lines between the two "by-hand steps" markers) run as they stand in a shell of their own, with a
# fresh HOME, until the README's curl call answers {"state":3}; then Ctrl-C (SIGINT) ends the server cleanly.
# What differs from a newcomer's run, and only this:
#  - nothing is installed or built: the lines that run scripts/bootstrap.sh or cmake are left out, and the
#    clone's build/release is the build folder given (its yvterm-serv and yvplat-sim);
#  - ports: the platform's port in the yvplat-sim line and the REST port in the curl line become free ports,
#    and the server's own ports are moved through the environment overrides the README describes
#    (DEFAULT.RPCPORT and the like, which the copied demo/yvserv.toml holds), so runs side by side never meet.
# The clone is of the checkout's committed state (HEAD), as CI checks it out.
# Usage: by_hand_test.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
group=""
claims=""
finish() {
  [ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null
  [ -n "$claims" ] && kill "$claims" 2>/dev/null
}
fail() {
  echo "FAIL: $*" >&2
  echo "--- the steps' output:" >&2
  cat "$work/steps.out" >&2 2>/dev/null
  echo "--- the server's log:" >&2
  tail -n 20 "$work/home/yvterm/yvserv.log" >&2 2>/dev/null
  finish
  exit 1
}

git clone --quiet --depth 1 "file://$root" "$work/clone" 2>"$work/clone.err" || fail "git clone: $(cat "$work/clone.err")"
readme=$work/clone/README.md
steps=$(sed -n '/^<!-- by-hand steps/,/^<!-- end of the by-hand steps/p' "$readme" | sed -n 's/^    //p')
[ -n "$steps" ] || fail "the README has no by-hand steps"
call=$(sed -n '/^<!-- end of the by-hand steps/,/^## /p' "$readme" | sed -n 's/^    \(curl .*\/v3\/term-serv\/status\)$/\1/p' |
  head -n 1)
[ -n "$call" ] || fail "the README shows no status call after the steps"
grep -q '^yvplat-sim --listen 127\.0\.0\.1:8500 ' <<<"$steps" || fail "the steps start no yvplat-sim on 127.0.0.1:8500"

# Five ports no other test draws meanwhile: below the ephemeral range, free when drawn, and claimed in the claim
# file of the tests' FreePort (platform/core/testing/free_port.h) for as long as this test runs.
python3 - >"$work/ports" <<'PY' &
import fcntl, os, random, socket, sys, tempfile, time
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
claims = os.open(os.path.join(tempfile.gettempdir(), "yv-free-ports.%d" % os.getuid()), os.O_RDWR | os.O_CREAT, 0o600)
ports = []
while len(ports) < 5:
    port = random.randint(10000, low - 1)
    if port in ports:
        continue
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
    except OSError:
        continue
    finally:
        s.close()
    try:
        fcntl.lockf(claims, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
    except OSError:
        continue
    ports.append(port)
print(" ".join(map(str, ports)), flush=True)
time.sleep(3600)
PY
claims=$!
for i in $(seq 1 100); do
  [ -s "$work/ports" ] && break
  sleep 0.05
done
read -r rpc rest sub subgw plat <"$work/ports" || fail "no free ports"

# The steps as a script: the lines that install and build left out, the platform's port replaced.
mkdir -p "$work/clone/build" "$work/home"
ln -s "$build" "$work/clone/build/release"
grep -vE '^(scripts/bootstrap\.sh|cmake )' <<<"$steps" | sed -e "s/^\(yvplat-sim --listen 127\.0\.0\.1:\)8500 /\1$plat /" \
  >"$work/steps.sh"
(cd "$work/clone" && exec env -i PATH="$PATH" HOME="$work/home" ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" DEFAULT.RPCPORT="$rpc" DEFAULT.RPCGWPORT="$rest" DEFAULT.SUBPORT="$sub" \
  DEFAULT.SUBGWPORT="$subgw" DEFAULT.DIAGADDR=127.0.0.1:0 DEAMON.RPCPORT="$plat" \
  setsid bash -e "$work/steps.sh") >"$work/steps.out" 2>&1 &
steps_pid=$!
group=$steps_pid

call=${call//:8401\//:$rest\/}
answer=""
for i in $(seq 1 1200); do
  answer=$(eval "$call -s --max-time 2" 2>/dev/null)
  [ "$answer" = '{"state":3}' ] && break
  kill -0 "$steps_pid" 2>/dev/null || fail "the steps ended before the server served"
  sleep 0.1
done
[ "$answer" = '{"state":3}' ] || fail "the status call answered: $answer"

# Where the README says the server writes: its log and dovovi.log, the database with its folder, in ~/yvterm.
for file in yvterm/yvserv.log yvterm/dovovi.log yvterm/data/yv3data.lib; do
  [ -f "$work/home/$file" ] || fail "~/$file was not written"
done
grep -q '"level":"warn".*configuration' "$work/home/yvterm/yvserv.log" &&
  fail "the demo's configuration draws warnings: $(grep '"level":"warn".*configuration' "$work/home/yvterm/yvserv.log")"

# Ctrl-C to the server ends it in order; then the platform stand-in.
serv_pid=$(pgrep -g "$group" -f 'yvterm-serv serve' | head -n 1)
[ -n "$serv_pid" ] || fail "no yvterm-serv among the steps' processes"
kill -INT "$serv_pid"
for i in $(seq 1 300); do
  kill -0 "$steps_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$steps_pid" 2>/dev/null && fail "the server did not end after Ctrl-C"
wait "$steps_pid" || fail "the steps ended with status $? after Ctrl-C"
tail -n 1 "$work/home/yvterm/yvserv.log" | grep -q 'Shuting down...Exited.' || fail "the server's log is not complete"
finish
rm -rf "$work"
echo "by hand ok"
