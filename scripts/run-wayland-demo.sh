#!/bin/sh
# Mirrors a Wayland desktop to the receiver emulator on this machine and
# leaves the receiver's snapshot (a PNG of what the TV would show).
#
# Run as root on Debian 12.  It installs what is missing, builds a release
# (build/rel), and then, inside a private network namespace (so that the
# fixed ports 5901, 8082 and 8173 are free and nothing leaves the machine):
#   - brings up a private Wayland desktop: its own D-Bus, PipeWire with
#     WirePlumber, GNOME's compositor headless with one 1280x720 monitor, and
#     the desktop portal with the test back end, which grants screen sharing
#     without showing a picker (tests/wayland/portal_backend.cpp; a real
#     desktop asks the user once);
#   - shows a test pattern full screen on it (a small Wayland client);
#   - starts vlreceiver on 127.0.0.1;
#   - runs vlmirror --receiver 127.0.0.1 for about ten seconds with the
#     screen source left to "auto", which takes the ScreenCast portal in a
#     Wayland session; then stops it with SIGTERM;
#   - stops what it started, by PID, and prints where the snapshot is.
#
# Environment: DEMO_SECONDS (default 10), DEMO_OUT (default
# build/rel/demo-wayland), DEMO_ARGS (extra vlmirror options, e.g. "--fit").
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
if [ -z "${VLM_DEMO_IN_NETNS:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run-wayland-demo.sh needs root (it installs packages and makes a network namespace)" >&2
        exit 1
    fi
    ./scripts/install-deps.sh
    # The session and the pattern client are test programs.
    cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=ON >/dev/null
    cmake --build build/rel -j"$(nproc)" --target vlmirror vlreceiver vltest_wayland_session \
        vltest_pattern_client vltest_portal_backend
    echo "== entering a private network namespace"
    VLM_DEMO_IN_NETNS=1 exec unshare -n -- "$0" "$@"
fi
ip link set lo up
SECONDS_TO_RUN=${DEMO_SECONDS:-10}
OUT=${DEMO_OUT:-$ROOT/build/rel/demo-wayland}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
SNAPSHOT=$OUT/receiver-snapshot.png
rm -f "$SNAPSHOT"
BIN=$ROOT/build/rel
. "$ROOT/scripts/lib/children.sh"

echo "== bringing up a private Wayland desktop (compositor, PipeWire, desktop portal)"
"$BIN/tests/wayland/vltest_wayland_session" --size 1280x720 "$OUT/session.env" \
    >"$OUT/session.log" 2>&1 &
PIDS="$PIDS $!"
i=0
while ! grep -q '^ready' "$OUT/session.log" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 300 ]; then
        echo "the Wayland session did not come up; see $OUT/session.log" >&2
        exit 1
    fi
    sleep 0.1
done
# The session's D-Bus, runtime folder, Wayland display and XDG_SESSION_TYPE
# (wayland); vlmirror's state folder (log file, kept permission) lies in it.
. "$OUT/session.env"

echo "== showing a test pattern full screen"
"$BIN/tests/wayland/vltest_pattern_client" >"$OUT/pattern.log" 2>&1 &
PIDS="$PIDS $!"
i=0
while ! grep -q '^ready' "$OUT/pattern.log" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then
        echo "the pattern client did not show; see $OUT/pattern.log" >&2
        exit 1
    fi
    sleep 0.1
done

echo "== starting the receiver emulator on 127.0.0.1"
"$BIN/tools/receiver/vlreceiver" --address 127.0.0.1 --snapshot "$SNAPSHOT" \
    --snapshot-interval 1 >"$OUT/vlreceiver.log" 2>&1 &
PIDS="$PIDS $!"
sleep 0.5

echo "== running vlmirror --receiver 127.0.0.1${DEMO_ARGS:+ $DEMO_ARGS} for $SECONDS_TO_RUN seconds"
# shellcheck disable=SC2086
"$BIN/app/vlmirror/vlmirror" --receiver 127.0.0.1 ${DEMO_ARGS:-} >"$OUT/vlmirror.out" 2>&1 &
MIRROR=$!
sleep "$SECONDS_TO_RUN"
kill -TERM "$MIRROR" 2>/dev/null || true
status=0
wait "$MIRROR" || status=$?
sleep 0.5
cp "$XDG_STATE_HOME/vlmirror/vlmirror.log" "$OUT/vlmirror.log" 2>/dev/null || true

echo "== what vlmirror printed (status texts and the start line):"
sed 's/^/   /' "$OUT/vlmirror.out"
echo "== its screen source:"
grep -E '^capture: (screen source|serving)' "$OUT/vlmirror.log" | sed 's/^/   /' || true
echo "== receiver events:"
grep -E '^(request|viewer|home|snapshot)' "$OUT/vlreceiver.log" | tail -n 8 | sed 's/^/   /' || true

cleanup
trap - EXIT INT TERM

if [ "$status" -ne 0 ] || [ ! -s "$SNAPSHOT" ]; then
    echo "The demo did not complete (vlmirror exit status $status); logs in $OUT" >&2
    exit 1
fi
echo
echo "The receiver's snapshot was written to: $SNAPSHOT"
echo "Logs: $OUT/vlmirror.out $OUT/vlmirror.log $OUT/vlreceiver.log $OUT/session.log"
