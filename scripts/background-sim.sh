# Sourced by test stages, which set root to the source tree.
# start_sim DIR PROGRAM [OPTION...] runs the simulator PROGRAM in the
# background on a free port of 127.0.0.1, its output in DIR/sim.out and
# DIR/sim.log, and sets port; stop_sim ends it, as does the stage's exit.
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    "$root/scripts/stop-pid.sh" "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
start_sim() {
  sim_dir=$1
  shift
  "$@" --port 0 --no-heartbeat-log >"$sim_dir/sim.out" 2>"$sim_dir/sim.log" &
  sim_pid=$!
  trap stop_sim EXIT INT TERM
  port=$("$root/scripts/sim-port.sh" "$sim_dir/sim.out") || { cat "$sim_dir/sim.log" >&2; exit 1; }
}
