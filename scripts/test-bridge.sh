#!/bin/sh
# The MQTT bridge stage: the bridge against a real Mosquitto broker that
# each test starts on a free loopback port with its own configuration
# (never the system's service), with the simulator as the platform.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_TEST_OUT:-$root/build-test}
build=${SDK_RELEASE_BUILD:-$out/bridge-build}

scripts/ensure-packages.sh openssl
scripts/build-bridge.sh "$build"
# Its unit tests, which the build's own test run had not when the packages
# came only now.
if cmake --build "$build" --target help | grep -q sdk_bridge_tests; then
  cmake --build "$build" --target sdk_bridge_tests
  "$build/tests/sdk_bridge_tests" --gtest_brief=1
fi

# The status page is tried in a real browser, with a font for its Chinese
# texts in the screenshot; without them that one test says it is skipped.
scripts/ensure-packages.sh chromium fonts-wqy-zenhei ||
  echo "chromium could not be installed: the status page's browser test will be skipped" >&2

work="$out/bridge-tests"
# The full-disk test mounts a small tmpfs there; one left by a run that was
# killed would keep the folder from going.
umount "$work/small-fs" 2>/dev/null || true
rm -rf "$work"
mkdir -p "$work"
python3 tests/bridge/bridge_test.py "$build" "$work"
