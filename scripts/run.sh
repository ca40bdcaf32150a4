#!/usr/bin/env bash
# Builds the program and starts it against the built-in device simulator on loopback.
# Both stop when the window closes. Installs only what building and running those two need
# (ZELKOR_RUN_PACKAGES); the test command installs the rest.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# The window needs a display. Without one Qt aborts the program, so nothing is built or started
# then: this says so in one line, first before anything is installed (no DISPLAY at all: an SSH
# session, a container), then once xdpyinfo is there (a DISPLAY that cannot be reached).
# A platform chosen by hand (QT_QPA_PLATFORM=offscreen, vnc, ...) is left to Qt.
no_display() {
    echo "run.sh: $1; run it in a desktop session, or for a look without a screen under" \
        "xvfb-run (Debian's xvfb): xvfb-run -a bash scripts/run.sh" >&2
    exit 1
}
needs_x=1
[[ -n ${QT_QPA_PLATFORM:-} && ${QT_QPA_PLATFORM} != xcb* ]] && needs_x=0
if [ $needs_x -eq 1 ] && [ -z "${DISPLAY:-}" ]; then
    no_display "no display to open the window on (DISPLAY is not set)"
fi

zelkor_install_packages "${ZELKOR_RUN_PACKAGES[@]}"
if [ $needs_x -eq 1 ] && ! timeout 10 xdpyinfo >/dev/null 2>&1; then
    no_display "the display $DISPLAY cannot be reached"
fi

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
