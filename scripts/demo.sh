#!/bin/sh
# The demo: the simulated platform (sdk4200-sim) and the terminal monitor
# (sdk4200-monitor) on the loopback interface. The monitor prints the
# connected message, the CID dictionary, alarms and machine status lines;
# the simulator's log of what it receives is interleaved (sdk4200-sim ...).
#
# Usage: scripts/demo.sh [--duration S]
# At a terminal it runs until you type quit (try: help, list, area 1,
# place 1 1 5); otherwise, or with --duration, it ends by itself.
# It builds the two tools from this tree with cmake, a C++ compiler and
# ninja or make where they are on PATH (a Debian machine as root gets them
# installed); without them it runs the installed sdk4200-sim and
# sdk4200-monitor, and otherwise names what is missing.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_DEMO_OUT:-$root/build-demo}

duration=""
case "${1:-}" in
  --duration)
    duration=${2:?--duration takes a number of seconds}
    ;;
  "") ;;
  *)
    echo "usage: scripts/demo.sh [--duration S]" >&2
    exit 2
    ;;
esac
if [ -z "$duration" ] && ! [ -t 0 ]; then duration=12; fi

have() { command -v "$1" >/dev/null 2>&1; }

# What building the tools takes: cmake, a C++ compiler, and ninja or make.
missing=""
have cmake || missing="$missing cmake"
have c++ || have g++ || have clang++ || missing="$missing c++"
if have ninja; then generator=Ninja; elif have make; then generator="Unix Makefiles"; else missing="$missing ninja-or-make"; fi

if [ -n "$missing" ] && have dpkg && [ "$(id -u)" = 0 ]; then
  # A Debian machine as root: install what is missing.
  scripts/ensure-packages.sh cmake ninja-build g++
  missing=""
  generator=Ninja
fi

if [ -z "$missing" ]; then
  cmake -S "$root" -B "$out" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DSDK_BUILD_TESTS=OFF -DSDK_BUILD_BENCH=OFF \
    >/dev/null
  cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)" --target sdk4200-sim sdk4200-monitor >/dev/null
  sim_tool="$out/sdk4200-sim"
  monitor_tool="$out/sdk4200-monitor"
elif have sdk4200-sim && have sdk4200-monitor; then
  # Nothing to build with, but the tools are installed (the package).
  echo "== no$missing to build with: the installed tools $(command -v sdk4200-sim) and $(command -v sdk4200-monitor)"
  sim_tool=sdk4200-sim
  monitor_tool=sdk4200-monitor
else
  echo "demo.sh: missing:$missing (to build the tools), or sdk4200-sim and sdk4200-monitor on PATH" >&2
  echo "demo.sh: on Debian: apt-get install cmake ninja-build g++ (or run this as root)" >&2
  exit 1
fi

run="$out/demo-run"
mkdir -p "$run"
rm -f "$run/sim.out"
# Port 0: the simulator takes a free port and names it on its first line.
"$sim_tool" --port 0 --alarm-interval 1500 --status-interval 4000 --no-heartbeat-log >"$run/sim.out" &
sim=$!
trap 'scripts/stop-pid.sh $sim' EXIT INT TERM
port=$(scripts/sim-port.sh "$run/sim.out") || exit 1

echo "== sdk4200-sim on 127.0.0.1:$port; sdk4200-monitor connects to it"
if [ -n "$duration" ]; then
  limit="--duration $duration"
else
  limit=""
  echo "== type help for the commands, quit to end"
fi
# The monitor lists the dictionary, then arms an area and asks for the
# machine list, so that the first seconds show each kind of message.
# shellcheck disable=SC2086
(cd "$run" && "$monitor_tool" $limit --exec "wait 300" --exec cid --exec "wait 2500" \
  --exec "place 1 1 5" --exec "wait 1000" --exec list 127.0.0.1 "$port")
