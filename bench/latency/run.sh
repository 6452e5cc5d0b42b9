#!/bin/sh
# End-to-end latency of the mirror: for each target and scene, a fresh Xvfb
# (1920x1080x24) or Wayland session, the scene program on it, the server
# under test, and the probe viewer on 127.0.0.1:5901.  One result line per
# run.
#
# Targets (LATENCY_TARGETS, default "vlserver pc fit"):
#   vlserver  vlserver -m 0 -s 1080x1920 --display :N   (1:1; -s is height x width)
#   pc        vlmirror --receiver 127.0.0.1 --resolution pc   (1:1 through the panel)
#   fit       vlmirror --receiver 127.0.0.1 --resolution 4:3 --fit   (1023x768)
#   portal    vlserver --source portal -m 0 -s 1080x1920 on a Wayland desktop:
#             a fresh private session (vltest_wayland_session --size
#             1920x1080: D-Bus, PipeWire, a headless compositor, the desktop
#             portal) per scene, with latency_scene_wayland as the scene.
#             Not in the default targets: it needs the Wayland test stack.
# The panel needs a receiver to talk to: vlreceiver runs on 127.0.0.1 with a
# viewer that only sleeps, so the probe is the one viewer of the mirror.
# Scenes (LATENCY_SCENES, default "quiet typing video still"; on request
# "fullvideo", the whole 1920x1080 screen at 30 frames/s, X only, and
# "pointer", the pointer moved 100 times a second, for the 1:1 targets); each runs
# LATENCY_SECONDS (default 20) seconds; after it the probe waits
# LATENCY_TAIL (default 5) seconds more for late markers (not after "still").
# For the video scenes the probe compares its picture with the screen's 3 s
# after the last frame, which needs a tail of at least 4 s.
#
# LATENCY_POINTER_MOVES (default device) is how the pointer scene moves the
# pointer: "device" through the XTEST input device, as a mouse does, or
# "warp" with XWarpPointer, which causes no input event.
# LATENCY_SERVER_ARGS (default none) adds options to the vlserver target's
# command line, for example "--no-pointer".
#
# The link (LATENCY_LINK, default unlimited): a rate such as "50mbit" makes
# the namespace's loopback a link of that rate (MTU 1500 and a token bucket:
# tc tbf, burst 256kb, latency 100ms), which every connection of the run
# goes through.
# A delay (LATENCY_DELAY, milliseconds each way, default none) puts the probe
# (and the receiver) on a host of its own instead: a second private network
# namespace, 10.99.0.2, joined to the first, 10.99.0.1, through two tap
# devices, a vde_switch hub and a wirefilter that delays every packet by
# that many milliseconds in each direction.  With LATENCY_LINK as well, both
# tap devices get the token bucket (the rate holds each way).  The mirror
# then serves the receiver at 10.99.0.2.
# The viewer (LATENCY_ENCODINGS, default "zlib raw", the receiver's offer):
# the encodings the probe offers, in its order of preference;
# LATENCY_QUALITY (default none) adds a JPEG quality level 0-9, as viewers
# that offer "tight" do.
#
# Run as root: everything runs inside a private network namespace (unshare
# -n), so port 5901 and the receiver's ports are free and no byte leaves the
# machine.  Missing packages are installed (scripts/install-deps.sh) and the
# programs built in build/rel (Release).  Logs of each run are kept in
# build/rel/latency/.
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BIN=$ROOT/build/rel

if [ -z "${VLM_LATENCY_IN_NETNS:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh needs root (it makes a network namespace)" >&2
        exit 1
    fi
    ./scripts/install-deps.sh
    targets="vlserver vlmirror vlreceiver latency_scene latency_probe"
    tests=""
    case " ${LATENCY_TARGETS:-} " in
    *" portal "*)
        targets="$targets latency_scene_wayland vltest_wayland_session"
        # The Wayland session program is built with the tests.
        tests="-DVLM_BUILD_TESTS=ON"
        ;;
    esac
    # shellcheck disable=SC2086
    cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release $tests >/dev/null
    # shellcheck disable=SC2086
    cmake --build build/rel -j2 --target $targets >/dev/null
    VLM_LATENCY_IN_NETNS=1 exec unshare -n -- "$0" "$@"
fi

ip link set lo up
LINK=${LATENCY_LINK:-}
DELAY=${LATENCY_DELAY:-}
OUT=$BIN/latency
mkdir -p "$OUT"

. "$ROOT/scripts/lib/children.sh"

# The probe's side: the commands that run there, and the address the
# mirror's viewer comes from and its receiver listens on.
PEER=""
SERVER_HOST=127.0.0.1
RECEIVER_HOST=127.0.0.1
if [ -n "$DELAY" ]; then
    vde=$OUT/vde
    rm -rf "$vde"
    mkdir -p "$vde"
    # The probe's namespace is held open by a process that only sleeps.
    # It stays out of PIDS, which each run stops: the namespace, and the tap
    # device in it, live as long as that process.
    unshare -n -- sleep 100000 &
    peer_pid=$!
    sleep 0.2
    vde_switch --hub --tap vltapa --sock "$vde/switch" --daemon \
        --pidfile "$vde/switch.pid" </dev/null >"$vde/switch.log" 2>&1
    # wirefilter reads commands on its standard input: a pipe that stays
    # open keeps it running.  Its own session, so that it and the sleep
    # feeding it are stopped together.
    setsid sh -c "sleep 100000 | exec wirefilter -v '$vde/switch:tap://vltapb' -d $DELAY" \
        </dev/null >"$vde/wirefilter.log" 2>&1 &
    filter_pid=$!
    i=0
    while ! ip link show vltapb >/dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -gt 50 ]; then
            echo "wirefilter made no tap device: $vde/wirefilter.log" >&2
            exit 1
        fi
        sleep 0.1
    done
    ip link set vltapb netns "$peer_pid"
    ip addr add 10.99.0.1/24 dev vltapa
    ip link set vltapa up
    PEER="nsenter -t $peer_pid -n --"
    $PEER ip link set lo up
    $PEER ip addr add 10.99.0.2/24 dev vltapb
    $PEER ip link set vltapb up
    if [ -n "$LINK" ]; then
        tc qdisc add dev vltapa root tbf rate "$LINK" burst 256kb latency 100ms
        $PEER tc qdisc add dev vltapb root tbf rate "$LINK" burst 256kb latency 100ms
    fi
    SERVER_HOST=10.99.0.1
    RECEIVER_HOST=10.99.0.2
    stop_link() {
        kill -- "-$filter_pid" 2>/dev/null || true
        if [ -f "$vde/switch.pid" ]; then
            kill "$(cat "$vde/switch.pid")" 2>/dev/null || true
        fi
        kill "$peer_pid" 2>/dev/null || true
        cleanup
    }
    trap stop_link EXIT
    trap 'stop_link; exit 130' INT TERM
    # The round trip the viewer sees, before any run.
    $PEER ping -c 3 -i 0.2 -q "$SERVER_HOST" | tail -n 1 >"$vde/ping" || true
elif [ -n "$LINK" ]; then
    ip link set lo mtu 1500 up
    tc qdisc add dev lo root tbf rate "$LINK" burst 256kb latency 100ms
fi
ENCODINGS=${LATENCY_ENCODINGS:-zlib raw}
QUALITY=${LATENCY_QUALITY:-}

SCENE_SECONDS=${LATENCY_SECONDS:-20}
TAIL_SECONDS=${LATENCY_TAIL:-5}
TARGETS=${LATENCY_TARGETS:-vlserver pc fit}
SCENES=${LATENCY_SCENES:-quiet typing video still}

# wait_for FILE PATTERN SECONDS: waits until a line of FILE matches.
wait_for() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt $(($3 * 10)) ]; then
            echo "timed out waiting for \"$2\" in $1" >&2
            return 1
        fi
        sleep 0.1
    done
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "machine: $cpu, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$SCENE_SECONDS s per scene"
if [ -n "$DELAY" ]; then
    link_text="${LINK:-unlimited rate}, $DELAY ms each way (round trip $(cat "$vde/ping"))"
else
    link_text=${LINK:-unlimited loopback}
fi
echo "link: $link_text; viewer offers \"$ENCODINGS\"${QUALITY:+, JPEG quality $QUALITY}"

# start_x11 LOG: a fresh Xvfb and latency_scene on it; sets display and
# scene_pid.
start_x11() {
    n=90
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    display=:$n

    Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$1.xvfb" 2>&1 &
    PIDS="$PIDS $!"
    wait_for_socket=0
    while [ ! -S "/tmp/.X11-unix/X$n" ]; do
        wait_for_socket=$((wait_for_socket + 1))
        if [ $wait_for_socket -gt 100 ]; then
            echo "Xvfb did not start: $1.xvfb" >&2
            return 1
        fi
        sleep 0.1
    done

    "$BIN/bench/latency/latency_scene" --display "$display" --scene "$scene" \
        --seconds "$SCENE_SECONDS" --pointer-moves "${LATENCY_POINTER_MOVES:-device}" \
        >"$1.scene" 2>&1 &
    scene_pid=$!
    PIDS="$PIDS $scene_pid"
}

# start_wayland LOG: a fresh private Wayland session with a 1920x1080
# monitor and latency_scene_wayland on it; sets session_env (the file of the
# session's variables, sourced only by the programs that run in it) and
# scene_pid.
start_wayland() {
    session_env=$1.session-env
    rm -f "$session_env"
    "$BIN/tests/wayland/vltest_wayland_session" --size 1920x1080 "$session_env" \
        >"$1.session" 2>&1 &
    PIDS="$PIDS $!"
    wait_for "$1.session" '^ready' 60 || return 1

    (
        # shellcheck source=/dev/null
        . "$session_env"
        exec "$BIN/bench/latency/latency_scene_wayland" --scene "$scene" \
            --seconds "$SCENE_SECONDS"
    ) >"$1.scene" 2>&1 &
    scene_pid=$!
    PIDS="$PIDS $scene_pid"
}

# presented_line TARGET SCENE SCENE_LOG: from the "presented" lines of the
# Wayland scene, how long after a marker's commit the compositor put its
# frame on the monitor (median and 90th percentile), and for how many of the
# markers drawn it did (the others were covered by the next commit first).
presented_line() {
    awk -v label="$1" -v scene="$2" '
        /^mark / { markNs[$2] = $3; marks++ }
        /^presented / && ($2 in markNs) { print ($3 - markNs[$2]) / 1e6 }
        END { print "total", marks }' "$3" |
        sort -n | awk -v label="$1" -v scene="$2" '
            $1 == "total" { marks = $2; next }
            { d[n++] = $1 }
            END {
                if (n == 0) { p50 = "-"; p90 = "-" }
                else { p50 = sprintf("%.1f", d[int((n - 1) * 0.5)]); p90 = sprintf("%.1f", d[int((n - 1) * 0.9)]) }
                printf "%-8s %-6s presented p50 %s ms p90 %s ms after the commit, %d/%d markers\n",
                    label, scene, p50, p90, n, marks
            }'
}

run_one() {
    target=$1
    scene=$2
    log=$OUT/$target-$scene

    if [ "$target" = portal ]; then
        start_wayland "$log" || return 1
    else
        start_x11 "$log" || return 1
    fi
    wait_for "$log.scene" '^ready' 10 || return 1

    case $target in
    vlserver)
        # shellcheck disable=SC2086
        "$BIN/app/vlserver/vlserver" -m 0 -s 1080x1920 --display "$display" \
            ${LATENCY_SERVER_ARGS:-} >"$log.server" 2>&1 &
        server_pid=$!
        ;;
    portal)
        (
            # shellcheck source=/dev/null
            . "$session_env"
            exec "$BIN/app/vlserver/vlserver" --source portal -m 0 -s 1080x1920
        ) >"$log.server" 2>&1 &
        server_pid=$!
        ;;
    pc | fit)
        # shellcheck disable=SC2086
        $PEER "$BIN/tools/receiver/vlreceiver" --address "$RECEIVER_HOST" -- sleep 3600 \
            >"$log.receiver" 2>&1 &
        PIDS="$PIDS $!"
        sleep 0.3
        if [ "$target" = pc ]; then
            args="--resolution pc"
        else
            args="--resolution 4:3 --fit"
        fi
        # The mirror's log file is the run's own, so that its lines (the
        # reductions among them) are read with the server's output.
        rm -rf "$log.state"
        # shellcheck disable=SC2086
        XDG_STATE_HOME="$log.state" "$BIN/app/vlmirror/vlmirror" --receiver "$RECEIVER_HOST" \
            $args --display "$display" >"$log.server" 2>&1 &
        server_pid=$!
        ;;
    *)
        echo "unknown target $target" >&2
        return 1
        ;;
    esac
    PIDS="$PIDS $server_pid"

    # shellcheck disable=SC2086
    $PEER "$BIN/bench/latency/latency_probe" --host "$SERVER_HOST" --scene "$scene" \
        --server-pid "$server_pid" \
        --marks "$log.scene" --seconds "$SCENE_SECONDS" --label "$target" \
        --encodings "$ENCODINGS" ${QUALITY:+--quality "$QUALITY"} >"$log.probe" 2>&1 &
    probe_pid=$!
    PIDS="$PIDS $probe_pid"
    wait_for "$log.probe" '^ready' 20 || return 1
    # Let the first picture settle before counting.
    sleep 1

    kill -USR1 "$probe_pid" "$scene_pid"
    wait_for "$log.scene" '^done' $((SCENE_SECONDS + 30)) || return 1
    [ "$scene" = still ] || sleep "$TAIL_SECONDS"
    kill -TERM "$probe_pid"
    wait "$probe_pid" || true
    PIDS=$(echo "$PIDS" | sed "s/ $probe_pid\b//")
    grep -v '^ready' "$log.probe" || true
    # The reductions the link forced on the areas in motion, as the server
    # said them (the mirror in its log file).
    reductions=$(cat "$log.server" "$log.state/vlmirror/vlmirror.log" 2>/dev/null |
        grep -o 'go reduced to [0-9x]* blocks, [0-9]* bits' |
        sed 's/go reduced to //' | sort | uniq -c | sort -rn | head -3 |
        awk '{printf "%s%s blocks, %s bits x%d", sep, $2, $4, $1; sep="; "}')
    [ -z "$reductions" ] || echo "         reduced: $reductions"
    if [ "$target" = portal ] && [ "$scene" != still ]; then
        presented_line "$target" "$scene" "$log.scene"
    fi
    cleanup
}

for target in $TARGETS; do
    for scene in $SCENES; do
        run_one "$target" "$scene" || { echo "$target $scene: failed, logs in $OUT" >&2; cleanup; }
    done
done
