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
