# shellcheck shell=bash disable=SC2034  # sim_status and sim_log are for the scripts
# The driver simulator (kmvsim) in the background, for the scripts that run the monitor against
# it (demo, soak, valgrind-soak, measure-cpu, package-test), and the region name of a checkout.
# Sourced by those scripts, from the checkout's top folder. The simulator's pid is in sim_pid
# while it runs, and its exit status in sim_status once stop_simulator has stopped it.

sim_pid=
sim_status=
sim_log=

# checkout_region <stem>: "<stem>-" and the first 12 hex digits of the MD5 of the checkout's
# path, so that the same script run from two checkouts on one machine never shares a region (the
# end-to-end tests' build hashes its build folder the same way).
checkout_region() {
  printf '%s-%s\n' "$1" "$(printf '%s' "$PWD" | md5sum | cut -c1-12)"
}

# start_simulator <log> <command> [argument...]: starts the command (kmvsim, or kmvsim under a
# tool) in the background, with standard input from /dev/null and its output in <log>, then
# waits until it says that it has attached to its region. Fails (status 1, with the log's last
# lines on standard error) when it ends first, or when it has not attached after
# SIM_ATTACH_SECONDS (default 30).
start_simulator() {
  sim_log=$1
  shift
  "$@" </dev/null >"$sim_log" 2>&1 &
  sim_pid=$!
  local deadline=$((SECONDS + ${SIM_ATTACH_SECONDS:-30}))
  until grep -q "attached to region" "$sim_log"; do
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      echo "kmvsim ended before it attached:" >&2
      tail -n 5 "$sim_log" >&2
      stop_simulator 5
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "kmvsim has not attached after ${SIM_ATTACH_SECONDS:-30} s:" >&2
      tail -n 5 "$sim_log" >&2
      stop_simulator 5
      return 1
    fi
    sleep 0.05
  done
}

# stop_pid <pid> <seconds>: stops a process that this script started (or a child of one), by its
# pid: SIGTERM, then SIGKILL when it still runs after <seconds>. Returns its exit
# status (127 for a grandchild, whose status this shell does not get).
stop_pid() {
  local pid=$1 deadline=$((SECONDS + $2)) status=0
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

# stop_simulator <seconds>: stops the simulator as stop_pid does, and leaves its exit status in
# sim_status (0 after a clean stop on SIGTERM). Does nothing when it is not running, so exit
# traps may call it too.
stop_simulator() {
  [ -n "$sim_pid" ] || return 0
  local pid=$sim_pid
  sim_pid=
  sim_status=0
  stop_pid "$pid" "$1" || sim_status=$?
}
