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
# LATENCY_VIEWERS (default 1, at most 16) is how many viewers watch the
# server at once.  With N > 1 vlserver (the vlserver and portal targets; pc
# and fit are refused) gets "--viewers N", and beside the probe N - 1 more
# viewers connect, on the probe's side of the link and with its offer of
# encodings: N - 2 that watch (latency_watcher --mode watch: the next
# incremental request as soon as an update is decoded) and one that stalls
# (--mode stall: the handshake, its encodings and one request for the whole
# screen, then it never reads again).  The stalled one connects last, just
# before the scene, and holds its connection to the end; whether the server
# dropped it during the scene (and when) is read from the server's socket
# table (ss).
# Every result line gets " cpu=Cs": the server's CPU time (utime + stime
# from /proc/PID/stat) from the scene's start to its end, without the tail.
# With N > 1 " viewers=N", the watchers' updates per second of scene
# (" busy=U,U/s", "closed" for one the server ended) and " stalled=kept" or
# " stalled=dropped@Ss" (S seconds into the scene) follow.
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
# build/rel/latency/, the probe's delay of each marker (TARGET-SCENE.delays)
# among them.
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BIN=$ROOT/build/rel

if [ -z "${VLM_LATENCY_IN_NETNS:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh needs root (it makes a network namespace)" >&2
        exit 1
    fi
    case ${LATENCY_VIEWERS:-1} in
    [1-9] | 1[0-6]) ;;
    *)
        echo "LATENCY_VIEWERS must be 1 to 16, not ${LATENCY_VIEWERS:-}" >&2
        exit 1
        ;;
    esac
    case " ${LATENCY_TARGETS:-vlserver pc fit} " in
    *" pc "* | *" fit "*)
        if [ "${LATENCY_VIEWERS:-1}" -gt 1 ]; then
            echo "LATENCY_VIEWERS > 1 is for the vlserver and portal targets" >&2
            exit 1
        fi
        ;;
    esac
    ./scripts/install-deps.sh
    targets="vlserver vlmirror vlreceiver latency_scene latency_probe latency_watcher"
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
VIEWERS=${LATENCY_VIEWERS:-1}
VIEWER_ARGS=""
[ "$VIEWERS" -eq 1 ] || VIEWER_ARGS="--viewers $VIEWERS"
CLOCK_TICKS=$(getconf CLK_TCK)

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
if [ "$VIEWERS" -gt 1 ]; then
    echo "viewers: $VIEWERS (the probe, $((VIEWERS - 2)) watching, 1 stalled)"
fi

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

# cpu_ticks PID: the process's utime + stime in clock ticks (fields 14 and
# 15 of /proc/PID/stat, counted after the command name's parenthesis); "-"
# when the process is gone.
cpu_ticks() {
    sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null |
        awk '{ t = $12 + $13 } END { if (NR) print t; else print "-" }'
}

now_ms() { date +%s%3N; }

# server_holds PORT: whether the server's side of the connection from the
# viewer's port PORT is still established (a dropped viewer's is closed,
# whether or not its last bytes ever reached it).
server_holds() {
    [ -n "$(ss -Htn state established "( sport = :5901 and dport = :$1 )")" ]
}

# start_viewers LOG: the viewers beside the probe, once the probe is ready:
# VIEWERS - 2 watching, then the stalled one; sets watcher_pids and
# stalled_port.
start_viewers() {
    watcher_pids=""
    stalled_port=""
    [ "$VIEWERS" -gt 1 ] || return 0
    k=1
    while [ $k -le $((VIEWERS - 2)) ]; do
        # shellcheck disable=SC2086
        $PEER "$BIN/bench/latency/latency_watcher" --mode watch --host "$SERVER_HOST" \
            --encodings "$ENCODINGS" ${QUALITY:+--quality "$QUALITY"} >"$1.watcher$k" 2>&1 &
        watcher_pids="$watcher_pids $!"
        PIDS="$PIDS $!"
        k=$((k + 1))
    done
    k=1
    while [ $k -le $((VIEWERS - 2)) ]; do
        wait_for "$1.watcher$k" '^ready' 20 || return 1
        k=$((k + 1))
    done
    # shellcheck disable=SC2086
    $PEER "$BIN/bench/latency/latency_watcher" --mode stall --host "$SERVER_HOST" \
        --encodings "$ENCODINGS" ${QUALITY:+--quality "$QUALITY"} >"$1.stalled" 2>&1 &
    PIDS="$PIDS $!"
    wait_for "$1.stalled" '^ready [0-9]' 20 || return 1
    stalled_port=$(sed -n 's/^ready \([0-9]*\)$/\1/p' "$1.stalled")
}

run_one() {
    target=$1
    scene=$2
    log=$OUT/$target-$scene
    # Logs of an earlier run with other viewers would pass for this run's.
    rm -f "$log.delays" "$log.stalled" "$log".watcher*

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
            $VIEWER_ARGS ${LATENCY_SERVER_ARGS:-} >"$log.server" 2>&1 &
        server_pid=$!
        ;;
    portal)
        (
            # shellcheck source=/dev/null
            . "$session_env"
            # shellcheck disable=SC2086
            exec "$BIN/app/vlserver/vlserver" --source portal -m 0 -s 1080x1920 $VIEWER_ARGS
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
        --marks "$log.scene" --seconds "$SCENE_SECONDS" --label "$target" --delays "$log.delays" \
        --encodings "$ENCODINGS" ${QUALITY:+--quality "$QUALITY"} >"$log.probe" 2>&1 &
    probe_pid=$!
    PIDS="$PIDS $probe_pid"
    wait_for "$log.probe" '^ready' 20 || return 1
    start_viewers "$log" || return 1
    # Let the first picture settle before counting.
    sleep 1

    # shellcheck disable=SC2086
    kill -USR1 "$probe_pid" "$scene_pid" $watcher_pids
    start_ms=$(now_ms)
    ticks_at_start=$(cpu_ticks "$server_pid")
    # The scene's end; until then, whether the server still holds the
    # stalled viewer.
    stalled_text=kept
    i=0
    while ! grep -q '^done' "$log.scene" 2>/dev/null; do
        if [ -n "$stalled_port" ] && [ "$stalled_text" = kept ] && ! server_holds "$stalled_port"; then
            stalled_text=$(awk -v ms=$(($(now_ms) - start_ms)) 'BEGIN { printf "dropped@%.1fs", ms / 1000 }')
        fi
        i=$((i + 1))
        if [ $i -gt $(((SCENE_SECONDS + 30) * 10)) ]; then
            echo "timed out waiting for \"^done\" in $log.scene" >&2
            return 1
        fi
        sleep 0.1
    done
    ticks_at_end=$(cpu_ticks "$server_pid")
    cpu_text=$(awk -v a="$ticks_at_start" -v b="$ticks_at_end" -v hz="$CLOCK_TICKS" \
        'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.2f", (b - a) / hz }')
    [ "$scene" = still ] || sleep "$TAIL_SECONDS"
    # shellcheck disable=SC2086
    kill -TERM "$probe_pid" $watcher_pids
    for pid in $probe_pid $watcher_pids; do
        wait "$pid" || true
        PIDS=$(echo "$PIDS" | sed "s/ $pid\b//")
    done
    extra=" cpu=${cpu_text}s"
    if [ "$VIEWERS" -gt 1 ]; then
        # Each watcher's updates per second of scene, as the probe counts its own.
        busy=""
        k=1
        while [ $k -le $((VIEWERS - 2)) ]; do
            busy=$busy${busy:+,}$(awk -v seconds="$SCENE_SECONDS" '
                /^watched / { printf "%.1f", $2 / seconds; found = 1 }
                /^closed / { printf "closed"; found = 1 }
                END { if (!found) printf "-" }' "$log.watcher$k")
            k=$((k + 1))
        done
        extra="$extra viewers=$VIEWERS${busy:+ busy=$busy/s} stalled=$stalled_text"
    fi
    grep -v '^ready' "$log.probe" | awk -v extra="$extra" '/ p50 / { $0 = $0 extra } { print }' || true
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
