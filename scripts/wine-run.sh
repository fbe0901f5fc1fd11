#!/bin/sh
# Usage: scripts/wine-run.sh PROGRAM.exe [ARG...]
# Runs a Windows program under Wine for CTest and passes on its output and
# exit status. The output goes through a file, not the caller's pipe: the
# helper processes that Wine starts on demand (services, device hosts, the
# desktop) inherit the first program's output and live on, and would keep a
# pipe open, so that the caller waited for an end of output that never came.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 1
wine "$@" </dev/null >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit "$rc"
