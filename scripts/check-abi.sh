#!/bin/sh
# Usage: scripts/check-abi.sh LIBSDK4200.SO [--update]
# Compares the ABI of the instance interface's library with the dump of its
# last release (abi/libsdk4200.so.2.abi, made with --update at the release):
# a change that breaks a host built against the release fails; additions
# (a new function) are reported and pass. Reads the library's debug
# information of its entry points, which the build always writes.
set -eu
cd "$(dirname "$0")/.."
lib=$1
baseline=abi/libsdk4200.so.2.abi
scripts/ensure-packages.sh abigail-tools

# Only what the public header declares, without the build's paths.
dump() {
  abidw --headers-dir include --drop-private-types --no-corpus-path --no-show-locs --exported-interfaces-only "$1" |
    sed "s|path='[^']*' comp-dir-path='[^']*'|path='src/api/instance_exports.cpp'|"
}

if [ "${2:-}" = --update ]; then
  dump "$lib" >"$baseline"
  echo "abi: $baseline written from $lib"
  exit 0
fi

current=$(mktemp "${TMPDIR:-/tmp}/sdk4200-abi.XXXXXX")
trap 'rm -f "$current"' EXIT
dump "$lib" >"$current"
set +e
abidiff "$baseline" "$current" >"$current.report" 2>&1
rc=$?
set -e
report=$(cat "$current.report")
rm -f "$current.report"
# abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an incompatible change.
if [ $((rc & 3)) -ne 0 ]; then
  echo "$report" >&2
  echo "abi: abidiff could not compare" >&2
  exit 1
fi
if [ $((rc & 8)) -ne 0 ]; then
  echo "$report" >&2
  echo "abi: $lib breaks the ABI of the release in $baseline" >&2
  exit 1
fi
# abidiff rates a changed type of an existing function as a change, not as
# incompatible: anything but added functions or variables fails.
if [ $((rc & 4)) -ne 0 ]; then
  echo "$report"
  if echo "$report" | grep -E 'changes summary: .*[1-9][0-9]* (Removed|Changed)' >/dev/null; then
    echo "abi: $lib changes or removes what the release in $baseline has" >&2
    exit 1
  fi
  echo "abi: only additions against $baseline (add them to the dump at the next release)"
else
  echo "abi: $(basename "$lib") matches $baseline"
fi
