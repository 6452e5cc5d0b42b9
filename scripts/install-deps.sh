#!/bin/sh
# Installs every Debian package needed to build, test, benchmark and demo the
# project. Idempotent: when everything is present it installs nothing and
# prints nothing. Must run as root (or through sudo) on Debian 12.
set -eu

PACKAGES="
build-essential
cmake
pkg-config
git
libgtest-dev
libgmock-dev
libbenchmark-dev
zlib1g-dev
libxcb1-dev
libxcb-shm0-dev
libxcb-damage0-dev
libvncserver-dev
libpng-dev
qt6-base-dev
xvfb
x11-apps
xterm
iproute2
util-linux
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
