#!/bin/sh
# A hostile viewer against vlserver: it completes the handshake, never reads,
# and streams SetPixelFormat messages that switch between colour-map mode and
# true colour as fast as the socket takes them.  Prints the server's resident
# memory idle, at its peak during the flood and after the viewer left, and
# how long a newcomer waited for the version text during the flood.
#
#   bench/flood/run.sh [BUILD_DIR] [SECONDS]     (default build/rel, 28 s)
#
# Runs in a private network namespace (the fixed port 5901 is free there and
# nothing leaves the machine); needs root for unshare.
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build/rel}
seconds=${2:-28}
if [ "${VLM_FLOOD_INSIDE:-}" != 1 ]; then
    exec env VLM_FLOOD_INSIDE=1 unshare -n "$0" "$build" "$seconds"
fi
ip link set lo up
"$build/app/vlserver/vlserver" --synthetic=320x240 -m 0 -s 240x320 >"${VLM_FLOOD_LOG:-/dev/null}" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
python3 - "$server" "$seconds" <<'PY'
import socket, struct, sys, time
pid, seconds = int(sys.argv[1]), float(sys.argv[2])

def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1

def connect():
    for _ in range(100):
        try:
            s = socket.create_connection(("127.0.0.1", 5901))
            return s
        except OSError:
            time.sleep(0.05)
    raise SystemExit("vlserver did not start")

def read(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise SystemExit("closed during the handshake")
        data += chunk
    return data

def flooder():
    s = connect()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    read(s, 12); s.sendall(b"RFB 003.008\n"); read(s, 2); s.sendall(b"\x01"); read(s, 4)
    s.sendall(b"\x01"); read(s, 37)
    s.setblocking(False)
    return s

colour_map = bytes([0, 0, 0, 0, 8, 8, 0, 0]) + bytes(12)
true_colour = bytes([0, 0, 0, 0, 32, 24, 0, 1]) + struct.pack(">HHH", 255, 255, 255) + bytes([16, 8, 0, 0, 0, 0])
burst = (colour_map + true_colour) * 2000

def flood(s, until):
    """Floods until the time given or until the server drops the viewer.
    Returns (bytes sent, peak RSS, seconds until dropped or None)."""
    sent, peak, start = 0, rss(), time.monotonic()
    while time.monotonic() < until:
        try:
            # Whole messages only: a partial send goes on where it stopped.
            sent += s.send(burst[sent % len(burst):])
        except BlockingIOError:
            time.sleep(0.001)
        except (ConnectionResetError, BrokenPipeError):
            return sent, peak, time.monotonic() - start
        peak = max(peak, rss())
    return sent, peak, None

idle = rss()
# A newcomer two seconds into a flood, while its bytes are still being read
# (it replaces the flooder: no idle limit is set).
s = flooder()
sent_a, peak_a, _ = flood(s, time.monotonic() + 2)
t = time.monotonic()
n = socket.create_connection(("127.0.0.1", 5901))
n.settimeout(10)
version = n.recv(12)
delay = (time.monotonic() - t) * 1000
n.close()
s.close()
# A flood left to run: the server drops the viewer once its output has not
# moved for the stall limit.
s = flooder()
sent_b, peak_b, dropped = flood(s, time.monotonic() + seconds)
s.close()
time.sleep(1)
after = rss()
print(f"RSS idle {idle/1024:.1f} MB; newcomer's version text after {delay:.1f} ms "
      f"({version!r}) 2 s into a flood of {sent_a/1e6:.1f} MB")
print(f"flood of {sent_b/1e6:.1f} MB: RSS peak {max(peak_a, peak_b)/1024:.1f} MB, "
      + (f"viewer dropped after {dropped:.1f} s" if dropped is not None else f"not dropped in {seconds:.0f} s")
      + f"; RSS after the viewers left {after/1024:.1f} MB")
PY
