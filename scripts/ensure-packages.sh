#!/bin/sh
# Usage: scripts/ensure-packages.sh PACKAGE...
# Installs the Debian packages that are missing when run as root; otherwise
# names them and fails, so the caller can skip what needs them.
missing=""
for p in "$@"; do
  # A package removed with its configuration kept is still listed: only
  # "install ok installed" counts.
  dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing Debian packages (run as root to install them):$missing" >&2
  exit 1
fi
case "$missing" in
  *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
esac
export DEBIAN_FRONTEND=noninteractive
# Another stage or a package manager may hold the lock: wait for it.
apt="apt-get -o DPkg::Lock::Timeout=600"
# shellcheck disable=SC2086
$apt install -y --no-install-recommends $missing >/dev/null 2>&1 ||
  { $apt update >/dev/null 2>&1 && $apt install -y --no-install-recommends $missing >/dev/null; }
