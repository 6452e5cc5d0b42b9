#!/bin/sh
# Runs a test program inside a private network namespace whose only
# interface, loopback, is up: the fixed ports (5901, 8082, 8173) are free
# there and no traffic can leave the machine.
#
#   in_private_network.sh PROGRAM [ARGS...]
#
# Listing a test program's tests (--gtest_list_tests) needs no namespace and
# runs directly.  Where unshare -n is not permitted the program does not
# run: exit status 77 (registered as a skip) for a user other than root,
# a failure for root, who is expected to be able to run it.
# Outside any desktop session of the developer's, like every test: the
# screen source "auto" means X11 here.
unset XDG_SESSION_TYPE WAYLAND_DISPLAY
for arg in "$@"; do
    case "$arg" in
    --gtest_list_tests) exec "$@" ;;
    esac
done
if ! unshare -n true 2>/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "in_private_network: unshare -n failed although running as root" >&2
        exit 1
    fi
    echo "in_private_network: not run: needs a private network namespace (unshare -n, which needs root)" >&2
    exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' in_private_network "$@"
