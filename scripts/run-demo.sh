#!/bin/sh
# Mirrors a desktop to the receiver emulator on this machine and leaves the
# receiver's snapshot (a PNG of what the TV would show).
#
#   run-demo.sh             an X11 desktop
#   run-demo.sh --wayland   a Wayland desktop, read through the ScreenCast
#                           portal and PipeWire
#
# Run as root on Debian 12.  It installs what is missing, builds a release
# (build/rel), and then, inside a private network namespace (so that the
# fixed ports 5901, 8082 and 8173 are free and nothing leaves the machine):
#   - X11: uses $DISPLAY, or where no display exists starts Xvfb with a few
#     windows (xterm, xclock, xlogo) as the desktop;
#   - Wayland: brings up a private Wayland desktop (its own D-Bus, PipeWire
#     with WirePlumber, GNOME's compositor headless with one 1280x720 monitor,
#     the desktop portal with the test back end, which grants screen sharing
#     without showing a picker: a real desktop asks the user once) and shows
#     a test pattern full screen on it;
#   - starts vlreceiver on 127.0.0.1;
#   - runs vlmirror --receiver 127.0.0.1 for about ten seconds (the screen
#     source left to "auto": the portal in the Wayland session, X11
#     otherwise), then stops it with SIGTERM (which sends the receiver the
#     Home request);
#   - stops what it started, by PID, and prints where the snapshot is.
#
# Environment: DEMO_SECONDS (default 10), DEMO_OUT (default build/rel/demo,
# or build/rel/demo-wayland), DEMO_ARGS (extra vlmirror options, e.g. "--fit
# --resolution 16:9").
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
WAYLAND=0
case "${1:-}" in
--wayland) WAYLAND=1 ;;
"") ;;
*)
    echo "usage: $0 [--wayland]" >&2
    exit 2
    ;;
esac

if [ -z "${VLM_DEMO_IN_NETNS:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run-demo.sh needs root (it installs packages and makes a network namespace)" >&2
        exit 1
    fi
    ./scripts/install-deps.sh
    if [ "$WAYLAND" = 1 ]; then
        # The Wayland session and the pattern client are test programs.
        cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=ON >/dev/null
        cmake --build build/rel -j"$(nproc)" --target vlmirror vlreceiver \
            vltest_wayland_session vltest_pattern_client vltest_portal_backend
    else
        cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build build/rel -j"$(nproc)" --target vlmirror vlreceiver
    fi
    echo "== entering a private network namespace"
    VLM_DEMO_IN_NETNS=1 exec unshare -n -- "$0" "$@"
fi

ip link set lo up

SECONDS_TO_RUN=${DEMO_SECONDS:-10}
if [ "$WAYLAND" = 1 ]; then
    OUT=${DEMO_OUT:-$ROOT/build/rel/demo-wayland}
else
    OUT=${DEMO_OUT:-$ROOT/build/rel/demo}
fi
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
SNAPSHOT=$OUT/receiver-snapshot.png
rm -f "$SNAPSHOT"
BIN=$ROOT/build/rel

. "$ROOT/scripts/lib/children.sh"

# wait_line FILE PATTERN TENTHS WHAT: waits until a line of FILE matches.
wait_line() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt "$3" ]; then
            echo "$4 did not come up; see $1" >&2
            exit 1
        fi
        sleep 0.1
    done
}

if [ "$WAYLAND" = 1 ]; then
    echo "== bringing up a private Wayland desktop (compositor, PipeWire, desktop portal)"
    "$BIN/tests/wayland/vltest_wayland_session" --size 1280x720 "$OUT/session.env" \
        >"$OUT/session.log" 2>&1 &
    PIDS="$PIDS $!"
    wait_line "$OUT/session.log" '^ready' 300 "the Wayland session"
    # The session's D-Bus, runtime folder, Wayland display and
    # XDG_SESSION_TYPE=wayland; vlmirror's state folder (log file, kept
    # permission) lies in it.
    . "$OUT/session.env"
    echo "== showing a test pattern full screen"
    "$BIN/tests/wayland/vltest_pattern_client" >"$OUT/pattern.log" 2>&1 &
    PIDS="$PIDS $!"
    wait_line "$OUT/pattern.log" '^ready' 100 "the pattern client"
else
    # A local display (":N" with its socket present) can be used from inside the
    # namespace; a display reached over TCP cannot.
    display_works() {
        case "${DISPLAY:-}" in
        :[0-9]*) ;;
        *) return 1 ;;
        esac
        n=${DISPLAY#:}
        n=${n%%.*}
        [ -S "/tmp/.X11-unix/X$n" ] || return 1
        if command -v xdpyinfo >/dev/null 2>&1; then
            xdpyinfo >/dev/null 2>&1
        fi
    }

    if display_works; then
        echo "== using the display $DISPLAY"
    else
        n=77
        while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
        DISPLAY=:$n
        export DISPLAY
        echo "== no display: starting Xvfb $DISPLAY (1280x720) with a desktop-like scene"
        Xvfb "$DISPLAY" -screen 0 1280x720x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
        PIDS="$PIDS $!"
        i=0
        while [ ! -S "/tmp/.X11-unix/X$n" ]; do
            i=$((i + 1))
            if [ $i -gt 100 ]; then
                echo "Xvfb did not start; see $OUT/xvfb.log" >&2
                exit 1
            fi
            sleep 0.1
        done
        # Everything but the logo lies in the 600 x 400 window that a run without
        # --fit sends; with --fit the whole screen is scaled.
        xclock -update 1 -geometry 200x200+20+20 >/dev/null 2>&1 &
        PIDS="$PIDS $!"
        xterm -geometry 52x12+240+20 -bg '#fdf6e3' -fg '#073642' -T "vlmirror demo" \
            -e sh -c 'while :; do clear; date; echo; uname -sr; echo; head -n 2 /etc/os-release; sleep 1; done' \
            >/dev/null 2>&1 &
        PIDS="$PIDS $!"
        xterm -geometry 30x8+20+250 -bg '#264653' -fg '#e9c46a' -T "counter" \
            -e sh -c 'i=0; while :; do i=$((i+1)); echo "frame $i"; sleep 0.3; done' \
            >/dev/null 2>&1 &
        PIDS="$PIDS $!"
        xlogo -geometry 160x160+300+225 -bg '#1d3557' -fg '#f1faee' >/dev/null 2>&1 &
        PIDS="$PIDS $!"
        xlogo -geometry 400x400+760+200 -bg '#457b9d' -fg '#f1faee' >/dev/null 2>&1 &
        PIDS="$PIDS $!"
        sleep 1
    fi
fi

echo "== starting vlreceiver on 127.0.0.1 (snapshot: $SNAPSHOT)"
"$BIN/tools/receiver/vlreceiver" --address 127.0.0.1 --snapshot "$SNAPSHOT" \
    --snapshot-interval 1 >"$OUT/vlreceiver.log" 2>&1 &
RECEIVER=$!
PIDS="$PIDS $RECEIVER"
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

if [ "$WAYLAND" = 1 ]; then
    cp "$XDG_STATE_HOME/vlmirror/vlmirror.log" "$OUT/vlmirror.log" 2>/dev/null || true
    echo "== its screen source:"
    grep -E '^capture: screen source' "$OUT/vlmirror.log" | sed 's/^/   /' || true
fi
echo "== what vlmirror printed (status texts and the start line):"
sed 's/^/   /' "$OUT/vlmirror.out"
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
echo "Logs: $OUT/vlmirror.out $OUT/vlreceiver.log"
if [ "$WAYLAND" = 1 ]; then
    # The session's folder is gone; its copy stays.
    echo "vlmirror's diagnostic lines: $OUT/vlmirror.log"
else
    echo "vlmirror's diagnostic lines: ${XDG_STATE_HOME:-$HOME/.local/state}/vlmirror/vlmirror.log"
fi
