#!/bin/sh
# Runs every test: a release build with warnings as errors, then the same
# suite under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer. Any failure or sanitizer finding fails the run.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_TEST_OUT:-$root/build-test}
jobs=$(nproc 2>/dev/null || echo 2)
# Most end-to-end tests sleep on the simulator; run more of them than cores.
test_jobs=$((jobs * 4))
# Each stage's heading says how long the run has taken so far: the whole
# run is meant to stay within 30 minutes on two cores.
started=$(date +%s)
stage() {
  t=$(($(date +%s) - started))
  printf '== %s (at %d:%02d)\n' "$1" $((t / 60)) $((t % 60))
}

# The bridge's libraries too, so that its unit tests run in every build below.
scripts/ensure-packages.sh cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev binutils python3 \
  libmosquitto-dev libsqlite3-dev

configure_and_test() {
  name=$1
  shift
  stage "$name"
  cmake -S "$root" -B "$out/$name" -G Ninja -DSDK_WERROR=ON "$@" >/dev/null
  cmake --build "$out/$name" -j "$jobs"
  (cd "$out/$name" && ctest -j "$test_jobs" --output-on-failure --timeout 300)
}

configure_and_test release -DCMAKE_BUILD_TYPE=Release

stage layers
python3 scripts/check-layers.py .

stage "exported symbols"
scripts/check-exports.sh "$(ls "$out"/release/libSDK4200Client.so.* | head -n 1)"

stage "ABI of the instance interface"
scripts/check-abi.sh "$(ls "$out"/release/libsdk4200.so.2.* | head -n 1)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The benchmark programs run from the release build only (the bench stage).
configure_and_test asan-ubsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DSDK_SANITIZE=address,undefined -DSDK_BUILD_BENCH=OFF
configure_and_test tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DSDK_SANITIZE=thread -DSDK_BUILD_BENCH=OFF

# Further stages, each its own script: the Windows DLL under Wine, the
# examples and the installed package, the language packages, the MQTT
# bridge, the release packages, reliability runs, the real-network scenarios,
# coverage, the benchmark.
# Each gets the output folder and the release build in the environment.
export SDK_TEST_OUT="$out" SDK_RELEASE_BUILD="$out/release"
for stage in windows examples python dotnet bridge packages reliability network coverage bench; do
  if [ -x "scripts/test-$stage.sh" ]; then
    stage "$stage"
    "scripts/test-$stage.sh"
  fi
done

stage "all tests passed"
