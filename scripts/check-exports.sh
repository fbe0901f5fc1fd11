#!/bin/sh
# Checks that a built library exports exactly the names that
# src/SDK4200Client.def lists, nothing more and nothing less: the Linux
# shared object by its dynamic symbol table, the Windows DLL by its export
# table (undecorated names).
#
# Usage: scripts/check-exports.sh LIBRARY   (libSDK4200Client.so.* or SDK4200Client.dll)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed -n 's/^[[:space:]]\{1,\}\(vexa_pax4200_client_[a-z0-9_]*\)[[:space:]]*$/\1/p' "$root/src/SDK4200Client.def" |
  sort >"$work/expected"
[ "$(wc -l <"$work/expected")" -eq 13 ] || { echo "the .def file does not name 13 exports" >&2; exit 1; }

case "$lib" in
  *.dll)
    i686-w64-mingw32-objdump -p "$lib" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort >"$work/actual"
    ;;
  *)
    # Version nodes are absolute symbols, not exports.
    nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort >"$work/actual"
    ;;
esac
if ! diff "$work/expected" "$work/actual" >&2; then
  echo "$(basename "$lib"): the exported names differ from the .def file (< missing, > unexpected)" >&2
  exit 1
fi
echo "$(basename "$lib"): $(wc -l <"$work/actual") exports, exactly those of the .def file"
