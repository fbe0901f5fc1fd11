#!/bin/sh
# Coverage stage: builds everything with clang's source-based coverage, runs
# the whole ctest suite once more, and prints the per-file table of lines,
# functions and branches of the library's sources (src/). It reports; it
# fails only when the build or a test fails.
#
# Counters are updated atomically, so that the link threads' counts do not
# wrap or get lost under contention. Each test process writes its own raw
# profile; they are merged once at the end.
#
# SDK_COVERAGE_SKIP_SLOW=1 leaves out the real-time supervisor tests (the
# heartbeat period, the silence limit, the reconnect), which only wait; the
# table then lacks what they alone reach.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_TEST_OUT:-$root/build-test}
jobs=$(nproc 2>/dev/null || echo 2)
test_jobs=$((jobs * 4))
build="$out/coverage"

scripts/ensure-packages.sh cmake ninja-build clang binutils googletest libgtest-dev
# The profile tools must be those of the compiler's own version.
llvm=$(clang++ -dumpversion | cut -d. -f1)
scripts/ensure-packages.sh "llvm-$llvm"

flags="-fprofile-instr-generate -fcoverage-mapping -fprofile-update=atomic"
cmake -S "$root" -B "$build" -G Ninja -DSDK_WERROR=ON -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="-O1 $flags" \
  -DCMAKE_CXX_FLAGS="-O1 $flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DSDK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || {
  cat "$build/build.log"
  exit 1
}

profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
exclude=""
if [ "${SDK_COVERAGE_SKIP_SLOW:-0}" = 1 ]; then
  exclude='Silent|HeartbeatsEveryThreeSeconds|PlatformThatAnswersHeartbeats|Reconnect'
  echo "skipping the real-time supervisor tests: $exclude"
else
  echo "the whole suite, the real-time supervisor tests included"
fi
# %p: one raw profile per process, so that parallel tests never share a file.
(cd "$build" && LLVM_PROFILE_FILE="$profiles/%p.profraw" \
  ctest -j "$test_jobs" --output-on-failure --timeout 300 ${exclude:+-E "$exclude"} >"$build/ctest.log" 2>&1) || {
  cat "$build/ctest.log"
  echo "coverage stage: tests failed" >&2
  exit 1
}
grep -E 'tests passed|^Total Test time' "$build/ctest.log"

"llvm-profdata-$llvm" merge -sparse -o "$build/coverage.profdata" "$profiles"/*.profraw
rm -rf "$profiles"

# Every binary of the build that carries coverage data: the library, the
# test programs, the simulator's tools. A source file compiled into several
# of them is counted once, with the counts of all.
objects=$(find "$build" -path "$build/CMakeFiles" -prune -o -type f \( -perm -u+x -o -name '*.so*' \) -print |
  while read -r f; do
    readelf -S "$f" 2>/dev/null | grep -q __llvm_covmap && echo "$f"
  done | sed '2,$s/^/-object /' | tr '\n' ' ')

echo "== coverage of src/ (functions, lines, branches)"
# The warning about mismatched data names only functions that some binary
# carries unused (a header's inline function, each program's main).
# shellcheck disable=SC2086
"llvm-cov-$llvm" report $objects -instr-profile="$build/coverage.profdata" -show-region-summary=false \
  "$root/src" 2>&1 | grep -v 'functions have mismatched data' | sed "s|$root/||"
