#!/bin/sh
# The Python package: its tests against the simulator on 127.0.0.1, then
# the wheel built offline with Debian's Python tools (carrying the
# library), installed into a fresh venv, and an example and the monitor
# run from the installed package; the benchmark's short mode.
# Called by scripts/test.sh with SDK_RELEASE_BUILD set to the release build;
# on its own it builds the library and the simulator first.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_TEST_OUT:-$root/build-test}/python

scripts/ensure-packages.sh python3 python3-setuptools python3-wheel python3-pip python3-venv
# Debian's interpreter, the one those packages belong to (PATH may name another).
py=/usr/bin/python3

release=${SDK_RELEASE_BUILD:-}
if [ -z "$release" ]; then
  scripts/ensure-packages.sh cmake ninja-build g++
  release=$out/build
  cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$release" --target sdk4200 sdk4200-sim
fi
lib=$release/libsdk4200.so.2
sim=$release/sdk4200-sim

rm -rf "$out/run" "$out/src" "$out/src-win32" "$out/dist" "$out/dist-win32" "$out/venv"
mkdir -p "$out/run"

echo "-- unit tests (source tree)"
# From a scratch folder: the library writes its daily log into the current one.
(cd "$out/run" && SDK4200_LIB="$lib" SDK4200_SIM="$sim" PYTHONPATH="$root/bindings/python" \
  timeout 300 "$py" -m unittest discover -s "$root/bindings/python/tests" -t "$root/bindings/python/tests")

if scripts/ensure-packages.sh mypy; then
  echo "-- type hints (mypy --strict)"
  (cd "$root/bindings/python" && "$py" -m mypy --strict --cache-dir "$out/mypy-cache" sdk4200)
else
  echo "-- type hints: skipped (no mypy)"
fi

echo "-- wheel, offline"
# A copy, so that the build's files stay out of the source tree.
# -L: the package's LICENSE is a link to the project's.
cp -RL "$root/bindings/python" "$out/src"
SDK4200_WHEEL_LIBRARY="$lib" "$py" -m pip wheel --quiet --no-index --no-deps --no-build-isolation \
  --wheel-dir "$out/dist" "$out/src"
version=$(sed -n 's/^#define SDK4200CLIENT_VERSION_STRING "\(.*\)"$/\1/p' include/SDK4200Client.h)
# check_wheel WHEEL LIBRARY: the package, its type marker and LIBRARY in it,
# no other library; the project's licence and the library's version.
check_wheel() {
  "$py" - "$1" "$2" "$version" <<'PY'
import sys, zipfile
wheel, library, version = sys.argv[1:]
z = zipfile.ZipFile(wheel)
names = set(z.namelist())
info = "sdk4200-%s.dist-info/" % version
needed = {"sdk4200/__init__.py", "sdk4200/py.typed", library, info + "LICENSE", info + "METADATA"}
missing = needed - names
libraries = {n for n in names if n.endswith((".so.1", ".so.2", ".dll"))}
if missing or libraries != {library}:
    sys.exit("%s: lacks %s, carries %s" % (wheel, sorted(missing), sorted(libraries)))
metadata = z.read(info + "METADATA").decode()
if "License: MIT" not in metadata or "MIT License" not in z.read(info + "LICENSE").decode():
    sys.exit("%s: its licence is not the project's" % wheel)
PY
}
wheel=$(ls "$out"/dist/sdk4200-*-py3-none-linux_*.whl)
check_wheel "$wheel" sdk4200/libsdk4200.so.2
echo "$(basename "$wheel")"
# The wheel for 32-bit Windows, when the Windows stage has cross-built the DLL.
dll=${SDK_TEST_OUT:-$root/build-test}/windows/sdk4200.dll
if [ -f "$dll" ]; then
  cp -RL "$root/bindings/python" "$out/src-win32"
  SDK4200_WHEEL_LIBRARY="$dll" "$py" -m pip wheel --quiet --no-index --no-deps --no-build-isolation \
    --wheel-dir "$out/dist-win32" "$out/src-win32"
  win_wheel=$(ls "$out"/dist-win32/sdk4200-*-py3-none-win32.whl)
  check_wheel "$win_wheel" sdk4200/sdk4200.dll
  echo "$(basename "$win_wheel")"
fi

echo "-- installed into a fresh venv"
"$py" -m venv "$out/venv"
"$out/venv/bin/python" -m pip install --quiet --no-index --no-deps "$wheel"

. scripts/background-sim.sh
start_sim "$out" "$sim" --duration 120 --alarm-interval 100

# Neither SDK4200_LIB nor the source tree: the library comes from the wheel.
run_installed() {
  (cd "$out/run" && env -u SDK4200_LIB -u PYTHONPATH timeout 30 "$out/venv/bin/python" "$@")
}
run_installed "$root/bindings/python/examples/alarms.py" 127.0.0.1 "$port" 2 >"$out/alarms.txt" ||
  { cat "$out/alarms.txt" >&2; exit 1; }
tail -n 1 "$out/alarms.txt"
run_installed -m sdk4200 monitor 127.0.0.1 "$port" --seconds 1.5 >"$out/monitor.txt"
"$py" - "$out/monitor.txt" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
kinds = [e["event"] for e in events]
if kinds[:1] != ["LinkUp"] or "Alarm" not in kinds:
    sys.exit("the monitor printed %s" % kinds)
print("monitor: %d events as JSON lines" % len(events))
PY
stop_sim

echo "-- benchmark, short mode (no speed enforced; fails on an alarm lost or out of order)"
(cd "$out/run" && SDK4200_LIB="$lib" PYTHONPATH="$root/bindings/python" \
  timeout 300 "$py" "$root/bindings/python/bench/bench_events.py" --short) | tee "$out/bench.md"
