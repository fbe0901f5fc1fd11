#!/bin/sh
# Builds sdk4200-bridge and sdk4200-sim in the given build folder, with the
# Debian packages the bridge needs. A build configured before the packages
# were there is configured again, so that it finds them.
# Usage: scripts/build-bridge.sh BUILD_DIR
set -eu
cd "$(dirname "$0")/.."
build=$1
scripts/ensure-packages.sh mosquitto mosquitto-clients libmosquitto-dev libsqlite3-dev libmicrohttpd-dev pkg-config \
  python3 cmake ninja-build g++
if [ -f "$build/CMakeCache.txt" ]; then
  cmake "$build" >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSDK_WERROR=ON >/dev/null
fi
cmake --build "$build" --target sdk4200-bridge sdk4200-sim
if [ ! -x "$build/sdk4200-bridge" ]; then
  echo "sdk4200-bridge was not built (see the configure output)" >&2
  exit 1
fi
