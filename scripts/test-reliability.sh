#!/bin/sh
# Reliability stage, after the sanitizer runs (which already ran the fault
# tests and the short soak): the in-memory fuzz target of the receive side
# and the dispatcher for a fixed number of executions, the socket-level
# fuzz target of the receive pump for a bounded time, then the end-to-end
# suite under valgrind's memcheck. Any crash, fuzz finding or memcheck error
# fails the stage.
#
# SDK_STREAM_FUZZ_RUNS sets the in-memory target's executions per job, two
# jobs (500000: a million in all); SDK_FUZZ_SECONDS the socket-level
# target's time (60). Crash inputs are kept in the fuzz build folder.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_TEST_OUT:-$root/build-test}
release=${SDK_RELEASE_BUILD:-$out/release}
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${SDK_FUZZ_SECONDS:-60}
stream_runs=${SDK_STREAM_FUZZ_RUNS:-500000}

scripts/ensure-packages.sh cmake ninja-build clang libclang-rt-14-dev valgrind googletest libgtest-dev

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$out/fuzz" -G Ninja -DSDK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSDK_SANITIZE=address,undefined -DSDK_FUZZ=ON >/dev/null
cmake --build "$out/fuzz" -j "$jobs" --target sdk_stream_fuzzer sdk_pump_fuzzer

echo "== fuzz: receive side and dispatcher in memory, 2 jobs x $stream_runs executions"
mkdir "$work/stream" "$work/stream/corpus"
cp tests/fuzz/corpus/stream/* "$work/stream/corpus/"
# The log's folder does not exist, so the dispatcher's line for each record
# costs no write; they would take half the time.
if (cd "$work/stream" &&
  SDK4200_LOG_DIR="$work/stream/no-log/" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/fuzz/tests/sdk_stream_fuzzer" -jobs=2 -workers=2 -runs="$stream_runs" -max_len=8192 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$out/fuzz/" corpus >jobs.log 2>&1); then
  total=0
  for job in 0 1; do
    grep -E '^Done |^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
      "$work/stream/fuzz-$job.log" | sed "s/^/job $job: /"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/stream/fuzz-$job.log")
    total=$((total + ${runs:-0}))
  done
  echo "executions in all: $total; corpus after the run: $(find "$work/stream/corpus" -type f | wc -l) inputs"
  [ "$total" -ge $((2 * stream_runs)) ] || { echo "fewer executions than asked for" >&2; exit 1; }
else
  for job in 0 1; do tail -n 40 "$work/stream/fuzz-$job.log" >&2 || true; done
  echo "stream fuzz run failed; the input is in $out/fuzz/" >&2
  exit 1
fi

echo "== fuzz: receive pump and dispatcher over a socket, $fuzz_seconds s"
mkdir "$work/fuzz" "$work/fuzz/corpus"
cp tests/fuzz/corpus/pump/* "$work/fuzz/corpus/"
# The library writes its daily log into the current folder: the scratch one.
if (cd "$work/fuzz" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/fuzz/tests/sdk_pump_fuzzer" -max_total_time="$fuzz_seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$out/fuzz/" corpus >fuzz.log 2>&1); then
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::|^Done ' "$work/fuzz/fuzz.log"
  echo "corpus after the run: $(ls "$work/fuzz/corpus" | wc -l) inputs"
else
  tail -n 60 "$work/fuzz/fuzz.log" >&2
  echo "fuzz run failed; the input is in $out/fuzz/" >&2
  exit 1
fi

echo "== valgrind memcheck: end-to-end suite"
# Every test in its own process, as under ctest. The real-time supervisor
# tests (heartbeat period, silence limit, reconnect) only wait; the rest of
# the suite covers the same code.
e2e="$release/tests/sdk_e2e_tests"
skip='*Silent*:*HeartbeatsEveryThreeSeconds*:*PlatformThatAnswersHeartbeats*:*Reconnect*'
"$e2e" --gtest_list_tests --gtest_filter="-$skip" |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' >"$work/tests"
echo "$(wc -l <"$work/tests") tests, skipping $skip"
mkdir "$work/memcheck"
# The tests skip what the tool distorts (resident memory) on this mark.
export SDK_TEST_UNDER_VALGRIND=1
# shellcheck disable=SC2016
xargs -P "$((jobs * 2))" -I '{}' sh -c '
  cd "$1" && valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --track-fds=no "$2" --gtest_filter="$3" >"$3.log" 2>&1 ||
    { echo "memcheck: $3 failed"; cat "$3.log"; }
' sh "$work/memcheck" "$e2e" '{}' <"$work/tests" | tee "$work/failures"
if [ -s "$work/failures" ]; then
  exit 1
fi
echo "memcheck: no errors, no leaks"
