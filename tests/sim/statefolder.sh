#!/usr/bin/env bash
# The simulator with its state folder below one of the trees the module has
# its own of (/tmp, /var/tmp), as when a checkout lies there: the module
# comes up, the installer answers GET /status inside it, the state files
# reach the host, the module sees nothing else of the host's tree, and after
# the stop no process, loop device or mount of the run is left. The tree
# itself is refused as a state folder before anything is written there.
#
#   statefolder.sh ZARN-SIM SIMCTL BASE
set -euo pipefail

sim=$1 simctl=$2 base=$3
work=$(mktemp -d "$base/zarn-statefolder.XXXXXX")
state=$work/state
sim_pid=
fail() { echo "FAIL ($base): $*" >&2; exit 1; }
. "$(dirname "$0")/simtest.sh"
cleanup() {
  set +e
  "$simctl" stop "$state" 10 >/dev/null 2>&1 || true
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The tree itself: refused, and its files left alone.
pid_file_before=0
[ -e "$base/host.pid" ] && pid_file_before=1
code=0
# (Bounded: were it not refused, a module would run until stopped.)
timeout 30 "$sim" --state "$base" --offscreen > "$work/refused.log" 2>&1 || code=$?
[ "$code" = 2 ] || fail "--state $base: exit code $code, not 2"
grep -q "the state folder $base is one of the module's own trees; choose a folder below it" "$work/refused.log" \
  || fail "--state $base: $(cat "$work/refused.log")"
[ "$pid_file_before" = 1 ] || ! [ -e "$base/host.pid" ] || fail "--state $base wrote $base/host.pid"

# A file of the host beside the state folder: the module must not see it.
echo host > "$work/beside"

start_sim "$work/sim.log" --offscreen --hold

status=
for ((i = 0; i < 100; i++)); do
  status=$(inside curl -sf --max-time 5 http://127.0.0.1:8080/status 2>/dev/null) && break
  [ -s "$state/zarn.exit" ] && break
  sleep 0.1
done
echo "$status" | grep -Eq '"status": "(idle|scanning)"' \
  || fail "GET /status in the module: '$status'; the installer's log: $(cat "$state/zarn.log" 2>/dev/null)"

# The state folder is the same folder on both sides; its sibling is not
# there inside, and the module's /tmp is its own.
inside test -s "$state/env" || fail "the module does not see $state"
inside sh -c "echo module > '$state/from-module'"
[ "$(cat "$state/from-module")" = module ] || fail "a file written in the module's $state is not in the host's"
! inside test -e "$work/beside" || fail "the module sees $work/beside beside its state folder"
if [ "$base" = /tmp ]; then
  ! inside test -e "$work/refused.log" || fail "the module sees the host's /tmp"
fi

stop_sim
echo "PASS: a state folder below $base"
