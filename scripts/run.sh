#!/usr/bin/env bash
# Builds the program and starts it against the built-in device simulator on loopback.
# Both stop when the window closes.
set -euo pipefail
source "$(dirname "$0")/common.sh"

zelkor_install_packages "${ZELKOR_PACKAGES[@]}"
zelkor_configure "$ZELKOR_ROOT/build"
# Only the program: the simulator is a Python script, and the tests are not needed to try it.
cmake --build "$ZELKOR_ROOT/build" -j"$(nproc)" --target zelkor-upgrade

workdir=$(mktemp -d /tmp/zelkor-run.XXXXXX)
simulator_out="$workdir/simulator.out"
/usr/bin/python3 "$ZELKOR_ROOT/tools/zelkor_device_sim.py" --port 0 --root "$workdir/device" \
    --time-limit 14400 --log "$workdir/device-commands.log" >"$simulator_out" 2>"$workdir/simulator.err" &
simulator=$!
trap 'kill $simulator 2>/dev/null; wait $simulator 2>/dev/null; true' EXIT

port=""
for _ in $(seq 100); do
    port=$(awk '/^listening/ {print $3}' "$simulator_out" 2>/dev/null)
    [ -n "$port" ] && break
    kill -0 $simulator 2>/dev/null || { cat "$workdir/simulator.err" >&2; exit 1; }
    sleep 0.1
done
[ -n "$port" ] || { echo "the device simulator did not start" >&2; exit 1; }

echo "Device simulator on 127.0.0.1:$port (files in $workdir/device)."
echo "Captured files land in $workdir; Shift+R and Shift+L reveal the service buttons."
cd "$workdir"
ZELKOR_DEVICE="127.0.0.1:$port" "$ZELKOR_ROOT/build/zelkor-upgrade"
