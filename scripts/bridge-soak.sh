#!/bin/sh
# A long run of the bridge at a steady rate (default 600 s at 1,000
# alarms/s) against a Mosquitto broker of its own, reporting every alarm's
# arrival and the largest write-ahead log. Not a test stage: a measurement.
# Usage: scripts/bridge-soak.sh [SECONDS [RATE]]
set -eu
cd "$(dirname "$0")/.."
out=${SDK_TEST_OUT:-$(pwd)/build-test}
build=${SDK_RELEASE_BUILD:-$out/bridge-build}
scripts/ensure-packages.sh mosquitto mosquitto-clients python3
cmake --build "$build" --target sdk4200-bridge sdk4200-sim >/dev/null
python3 tests/bridge/bridge_soak.py "$build" "$out/bridge-soak" "${1:-600}" "${2:-1000}"
