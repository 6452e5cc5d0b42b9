#!/bin/sh
# Tests the Debian package as a user meets it:
#   - lintian reports no errors on it (its warnings are printed);
#   - desktop-file-validate passes on its desktop entry;
#   - it installs with `apt-get install ./vlmirror_*.deb` into a clean
#     Debian 12 root made with debootstrap (minbase), apt fetching the
#     dependencies that dpkg-shlibdeps named;
#   - in that root, from the installed files: vlmirror --version, vlserver -h,
#     vlreceiver --version, the manual pages, the desktop entry and the icons
#     are there, and a headless mirror (vlmirror --receiver 127.0.0.1
#     --synthetic 640x480, no X server in the root) reaches vlreceiver, whose
#     viewer writes a snapshot and ends by the Home key; the terminal shows
#     the status texts and the start line, the log file the rest;
#   - the recommended novnc came along, and vlserver --web prints the
#     address and serves the installed page and noVNC's files on 5801.
#
# Usage: scripts/package-test.sh [PATH/TO/vlmirror_*.deb]
# Without a path it builds the package first (scripts/package.sh).  Run as
# root on Debian 12; it takes about 7 minutes the first time and about 4
# after that, most of it debootstrap (the first time only: the clean root is
# kept as a tarball in build/pkgtest and unpacked afresh for every run) and
# apt downloading the dependencies (about 100 MB) into the root.  The mirror run happens in a private
# network namespace (unshare -n): nothing leaves the machine.
#
# Environment: PACKAGE_TEST_MIRROR (default http://deb.debian.org/debian).
set -eu
cd "$(dirname "$0")/.."
ROOT_DIR=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "package-test.sh needs root (debootstrap, chroot, unshare)" >&2
    exit 1
fi
./scripts/install-deps.sh --package-test

if [ $# -ge 1 ]; then
    DEB=$1
else
    ./scripts/package.sh
    DEB=$(ls build/pkg/package/vlmirror_*.deb)
fi
DEB=$(cd "$(dirname "$DEB")" && pwd)/$(basename "$DEB")
VERSION=$(dpkg-deb --field "$DEB" Version)
WORK=$ROOT_DIR/build/pkgtest
ROOTFS=$WORK/root
CACHE=$WORK/debian12-minbase.tar
MIRROR=${PACKAGE_TEST_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$WORK"

failures=0
pass() { echo "   ok: $*"; }
fail() {
    echo "   FAILED: $*"
    failures=$((failures + 1))
}

echo "== lintian $(basename "$DEB")"
lintian --tag-display-limit 0 "$DEB" >"$WORK/lintian.txt" 2>&1 || true
sed 's/^/   /' "$WORK/lintian.txt"
if grep -q '^E: ' "$WORK/lintian.txt"; then
    fail "lintian reports errors"
else
    pass "lintian: no errors ($(grep -c '^W: ' "$WORK/lintian.txt" || true) warnings)"
fi

echo "== desktop-file-validate"
rm -rf "$WORK/unpacked"
dpkg-deb -x "$DEB" "$WORK/unpacked"
if desktop-file-validate "$WORK/unpacked/usr/share/applications/vlmirror.desktop"; then
    pass "the desktop entry is valid"
else
    fail "desktop-file-validate"
fi

echo "== a clean Debian 12 root"
if [ ! -s "$CACHE" ]; then
    echo "   debootstrap --variant=minbase bookworm (about 3 minutes, once)"
    rm -rf "$WORK/bootstrap"
    debootstrap --variant=minbase bookworm "$WORK/bootstrap" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 || {
        tail -n 20 "$WORK/debootstrap.log" >&2
        exit 1
    }
    tar -C "$WORK/bootstrap" -cf "$CACHE.part" .
    mv "$CACHE.part" "$CACHE"
    rm -rf "$WORK/bootstrap"
fi
rm -rf "$ROOTFS"
mkdir -p "$ROOTFS"
tar -C "$ROOTFS" -xf "$CACHE"
cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf"
cp "$DEB" "$ROOTFS/tmp/"

# Everything in the root runs in a mount namespace of its own: /proc and
# /dev are mounted there and vanish with it.  in_root_offline also gives it
# a network namespace with nothing but its own loopback.
ROOT_SHELL='mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" &&
    exec chroot "$0" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 /bin/sh -c "$1"'
in_root() {
    unshare -m -- sh -c "$ROOT_SHELL" "$ROOTFS" "$1"
}
in_root_offline() {
    unshare -m -n -- sh -c "ip link set lo up && $ROOT_SHELL" "$ROOTFS" "$1"
}

echo "== apt-get install ./$(basename "$DEB") in the root"
if in_root "apt-get update -q >/tmp/apt.log 2>&1 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y /tmp/$(basename "$DEB") >>/tmp/apt.log 2>&1"; then
    pass "installed with $(grep -c '^Setting up' "$ROOTFS/tmp/apt.log") packages set up"
else
    tail -n 20 "$ROOTFS/tmp/apt.log"
    fail "apt-get install"
    exit 1
fi

echo "== the installed files"
for f in /usr/bin/vlmirror /usr/bin/vlserver /usr/bin/vlreceiver \
    /usr/share/applications/vlmirror.desktop \
    /usr/share/icons/hicolor/scalable/apps/vlmirror.svg \
    /usr/share/icons/hicolor/48x48/apps/vlmirror.png \
    /usr/share/icons/hicolor/256x256/apps/vlmirror.png \
    /usr/share/man/man1/vlmirror.1.gz /usr/share/man/man1/vlserver.1.gz \
    /usr/share/man/man1/vlreceiver.1.gz \
    /usr/share/doc/vlmirror/README.md /usr/share/doc/vlmirror/docs/dialog.png \
    /usr/share/doc/vlmirror/copyright \
    /usr/share/doc/vlmirror/changelog.gz /usr/share/vlmirror/web/index.html \
    /usr/share/novnc/core/rfb.js; do
    if [ -s "$ROOTFS$f" ]; then pass "$f"; else fail "$f missing"; fi
done

echo "== the programs"
for program in vlmirror vlserver vlreceiver; do
    out=$(in_root "$program --version" 2>&1) || true
    if [ "$out" = "$program $VERSION" ]; then
        pass "$program --version: $out"
    else
        fail "$program --version printed: $out"
    fi
done
out=$(in_root "vlserver -h" 2>&1) || true
if echo "$out" | grep -q -- '--synthetic' && echo "$out" | grep -q -- '-s resolution'; then
    pass "vlserver -h prints its options ($(echo "$out" | wc -l) lines)"
else
    fail "vlserver -h printed: $out"
fi

echo "== a headless mirror to vlreceiver in the root (private network namespace)"
cat >"$ROOTFS/tmp/mirror.sh" <<'SCRIPT'
cd /tmp
vlreceiver --snapshot /tmp/snapshot.png --snapshot-interval 1 >/tmp/receiver.out 2>&1 &
receiver=$!
sleep 1
vlmirror --receiver 127.0.0.1 --synthetic 640x480 >/tmp/mirror.out 2>&1 &
mirror=$!
i=0
while [ ! -s /tmp/snapshot.png ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
sleep 2
kill -TERM $mirror
wait $mirror
echo "vlmirror exit status $?" >>/tmp/mirror.status
sleep 3
kill -TERM $receiver
wait $receiver
SCRIPT
in_root_offline "sh /tmp/mirror.sh" || true
sed 's/^/   vlmirror: /' "$ROOTFS/tmp/mirror.out"
grep -E '^(viewer|home)' "$ROOTFS/tmp/receiver.out" | sed 's/^/   vlreceiver: /'
if grep -q '^vlmirror exit status 0$' "$ROOTFS/tmp/mirror.status" 2>/dev/null; then
    pass "vlmirror ended with status 0 after SIGTERM"
else
    fail "vlmirror did not end cleanly"
fi
if head -c 8 "$ROOTFS/tmp/snapshot.png" 2>/dev/null | od -An -c | grep -q 'P   N   G'; then
    pass "the receiver's viewer wrote a snapshot ($(wc -c <"$ROOTFS/tmp/snapshot.png") bytes)"
else
    fail "no snapshot from the receiver's viewer"
fi
if grep -q 'viewer ended reason="home key"' "$ROOTFS/tmp/receiver.out"; then
    pass "the receiver's viewer ended by the Home key"
else
    fail "the receiver's viewer did not end by the Home key"
fi
expected="Communicating to server
Mirroring to receiver 127.0.0.1, serving 127.0.0.1:5901 at 600x400
Server Stopped !!"
if [ "$(cat "$ROOTFS/tmp/mirror.out")" = "$expected" ]; then
    pass "the terminal shows the status texts and the start line only"
else
    fail "the terminal shows more than the status texts and the start line"
fi
LOG=$ROOTFS/root/.local/state/vlmirror/vlmirror.log
# The diagnostic lines and the status texts, without the service loop's
# line for each pass (only --verbose keeps that).
if grep -q '^Handling client 127.0.0.1(' "$LOG" 2>/dev/null && grep -q '^Server Stopped !!$' "$LOG" &&
    ! grep -q '^Starting server:$' "$LOG"; then
    pass "the log file holds the rest ($(wc -l <"$LOG") lines in /root/.local/state/vlmirror/vlmirror.log)"
else
    fail "the log file is missing or incomplete, or holds the line of each pass"
fi

echo "== the installed web port: vlserver --web serves the page and noVNC (private network namespace)"
cat >"$ROOTFS/tmp/web.sh" <<'SCRIPT'
cd /tmp
vlserver --synthetic=64x48 --web >/tmp/web-server.out 2>&1 &
server=$!
i=0
while ! grep -q '^Browsers watch at ' /tmp/web-server.out && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
for path in / /novnc/core/rfb.js; do
    bash -c "exec 3<>/dev/tcp/127.0.0.1/5801 && printf 'GET $path HTTP/1.0\r\n\r\n' >&3 && cat <&3" \
        >"/tmp/web-get$(echo "$path" | tr / _)" 2>&1
done
kill -TERM $server
wait $server
SCRIPT
in_root_offline "sh /tmp/web.sh" || true
if grep -q '^Browsers watch at http://127.0.0.1:5801/#k=[0-9a-f]\{32\}$' "$ROOTFS/tmp/web-server.out" &&
    grep -q '^web: listening on port 5801 (page /usr/share/vlmirror/web, viewer /usr/share/novnc)$' \
        "$ROOTFS/tmp/web-server.out"; then
    pass "vlserver --web prints the address and finds the installed page and viewer"
else
    sed 's/^/   vlserver: /' "$ROOTFS/tmp/web-server.out"
    fail "vlserver --web did not open the web port on the installed files"
fi
if head -n 1 "$ROOTFS/tmp/web-get_" | grep -q ' 200 ' && grep -q 'import RFB from "/novnc/core/rfb.js"' "$ROOTFS/tmp/web-get_" &&
    head -n 1 "$ROOTFS/tmp/web-get_novnc_core_rfb.js" | grep -q ' 200 '; then
    pass "the page and noVNC's files are served on port 5801"
else
    fail "the page or noVNC's files were not served: $(head -n 1 "$ROOTFS/tmp/web-get_")"
fi

echo
if [ "$failures" -ne 0 ]; then
    echo "package test: $failures checks FAILED (root left in $ROOTFS)"
    exit 1
fi
echo "package test: every check passed for $(basename "$DEB")"
