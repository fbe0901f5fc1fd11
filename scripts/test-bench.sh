#!/bin/sh
# The benchmark stage: runs the release build's end-to-end benchmark in its
# short mode and keeps its table (and latency plot) in the output folder.
# No speed threshold is enforced here, since CI machines are noisy; the
# stage fails only when a message is lost, out of order or garbled.
set -eu
cd "$(dirname "$0")/.."
build=${SDK_RELEASE_BUILD:-build-test/release}
out=${SDK_TEST_OUT:-build-test}/bench
bench=$build/bench/sdk4200-bench
if [ ! -x "$bench" ]; then
  echo "no benchmark in $build (configured with SDK_BUILD_BENCH=OFF?): skipped"
  exit 0
fi
# gnuplot draws the latency histogram; the table does not need it.
scripts/ensure-packages.sh gnuplot-nox || echo "gnuplot-nox is missing: no latency plot"
"$bench" --short --out "$out"
# The instance interface's callback and pull form against the thirteen
# exports, and two of its clients together.
"$build/bench/sdk4200-instance-bench" --short --out "$out"
# The MQTT bridge against a plain publisher, where the build has it (the
# bridge stage installs what it needs).
if cmake --build "$build" --target help 2>/dev/null | grep -q sdk4200-bridge-bench && command -v mosquitto >/dev/null
then
  cmake --build "$build" --target sdk4200-bridge-bench >/dev/null
  "$build/bench/sdk4200-bridge-bench" --short --out "$out"
  # Again with the HTTP side scraped and Home Assistant discovery, where built.
  if "$build/sdk4200-bridge" --http 1 --version >/dev/null 2>&1; then
    "$build/bench/sdk4200-bridge-bench" --short --features --out "$out"
  fi
fi
