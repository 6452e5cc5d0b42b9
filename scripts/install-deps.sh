#!/bin/sh
# Installs every Debian package needed to build, test, benchmark, package and
# demo the project; with --package-test also what scripts/package-test.sh
# uses (debootstrap, lintian, desktop-file-validate).  Idempotent: when
# everything is present it installs nothing and prints nothing.  Otherwise
# it says what it installs and about how much apt downloads, and shows apt's
# own progress.  Must run as root (or through sudo) on Debian 12.
set -eu

PACKAGES="
build-essential
clang
libclang-rt-14-dev
cmake
pkg-config
git
libgtest-dev
libgmock-dev
libbenchmark-dev
zlib1g-dev
libturbojpeg0-dev
libxcb1-dev
libxcb-shm0-dev
libxcb-damage0-dev
libvncserver-dev
libpng-dev
qt6-base-dev
xvfb
xserver-xorg-core
xserver-xorg-video-dummy
libxcb-randr0-dev
libxcb-xfixes0-dev
xdotool
x11-xserver-utils
x11-apps
xterm
iproute2
util-linux
dpkg-dev
file
dbus-daemon
pipewire
pipewire-bin
wireplumber
mutter
xdg-desktop-portal
libsystemd-dev
libpipewire-0.3-dev
libwayland-dev
libwayland-bin
wayland-protocols
"

# For the package test only.
PACKAGE_TEST_PACKAGES="
debootstrap
lintian
desktop-file-utils
"

case "${1:-}" in
--package-test) PACKAGES="$PACKAGES $PACKAGE_TEST_PACKAGES" ;;
"") ;;
*)
    echo "usage: $0 [--package-test]" >&2
    exit 2
    ;;
esac

missing=""
count=0
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
        count=$((count + 1))
    fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "== missing Debian packages ($count):$missing"
echo "== updating the package lists"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q

# apt's list of what it would fetch: one line per file, its size third.
# shellcheck disable=SC2086
sizes=$($SUDO apt-get install -y --no-install-recommends --print-uris -qq $missing 2>/dev/null |
    awk '$1 ~ /^'"'"'/ { n++; bytes += $3 } END { printf "%d %d", n, (bytes + 999999) / 1000000 }')
files=${sizes% *}
megabytes=${sizes#* }
if [ "${files:-0}" -gt 0 ]; then
    # At about 1.5 MB/s, as measured on a fresh machine: 90 MB a minute.
    minutes=$(((megabytes + 89) / 90))
    echo "== installing them with their dependencies: apt downloads $files files," \
        "about $megabytes MB (roughly $minutes min at 1.5 MB/s), then unpacks them"
else
    echo "== installing them (apt has everything it needs already downloaded)"
fi
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
echo "== the missing packages are installed"
