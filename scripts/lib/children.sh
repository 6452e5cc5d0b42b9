# Sourced by the scripts that start programs in the background: each adds
# the process id of what it starts to PIDS; at the end, or on an interrupt,
# those processes (and only those) are stopped and waited for.
PIDS=""
cleanup() {
    for pid in $PIDS; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $PIDS; do
        wait "$pid" 2>/dev/null || true
    done
    PIDS=""
}
trap cleanup EXIT
# An interrupted run stops what it started and ends there.
trap 'cleanup; exit 130' INT TERM
