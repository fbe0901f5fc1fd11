#!/bin/sh
# The Windows stage: cross-builds the 32-bit SDK4200Client.dll with mingw-w64,
# checks what the binary carries (PE32 for i386, exactly the thirteen
# exports under their undecorated names, imports from system DLLs only, the
# import library, the version), and runs the whole test suite under Wine:
# the unit tests, the end-to-end tests through the import library and the
# run-time load tests, each test in its own Wine process.
#
# Environment: SDK_TEST_OUT (output folder), SDK_RELEASE_BUILD (the Linux
# release build, whose library must carry the same version text).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_TEST_OUT:-$root/build-test}
build="$out/windows"
jobs=$(nproc 2>/dev/null || echo 2)
test_jobs=$((jobs * 4))

scripts/ensure-packages.sh cmake ninja-build binutils file g++-mingw-w64-i686-posix wine wine32:i386

fail() {
  echo "windows stage failed: $*" >&2
  exit 1
}

echo "-- cross build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSDK_WERROR=ON -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh" >/dev/null
cmake --build "$build" -j "$jobs"

echo "-- the DLL"
dll="$build/SDK4200Client.dll"
objdump=i686-w64-mingw32-objdump
kind=$(file -b "$dll")
echo "$kind"
case "$kind" in
  PE32\ executable*\(DLL\)*Intel\ 80386*) ;;
  *) fail "not a 32-bit x86 DLL: $kind" ;;
esac

# The export table against the .def file: the same thirteen names, undecorated, nothing else.
scripts/check-exports.sh "$dll" || fail "the export table differs from the .def file"

# Imports only from DLLs that every Windows system has.
$objdump -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u >"$build/imports.txt"
others=$(grep -v -x -e kernel32.dll -e msvcrt.dll -e ws2_32.dll "$build/imports.txt" || true)
[ -z "$others" ] || fail "imports from non-system DLLs: $others"
echo "imports: $(tr '\n' ' ' <"$build/imports.txt")"

# The import library resolves the exports to the DLL.
i686-w64-mingw32-nm "$build/SDK4200Client.lib" | grep -q ' I __imp__vexa_pax4200_client_init$' ||
  fail "the import library lacks vexa_pax4200_client_init"
[ -f "$build/SDK4200Client.def" ] || fail "the .def file is not beside the DLL"
rm -rf "$build/installed"
cmake --install "$build" --prefix "$build/installed" >/dev/null
for f in bin/SDK4200Client.dll lib/SDK4200Client.lib lib/SDK4200Client.def include/SDK4200Client.h; do
  [ -f "$build/installed/$f" ] || fail "the install lacks $f"
done

# The version: in the DLL's resource (the Wine run checks its values) and as
# text in the Linux library.
version=$(sed -n 's/^project(SDK4200Client VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
$objdump -h "$dll" | grep -q ' \.rsrc ' || fail "the DLL has no resource section"
if [ -n "${SDK_RELEASE_BUILD:-}" ]; then
  so=$(ls "$SDK_RELEASE_BUILD"/libSDK4200Client.so.* | head -n 1)
  strings "$so" | grep -qx "SDK4200Client $version" || fail "$so lacks the text SDK4200Client $version"
  echo "version $version: DLL resource, and text in $(basename "$so")"
fi

echo "-- Wine"
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEARCH=win32
# No prompts to install Mono or Gecko, which nothing here needs.
export WINEDLLOVERRIDES="mscoree,mshtml="
# One wine server for the whole run, started with its own output so that it
# never holds the caller's pipes open, and ended however this script ends.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || fail "the wine server did not start"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 wineboot -i </dev/null >"$build/wineboot.log" 2>&1 || {
    cat "$build/wineboot.log" >&2
    fail "wineboot did not finish"
  }
fi

# The tests are listed once, one program at a time, before any runs.
(cd "$build" && ctest -N >"$build/ctest-list.log" 2>&1) || {
  cat "$build/ctest-list.log"
  fail "the test programs could not be listed under Wine"
}

# Each test runs in its own Wine process (a Wine process starts in well under
# a second with the server running).
(cd "$build" && ctest -j "$test_jobs" --output-on-failure --timeout 300 >"$build/ctest.log" 2>&1) || {
  cat "$build/ctest.log"
  fail "tests failed under Wine"
}
grep -E '^Total Test time' "$build/ctest.log" || true
summary=$(grep -E 'tests passed, 0 tests failed' "$build/ctest.log") || fail "no test summary"

# The monitor as a Windows console program on the DLL, against the
# simulator of the Linux build on 127.0.0.1: it must show the connected
# message, the dictionary it lists and an alarm, in readable Chinese.
sim="${SDK_RELEASE_BUILD:-}/sdk4200-sim"
if [ -x "$sim" ]; then
  echo "-- sdk4200-monitor.exe under Wine"
  "$sim" --port 0 --duration 120 --alarm-interval 200 --no-heartbeat-log >"$build/monitor-sim.out" 2>/dev/null &
  sim_pid=$!
  trap 'scripts/stop-pid.sh $sim_pid; wineserver -k >/dev/null 2>&1 || true' EXIT
  port=$(scripts/sim-port.sh "$build/monitor-sim.out") || fail "the simulator for the monitor did not start"
  (cd "$build" && timeout 60 "$root/scripts/wine-run.sh" \
    ./sdk4200-monitor.exe --duration 3 --exec "wait 500" --exec cid 127.0.0.1 "$port") >"$build/monitor.txt" 2>&1 ||
    { cat "$build/monitor.txt"; fail "the monitor failed under Wine"; }
  for want in '"message":"system","status":1,"info":"已经连接管理平台"' '"message":"cidinfo"' '"message":"alarm"'; do
    grep -qF "$want" "$build/monitor.txt" || { cat "$build/monitor.txt"; fail "the monitor under Wine did not show $want"; }
  done
  echo "monitor under Wine: $(grep -c '"message":"alarm"' "$build/monitor.txt") alarms"
  scripts/stop-pid.sh "$sim_pid"
fi
echo "== windows: $summary under $(wine --version) (SDK4200Client.dll PE32 i386, 13 exports, system imports only)"
