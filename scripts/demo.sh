#!/bin/sh
# The demo: the simulated platform and a host on the loopback interface.
# The host prints every message the library hands it.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_DEMO_OUT:-$root/build-demo}
port=${SDK_DEMO_PORT:-42000}
seconds=${SDK_DEMO_SECONDS:-8}

scripts/ensure-packages.sh cmake ninja-build g++ googletest libgtest-dev
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSDK_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

"$out/sdk4200-sim" --port "$port" --seconds $((seconds + 2)) --alarm-every-ms 1500 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT INT TERM
sleep 0.5
mkdir -p "$out/demo-run"
(cd "$out/demo-run" && "$out/sdk4200-hello" 127.0.0.1 "$port" "$seconds")
wait $sim || true
