# Shared by the simulator's test scripts (sourced). They set sim (zarn-sim),
# simctl and state, and define fail MESSAGE.

# start_sim LOG ZARN-SIM-ARGS...: starts the simulated module in the
# background (its process in sim_pid) with the state folder $state and waits
# until it is up; its environment is then read. When it does not come up,
# the simulator's output and the module's own logs are shown, then fail.
start_sim() {
  local log=$1
  shift
  "$sim" --state "$state" "$@" > "$log" 2>&1 &
  sim_pid=$!
  "$simctl" wait "$state" 60 || {
    cat "$log" >&2
    tail -n 20 "$state"/logs/*.log >&2 2>/dev/null || true
    fail "the module did not come up"
  }
  . "$state/env"
}

# A command inside the module.
inside() { "$simctl" exec "$state" -- "$@"; }

# The installer's PID on this machine: the one "zarn" of the module's PID
# namespace; fails when none runs within 10 s.
installer_pid() {
  local i pid module
  module=$("$simctl" pid "$state") || return 1
  for ((i = 0; i < 100; i++)); do
    pid=$(pgrep --ns "$module" --nslist pid -x zarn | head -n 1 || true)
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  return 1
}

# peak_mb PID: the process's peak memory (VmHWM) in MB.
peak_mb() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

# stop_sim: stops the module that start_sim started and checks that nothing
# of the run is left on this machine: neither the simulator's process nor
# any other that names the state folder, nor its loop devices, nor mounts of
# its own or of the state folder.
stop_sim() {
  local outer i cmdline
  outer=$(cat "$state/host.pid")
  "$simctl" stop "$state" 30
  [ -s "$state/exit" ] || fail "the simulator did not end by itself"
  wait "$sim_pid" || true
  sim_pid=
  for ((i = 0; i < 50; i++)); do
    losetup -l -n -O BACK-FILE | grep -q "zarn-sim-$SIM_TOKEN" || break
    sleep 0.1
  done
  ! losetup -l -n -O BACK-FILE | grep -q "zarn-sim-$SIM_TOKEN" || fail "loop devices left: $(losetup -l)"
  ! grep -qF -e "zarn-sim-$SIM_TOKEN" -e "$state" /proc/self/mountinfo \
    || fail "mounts left: $(grep -F -e "zarn-sim-$SIM_TOKEN" -e "$state" /proc/self/mountinfo)"
  ! [ -d "/proc/$outer" ] || [ "$(awk '{print $3}' "/proc/$outer/stat")" = Z ] || fail "the simulator still runs"
  for cmdline in /proc/[0-9]*/cmdline; do
    if tr '\0' ' ' < "$cmdline" 2>/dev/null | grep -qF "$state"; then
      fail "a process of the run is left: $(tr '\0' ' ' < "$cmdline")"
    fi
  done
}
