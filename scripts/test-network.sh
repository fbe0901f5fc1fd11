#!/bin/sh
# Network stage: the library, the simulator and the tools over real
# interfaces, each party in a network namespace of its own behind a router
# namespace, with partitions, a half-open link, one-way paths, flapping, loss
# and delay made there (tests/network). The short forms of the scenarios run
# in parallel; each file tests/network/stage_*.py runs beside them as
# `python3 FILE --build RELEASE` and fails the stage by a non-zero exit.
# A machine where namespaces cannot be made (not root, no netns) skips the
# stage and says why. scripts/network-scenarios.sh runs the long forms.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_TEST_OUT:-$root/build-test}
release=${SDK_RELEASE_BUILD:-$out/release}

if [ "$(id -u)" != 0 ]; then
  echo "network stage skipped: it needs root to make network namespaces"
  exit 0
fi
scripts/ensure-packages.sh python3 iproute2 nftables vde2
if ! why=$(python3 tests/network/netlab.py --check); then
  echo "network stage skipped: $why"
  exit 0
fi
if [ ! -x "$release/sdk4200-sim" ]; then
  scripts/ensure-packages.sh cmake ninja-build g++
  cmake -S "$root" -B "$release" -G Ninja -DSDK_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$release" --target SDK4200Client sdk4200-sim sdk4200-monitor
fi

work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "${p%%:*}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

python3 tests/network/scenarios.py --build "$release" >"$work/library.out" 2>&1 &
pids="$!:library"
for f in tests/network/stage_*.py; do
  [ -e "$f" ] || continue
  name=$(basename "$f" .py)
  python3 "$f" --build "$release" >"$work/$name.out" 2>&1 &
  pids="$pids $!:$name"
done

status=0
for entry in $pids; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then rc=0; else rc=$?; fi
  echo "== network: $name"
  cat "$work/$name.out"
  [ "$rc" = 0 ] || status=1
done
pids=""
exit $status
