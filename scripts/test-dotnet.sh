#!/bin/sh
# The .NET stage: SDK4200Client.Net built by the release build with Mono's
# compiler, its test runner under Mono against the Linux library and the
# simulator, and its NuGet package, which carries the 32-bit DLL of the
# Windows stage's build (cross-built here when that stage has not run).
#
# Environment: SDK_TEST_OUT (output folder), SDK_RELEASE_BUILD (the release
# build; configured and built under SDK_TEST_OUT when not given).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_TEST_OUT:-$root/build-test}
release=${SDK_RELEASE_BUILD:-$out/release}
jobs=$(nproc 2>/dev/null || echo 2)

fail() {
  echo "dotnet stage failed: $*" >&2
  exit 1
}

scripts/ensure-packages.sh cmake ninja-build g++ python3 mono-devel nuget libmono-i18n-cjk4.0-cil

dll="$out/windows/sdk4200.dll"
if [ ! -f "$dll" ]; then
  # A build of its own, so that the Windows stage's stays as that stage makes it.
  echo "-- the 32-bit DLL for the package (the Windows stage has not built it)"
  scripts/ensure-packages.sh g++-mingw-w64-i686-posix
  cross="$out/dotnet-dll"
  cmake -S "$root" -B "$cross" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DSDK_WERROR=ON -DSDK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$cross" -j "$jobs" --target sdk4200
  dll="$cross/sdk4200.dll"
fi

echo "-- build: SDK4200Client.Net.dll, its doc file, the test runner, the package"
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSDK_WERROR=ON \
  -DSDK_DOTNET_NATIVE_DLL="$dll" >/dev/null
cmake --build "$release" -j "$jobs" --target sdk4200 sdk4200-sim sdk_dotnet sdk_dotnet_tests sdk_dotnet_package
version=$(sed -n 's/^#define SDK4200CLIENT_VERSION_STRING "\(.*\)"$/\1/p' include/SDK4200Client.h)
package="$release/SDK4200Client.Net.$version.nupkg"
[ -f "$release/SDK4200Client.Net.dll" ] && [ -f "$release/SDK4200Client.Net.xml" ] || fail "no assembly or doc file"
[ -f "$package" ] || fail "no $package"

if [ -f include/sdk4200.h ]; then
  echo "-- the wrapper's reading of sdk4200_event against the header (64-bit Linux, 32-bit Windows)"
  scripts/ensure-packages.sh gcc g++-mingw-w64-i686-posix
  layout="$out/dotnet/layout"
  mkdir -p "$layout"
  mono "$release/SDK4200Client.Net.Tests.exe" --layout-asserts 8 >"$layout/layout64.c"
  mono "$release/SDK4200Client.Net.Tests.exe" --layout-asserts 4 >"$layout/layout32.c"
  gcc -std=c11 -fsyntax-only -Iinclude "$layout/layout64.c" || fail "the wrapper reads sdk4200_event amiss (64-bit)"
  i686-w64-mingw32-gcc -std=c11 -fsyntax-only -Iinclude "$layout/layout32.c" ||
    fail "the wrapper reads sdk4200_event amiss (32-bit Windows)"
fi

echo "-- the package"
python3 - "$package" "$release" "$dll" "$version" <<'PY' || fail "the package is not as it should be"
import sys, zipfile, xml.etree.ElementTree as ET
package, release, dll, version = sys.argv[1:]
z = zipfile.ZipFile(package)
names = set(z.namelist())
want = {
    "lib/net461/SDK4200Client.Net.dll": release + "/SDK4200Client.Net.dll",
    "lib/net461/SDK4200Client.Net.xml": release + "/SDK4200Client.Net.xml",
    "runtimes/win-x86/native/sdk4200.dll": dll,
    "build/net461/SDK4200Client.Net.targets": "bindings/dotnet/build/SDK4200Client.Net.targets",
    "README.md": "bindings/dotnet/README.md",
}
ok = True
for entry, source in want.items():
    if entry not in names:
        print("missing " + entry); ok = False
    elif z.read(entry) != open(source, "rb").read():
        print(entry + " differs from " + source); ok = False
spec = [n for n in names if n.endswith(".nuspec")]
if spec != ["SDK4200Client.Net.nuspec"]:
    print("nuspec: %s" % spec); ok = False
else:
    ns = {"n": "http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd"}
    meta = ET.fromstring(z.read(spec[0])).find("n:metadata", ns)
    for key, value in (("id", "SDK4200Client.Net"), ("version", version), ("license", "MIT"), ("readme", "README.md")):
        got = meta.findtext("n:" + key, namespaces=ns)
        if got != value:
            print("nuspec %s is %r, not %r" % (key, got, value)); ok = False
if not (z.read("runtimes/win-x86/native/sdk4200.dll")[:2] == b"MZ"):
    print("the native DLL is not a PE file"); ok = False
doc = ET.fromstring(z.read("lib/net461/SDK4200Client.Net.xml"))
members = {m.get("name") for m in doc.iter("member")}
for m in ("T:SDK4200Client.Net.PlatformClient", "E:SDK4200Client.Net.PlatformClient.Alarm",
          "M:SDK4200Client.Net.PlatformClient.Place(System.Int32,System.Int32,System.Int32)"):
    if m not in members:
        print("the doc file lacks " + m); ok = False
print("%s: %s" % (package.rsplit("/", 1)[-1], ", ".join(sorted(n for n in names if not n.startswith("package/")))))
sys.exit(0 if ok else 1)
PY

echo "-- a classic .NET Framework project on the package (xbuild)"
classic="$out/dotnet/classic"
rm -rf "$classic"
mkdir -p "$classic/package"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$package" "$classic/package"
# Without a runtime identifier the package's build file puts the DLL beside
# the program; with one, NuGet's runtime assets do and the build file keeps out.
for rid in "" win-x86; do
  bin="$classic/bin${rid:+-$rid}/"
  xbuild /nologo /verbosity:quiet /p:PackageDir="$classic/package" /p:OutputPath="$bin" \
    ${rid:+/p:RuntimeIdentifier=$rid} bindings/dotnet/tests/classic/Host.csproj >"$classic/xbuild.log" 2>&1 ||
    { cat "$classic/xbuild.log" >&2; fail "the classic project did not build"; }
  [ -f "$bin/WrapperHost.exe" ] && [ -f "$bin/SDK4200Client.Net.dll" ] || fail "the classic project's output lacks the program or the assembly"
  if [ -z "$rid" ]; then
    cmp -s "$bin/sdk4200.dll" "$dll" || fail "the classic project's output lacks sdk4200.dll"
  else
    [ ! -e "$bin/sdk4200.dll" ] || fail "the build file copied the DLL where NuGet's runtime assets do"
  fi
done
echo "classic project: $(ls "$classic/bin" | tr '\n' ' ')"

echo "-- the tests under $(mono --version | head -n 1 | sed 's/ (.*//')"
# In a folder of its own: the library writes its daily log where it runs.
mkdir -p "$out/dotnet"
(cd "$out/dotnet" && LD_LIBRARY_PATH="$release" timeout 300 mono --debug "$release/SDK4200Client.Net.Tests.exe" \
  "$release/sdk4200-sim" "$root/bindings/dotnet/tests/sim_data.txt") || fail "the tests failed"

echo "-- examples/csharp/WrapperHost.cs against the simulator"
run="$out/dotnet/example"
mkdir -p "$run"
cp "$release/SDK4200Client.Net.dll" "$run/"
mcs -nologo -warnaserror -r:"$run/SDK4200Client.Net.dll" -out:"$run/WrapperHost.exe" examples/csharp/WrapperHost.cs
# The benchmark is run by hand (docs/performance.md); it must still build.
mcs -nologo -warnaserror -r:"$run/SDK4200Client.Net.dll" -out:"$run/BenchEvents.exe" bindings/dotnet/bench/BenchEvents.cs
"$release/sdk4200-sim" --port 0 --duration 60 --alarm-interval 200 --no-heartbeat-log >"$run/sim.out" 2>"$run/sim.log" &
sim_pid=$!
trap 'scripts/stop-pid.sh $sim_pid' EXIT
port=$(scripts/sim-port.sh "$run/sim.out") || fail "the simulator for the example did not start"
# Mono writes the console in the locale's encoding: ASCII in the C locale.
(cd "$run" && LANG=C.UTF-8 LC_ALL=C.UTF-8 LD_LIBRARY_PATH="$release" timeout 30 mono WrapperHost.exe 127.0.0.1 "$port" 2) >"$run/host.txt" 2>&1 ||
  { cat "$run/host.txt" >&2; fail "the example failed"; }
for want in 'link up: 已经连接管理平台' 'machine list: {"message":"machinelist"' 'alarm 192.168.1.2' \
  'area 1 zone 5: 布撤防 用户布撤防 (401, level 4)'; do
  grep -qF "$want" "$run/host.txt" || { cat "$run/host.txt" >&2; fail "the example did not print $want"; }
done
grep -q 'received operate_place (0x0305) words 1 5 0 0 1' "$run/sim.log" || fail "the example's request did not arrive"
echo "example: $(tail -n 1 "$run/host.txt")"
