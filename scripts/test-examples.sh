#!/bin/sh
# The examples and the tools, as a host developer meets them: the package
# installed with `cmake --install`, the C example built against it through
# find_package and through pkg-config, the Python and C# examples, each run
# against the simulator on 127.0.0.1; then a scripted monitor session.
# Called by scripts/test.sh with SDK_RELEASE_BUILD set to the release build.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
release=${SDK_RELEASE_BUILD:?set SDK_RELEASE_BUILD to a release build of this tree}
out=${SDK_TEST_OUT:-$root/build-test}/examples

scripts/ensure-packages.sh python3 pkgconf mono-mcs mono-runtime libmono-i18n4.0-cil libmono-i18n-cjk4.0-cil

rm -rf "$out"
mkdir -p "$out/run"
prefix="$out/prefix"

echo "-- install to a temporary prefix"
cmake --install "$release" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libSDK4200Client.so' | head -n 1)")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exists sdk4200client
[ "$(pkg-config --modversion sdk4200client)" = "$(sed -n 's/^#define SDK4200CLIENT_VERSION_STRING "\(.*\)"$/\1/p' include/SDK4200Client.h)" ]

echo "-- C example: find_package(SDK4200Client) and pkg-config"
cmake -S examples/c -B "$out/c" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$out/c" >/dev/null
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$out/c_host_pc" examples/c/host.c $(pkg-config --cflags --libs sdk4200client)

echo "-- C# example: mcs, as installed with its library map"
mkdir -p "$out/csharp"
cp "$prefix/share/doc/sdk4200client/examples/csharp/Host.exe.config" "$out/csharp/"
mcs -warnaserror -out:"$out/csharp/Host.exe" "$prefix/share/doc/sdk4200client/examples/csharp/Host.cs" >/dev/null

echo "-- Python example: a usage line without arguments"
if python3 examples/python/host.py >"$out/python-usage.txt" 2>&1; then
  echo "host.py without arguments did not fail" >&2
  exit 1
fi
grep -q '^usage: host.py LIBRARY' "$out/python-usage.txt" && ! grep -q Traceback "$out/python-usage.txt" || {
  echo "host.py without arguments printed no usage line:" >&2
  cat "$out/python-usage.txt" >&2
  exit 1
}

. scripts/background-sim.sh
start_sim "$out" "$prefix/bin/sdk4200-sim" --duration 600 --alarm-interval 200

# run_host NAME ENCODING COMMAND...: a host that runs 2 s against the
# simulator must end with status 0 and print at least one alarm whose CID
# type reads as Chinese once its output is taken as ENCODING.
run_host() {
  name=$1
  encoding=$2
  shift 2
  if ! (cd "$out/run" && timeout 30 "$@") >"$out/$name.txt" 2>&1; then
    echo "$name failed:" >&2
    cat "$out/$name.txt" >&2
    exit 1
  fi
  if ! iconv -f "$encoding" -t UTF-8 "$out/$name.txt" >"$out/$name.utf8" ||
    ! grep -Eq '"message":"alarm".*"cidtype":"(紧急|火警|盗警|非盗警|故障|测试)"' "$out/$name.utf8"; then
    echo "$name printed no alarm with a readable Chinese CID type:" >&2
    head -n 20 "$out/$name.txt" >&2
    exit 1
  fi
  echo "$name: $(tail -n 1 "$out/$name.txt")"
}

echo "-- the examples against the simulator on 127.0.0.1:$port"
# The C example prints UTF-8 in a UTF-8 locale, the GBK bytes elsewhere.
run_host c_host UTF-8 env LC_ALL=C.UTF-8 "$out/c/c_host" 127.0.0.1 "$port" 2
run_host c_host_pkg_config GBK env LC_ALL=C LD_LIBRARY_PATH="$libdir" "$out/c_host_pc" 127.0.0.1 "$port" 2
run_host pull_host UTF-8 "$out/c/pull_host" 2 127.0.0.1 "$port" localhost "$port"
run_host python UTF-8 python3 "$root/examples/python/host.py" "$libdir/libSDK4200Client.so" 127.0.0.1 "$port" 2
# Without LD_LIBRARY_PATH: the library map beside Host.exe finds it.
run_host csharp UTF-8 env -u LD_LIBRARY_PATH mono "$out/csharp/Host.exe" 127.0.0.1 "$port" 2
stop_sim

echo "-- scripted monitor session"
python3 tests/tools/monitor_session.py "$prefix/bin/sdk4200-sim" "$prefix/bin/sdk4200-monitor"
# The same session with the tools of the sanitizer builds, where test.sh
# has made them: a race or a leak in the tools or the library fails it.
for build in asan-ubsan tsan; do
  dir=$(dirname "$release")/$build
  if [ -x "$dir/sdk4200-sim" ] && [ -x "$dir/sdk4200-monitor" ]; then
    echo "-- scripted monitor session ($build)"
    python3 tests/tools/monitor_session.py "$dir/sdk4200-sim" "$dir/sdk4200-monitor"
  fi
done
