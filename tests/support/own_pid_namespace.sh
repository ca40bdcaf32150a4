#!/bin/sh
# Runs a command in a process namespace of its own, with its own /proc, so that it sees only its
# own processes. Orca refuses to start beside another Orca of the same user (the tester's own, a
# second test run's), which it looks for by process name; in here it finds none but its own.
# Root makes the namespace directly, anyone else inside a user namespace of their own. When this
# process ends (a test's time limit), everything in the namespace ends with it.
#
#   sh tests/support/own_pid_namespace.sh COMMAND [ARGUMENTS...]
set -e
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --pid --fork --mount-proc --kill-child -- "$@"
fi
exec unshare --user --map-root-user --pid --fork --mount-proc --kill-child -- "$@"
