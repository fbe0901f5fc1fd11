#!/bin/sh
# The release packages, as a distribution or a Windows team receives them:
# `cmake --build BUILD --target package` in the Linux release build and in
# the Windows cross build, then
#   .deb: what it holds (the library with its soname and symlinks, the
#         header, pkg-config and CMake files, both tools, their manual pages,
#         the docs and examples), its control fields, lintian when present;
#         unpacked into a scratch root, where the C example from the package
#         builds through find_package and through pkg-config and runs
#         against the packaged simulator;
#   .zip: what it lists (the DLL, its import library and .def, the header,
#         both tools as .exe, the docs), and the DLL's thirteen exports.
# Any file missing from a package fails the stage.
#
# Environment: SDK_TEST_OUT (output folder), SDK_RELEASE_BUILD (a Linux
# release build of this tree; without it the stage makes its own). The
# Windows build of scripts/test-windows.sh is reused when it is there.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
test_out=${SDK_TEST_OUT:-$root/build-test}
out="$test_out/packages"
jobs=$(nproc 2>/dev/null || echo 2)

scripts/ensure-packages.sh cmake ninja-build g++ dpkg-dev file unzip pkgconf binutils g++-mingw-w64-i686-posix
# lintian is wanted, not needed: without root (or a reachable mirror) the
# stage goes on without it and says so.
scripts/ensure-packages.sh lintian || true

fail() {
  echo "packages stage failed: $*" >&2
  exit 1
}

version=$(sed -n 's/^#define SDK4200CLIENT_VERSION_STRING "\(.*\)"$/\1/p' include/SDK4200Client.h)
rm -rf "$out"
mkdir -p "$out"

# require LISTING PREFIX WHAT PATH...: every PATH, under PREFIX, is a line of
# the file LISTING.
require() {
  listing=$1
  prefix=$2
  what=$3
  shift 3
  missing=""
  for path in "$@"; do
    grep -qxF "$prefix$path" "$listing" || missing="$missing $path"
  done
  [ -z "$missing" ] || fail "the $what lacks:$missing"
}

docs="share/doc/sdk4200client"
doc_files="$docs/README.md $docs/CHANGELOG.md $docs/integration.md $docs/messages.md $docs/protocol.md
  $docs/performance.md $docs/examples/c/host.c $docs/examples/c/CMakeLists.txt $docs/examples/python/host.py
  $docs/examples/csharp/Host.cs $docs/examples/csharp/Host.exe.config"
cmake_files="lib/cmake/SDK4200Client/SDK4200ClientConfig.cmake lib/cmake/SDK4200Client/SDK4200ClientConfigVersion.cmake
  lib/cmake/SDK4200Client/SDK4200ClientTargets.cmake lib/pkgconfig/sdk4200client.pc"

echo "-- the .deb"
release=${SDK_RELEASE_BUILD:-}
if [ -z "$release" ]; then
  release="$out/linux-build"
  cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSDK_BUILD_TESTS=OFF -DSDK_BUILD_BENCH=OFF \
    >/dev/null
fi
rm -f "$release"/*.deb
cmake --build "$release" -j "$jobs" --target package >"$out/deb-build.log" 2>&1 || {
  cat "$out/deb-build.log" >&2
  fail "cmake --build --target package made no .deb"
}
deb=$(ls "$release"/sdk4200client_"$version"_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no sdk4200client_${version}_*.deb in $release"
cp "$deb" "$out/"
deb="$out/$(basename "$deb")"

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||; s|/$||' >"$out/deb-list.txt"
outside=$(grep -v -e '^$' -e '^usr$' -e '^usr/' "$out/deb-list.txt" || true)
[ -z "$outside" ] || fail "the .deb holds files outside /usr: $outside"
# shellcheck disable=SC2086
require "$out/deb-list.txt" usr/ .deb lib/libSDK4200Client.so.$version lib/libSDK4200Client.so.1 \
  lib/libSDK4200Client.so include/SDK4200Client.h lib/libsdk4200.so.2 include/sdk4200.h \
  bin/sdk4200-monitor bin/sdk4200-sim \
  share/man/man1/sdk4200-monitor.1.gz share/man/man1/sdk4200-sim.1.gz share/sdk4200client/sim_data.txt \
  $docs/copyright $docs/changelog.gz $cmake_files $doc_files

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sdk4200client ] || fail "the package is called $(field Package)"
[ "$(field Version)" = "$version" ] || fail "the package's version $(field Version) is not the header's $version"
field Depends | grep -q 'libc6' || fail "the package depends on no C library: $(field Depends)"
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -qx './shlibs' || fail "the .deb has no shlibs file"
echo "$(basename "$deb"): $(wc -l <"$out/deb-list.txt") entries; Depends: $(field Depends)"

if command -v lintian >/dev/null 2>&1; then
  # What the package does on purpose is overridden, with the reason, in
  # cmake/deb/lintian-overrides; anything else fails.
  lintian --fail-on error,warning "$deb" >"$out/lintian.txt" 2>&1 || {
    cat "$out/lintian.txt" >&2
    fail "lintian found errors or warnings"
  }
  echo "lintian: no errors or warnings"
else
  echo "lintian: not installed, not run"
fi

echo "-- the .deb unpacked into a scratch root"
scratch="$out/root"
dpkg-deb -x "$deb" "$scratch"
usr="$scratch/usr"
# The symlinks and the soname, as a consumer's linker and loader meet them.
[ "$(readlink "$usr/lib/libSDK4200Client.so")" = libSDK4200Client.so.1 ] || fail "libSDK4200Client.so does not point to .so.1"
[ "$(readlink "$usr/lib/libSDK4200Client.so.1")" = "libSDK4200Client.so.$version" ] ||
  fail "libSDK4200Client.so.1 does not point to .so.$version"
objdump -p "$usr/lib/libSDK4200Client.so.$version" | grep -q 'SONAME *libSDK4200Client\.so\.1$' ||
  fail "the library's soname is not libSDK4200Client.so.1"
for page in sdk4200-monitor sdk4200-sim; do
  gzip -dc "$usr/share/man/man1/$page.1.gz" | grep -q "^\.TH $(echo "$page" | tr '[:lower:]' '[:upper:]') 1 .*SDK4200Client $version" ||
    fail "the manual page of $page does not name version $version"
done
export LD_LIBRARY_PATH="$usr/lib"
for tool in sdk4200-monitor sdk4200-sim; do
  [ "$("$usr/bin/$tool" --version)" = "$tool $version" ] || fail "the packaged $tool does not name version $version"
done

# A consumer: the C example as the package ships it.
cp -r "$usr/$docs/examples/c" "$out/consumer"
cmake -S "$out/consumer" -B "$out/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$usr" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$out/consumer.log" 2>&1 &&
  cmake --build "$out/consumer-build" >>"$out/consumer.log" 2>&1 || {
  cat "$out/consumer.log" >&2
  fail "the C example does not build against the package through find_package"
}
PKG_CONFIG_PATH="$usr/lib/pkgconfig"
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion sdk4200client)" = "$version" ] || fail "pkg-config names another version"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$out/consumer-pc" "$out/consumer/host.c" $(pkg-config --cflags --libs sdk4200client) ||
  fail "the C example does not build against the package through pkg-config"

sim_pid=""
trap '[ -z "$sim_pid" ] || scripts/stop-pid.sh "$sim_pid"' EXIT INT TERM
"$usr/bin/sdk4200-sim" --port 0 --duration 60 --alarm-interval 100 --no-heartbeat-log >"$out/sim.out" 2>/dev/null &
sim_pid=$!
port=$(scripts/sim-port.sh "$out/sim.out") || fail "the packaged simulator did not start"
for host in "$out/consumer-build/c_host" "$out/consumer-pc"; do
  (cd "$out" && timeout 30 "$host" 127.0.0.1 "$port" 1) >"$out/consumer-run.txt" 2>&1 || {
    cat "$out/consumer-run.txt" >&2
    fail "$(basename "$host") built against the package saw no alarm from the packaged simulator"
  }
done
scripts/stop-pid.sh "$sim_pid"
sim_pid=""
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
echo "consumer: built through find_package and pkg-config, $(tail -n 1 "$out/consumer-run.txt")"

echo "-- the Windows .zip"
windows="$test_out/windows"
if [ ! -f "$windows/CMakeCache.txt" ]; then
  windows="$out/windows-build"
  cmake -S "$root" -B "$windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DSDK_BUILD_TESTS=OFF -DSDK_BUILD_BENCH=OFF >/dev/null
fi
rm -f "$windows"/*.zip
cmake --build "$windows" -j "$jobs" --target package >"$out/zip-build.log" 2>&1 || {
  cat "$out/zip-build.log" >&2
  fail "cmake --build --target package made no .zip"
}
name="sdk4200client-$version-win32"
[ -f "$windows/$name.zip" ] || fail "no $name.zip in $windows"
cp "$windows/$name.zip" "$out/"
zip="$out/$name.zip"
unzip -Z1 "$zip" | sed 's|/$||' >"$out/zip-list.txt"
outside=$(grep -v "^$name\(/\|$\)" "$out/zip-list.txt" || true)
[ -z "$outside" ] || fail "the .zip holds files outside $name/: $outside"
# shellcheck disable=SC2086
require "$out/zip-list.txt" "$name/" .zip bin/SDK4200Client.dll lib/SDK4200Client.lib lib/SDK4200Client.def \
  include/SDK4200Client.h bin/sdk4200-monitor.exe bin/sdk4200-sim.exe $docs/LICENSE $cmake_files $doc_files

unzip -q "$zip" -d "$out/zip"
dll="$out/zip/$name/bin/SDK4200Client.dll"
case "$(file -b "$dll")" in
  PE32\ executable*\(DLL\)*Intel\ 80386*) ;;
  *) fail "the zip's SDK4200Client.dll is not a 32-bit x86 DLL: $(file -b "$dll")" ;;
esac
scripts/check-exports.sh "$dll" >/dev/null || fail "the zip's DLL does not export exactly the names of the .def file"
for exe in sdk4200-monitor sdk4200-sim; do
  case "$(file -b "$out/zip/$name/bin/$exe.exe")" in
    PE32\ executable*console*Intel\ 80386*) ;;
    *) fail "the zip's $exe.exe is not a 32-bit console program" ;;
  esac
done
echo "$name.zip: $(wc -l <"$out/zip-list.txt") entries; the DLL with 13 exports, both tools as .exe"
echo "== packages: $(basename "$deb") and $name.zip hold what they should"
