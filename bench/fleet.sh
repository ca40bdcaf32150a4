#!/usr/bin/env bash
# Fleet benchmark: one `zelkorctl upgrade` of an 8 MiB image to 64 simulated devices at once,
# against the same upgrade to a single device. Every device is limited to the same transfer
# rate, so a tool that serves the devices side by side takes about as long for 64 as for one.
#
#   bash bench/fleet.sh [BUILD_DIR]      # BUILD_DIR defaults to build-bench
#
# Goals: the 64-device run at most 1.3 x the single-device time; zelkorctl's peak RSS at most
# 64 MiB; every image arrives whole (SHA-256 checked in each device's folder).
# Environment: FLEET_DEVICES (default 64), FLEET_RATE (bytes/s per device, default 1700000:
# about 5 s for the image), FLEET_MIB (default 8), FLEET_DEVICE: `simulator` (the default;
# every image stored and its SHA-256 checked) or `counting` (bench/counting_device.c, built here:
# counts each upload's bytes and keeps none, light enough for hundreds of devices, e.g.
# FLEET_DEVICE=counting FLEET_DEVICES=512). With `counting`, the memory goal is per running
# device: at most 0.3 MiB each above the single-device run.
# Everything talks over 127.0.0.1; the simulator stops by itself, and every run is bounded.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
DEVICES=${FLEET_DEVICES:-64}
RATE=${FLEET_RATE:-1700000}
MIB=${FLEET_MIB:-8}
DEVICE=${FLEET_DEVICE:-simulator}
PYTHON=/usr/bin/python3
SIM_LIFETIME=600
RUN_TIMEOUT=300

die() { echo "fleet bench: $*" >&2; exit 1; }

for tool in cmake "$PYTHON" /usr/bin/time sha256sum timeout; do
    command -v "$tool" >/dev/null || die "$tool is missing"
done

WORK=""
SIM_PID=""
stop_simulator() {
    if [ -n "$SIM_PID" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
    fi
    SIM_PID=""
}
cleanup() {
    stop_simulator
    [ -n "$WORK" ] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== building zelkorctl (Release) in $BUILD"
cmake -S "$ROOT/bench" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target zelkorctl >"$BUILD/build-fleet.log" 2>&1 \
    || { tail -30 "$BUILD/build-fleet.log" >&2; die "build failed"; }
CTL="$BUILD/zelkorctl"

# tmpfs: the disk must not be what is measured.
WORK=$(mktemp -d /dev/shm/zelkor-fleet-bench.XXXXXX)
FIRMWARE="$WORK/fw.bin"
head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$FIRMWARE"
SIZE=$(stat -c %s "$FIRMWARE")
SUM=$(sha256sum "$FIRMWARE" | cut -d' ' -f1)
case "$DEVICE" in
    simulator) ;;
    counting) cc -O2 -o "$WORK/counting_device" "$ROOT/bench/counting_device.c" || die "cannot build the counting device" ;;
    *) die "FLEET_DEVICE is simulator or counting" ;;
esac

# start_simulator N DIR: N devices on free ports, their ports in PORTS.
start_simulator() {
    local count=$1 dir=$2
    mkdir -p "$dir"
    if [ "$DEVICE" = counting ]; then
        "$WORK/counting_device" --devices "$count" --rate "$RATE" --time-limit "$SIM_LIFETIME" \
            >"$dir/sim.out" 2>"$dir/sim.err" &
    else
        "$PYTHON" "$ROOT/tools/zelkor_device_sim.py" --port 0 --devices "$count" --root "$dir/root" \
            --rate "$RATE" --quiet --time-limit "$SIM_LIFETIME" >"$dir/sim.out" 2>"$dir/sim.err" &
    fi
    SIM_PID=$!
    for _ in $(seq 300); do
        local listening
        listening=$(grep -c '^listening' "$dir/sim.out" 2>/dev/null || true)
        [ "${listening:-0}" -ge "$count" ] && break
        kill -0 "$SIM_PID" 2>/dev/null || { cat "$dir/sim.err" >&2; die "the simulator died"; }
        sleep 0.1
    done
    mapfile -t PORTS < <(awk '/^listening/ {print $3}' "$dir/sim.out")
    [ "${#PORTS[@]}" -eq "$count" ] || die "only ${#PORTS[@]} of $count devices listen"
}

# run_fleet N NAME: sets SECS and RSS_KIB after checking every device's image.
run_fleet() {
    local count=$1 name=$2 dir="$WORK/$2"
    start_simulator "$count" "$dir"
    local args=(--json --jobs "$count")
    for port in "${PORTS[@]}"; do args+=(--device "127.0.0.1:$port"); done
    local start end status=0
    start=$(date +%s.%N)
    timeout "$RUN_TIMEOUT" /usr/bin/time -v -o "$dir/time.txt" \
        "$CTL" "${args[@]}" upgrade "$FIRMWARE" >"$dir/results.jsonl" 2>"$dir/ctl.err" || status=$?
    end=$(date +%s.%N)
    stop_simulator
    [ "$status" -eq 0 ] || { cat "$dir/ctl.err" >&2; tail -3 "$dir/results.jsonl" >&2;
                             die "$name: zelkorctl exited with $status"; }
    local installed
    installed=$(grep -c '"outcome":"installed"' "$dir/results.jsonl" || true)
    [ "$installed" -eq "$count" ] || die "$name: $installed of $count devices installed"
    local whole
    if [ "$DEVICE" = counting ]; then
        whole=$(grep -c "^stored .* fw.bin $SIZE\$" "$dir/sim.out" || true)
    else
        whole=$(find "$dir/root" -name fw.bin -print0 | xargs -0 -r sha256sum \
                | awk -v s="$SUM" '$1 == s' | wc -l)
    fi
    [ "$whole" -eq "$count" ] || die "$name: $whole of $count images arrived whole"
    local rss
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")
    SECS=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
    RSS_KIB=$rss
}

echo "== $MIB MiB image ($SIZE bytes), each device limited to $RATE bytes/s"
run_fleet 1 single
ONE_SECS=$SECS ONE_RSS=$RSS_KIB
printf '1 device:    %6.2f s   peak RSS %6d KiB\n' "$ONE_SECS" "$ONE_RSS"
run_fleet "$DEVICES" fleet
MANY_SECS=$SECS MANY_RSS=$RSS_KIB
printf '%d devices: %6.2f s   peak RSS %6d KiB\n' "$DEVICES" "$MANY_SECS" "$MANY_RSS"

RATIO=$(awk -v a="$MANY_SECS" -v b="$ONE_SECS" 'BEGIN {printf "%.2f", a / b}')
printf 'time ratio %s (goal <= 1.30); peak RSS %.1f MiB (goal <= 64); all %d images whole\n' \
    "$RATIO" "$(awk -v k="$MANY_RSS" 'BEGIN {print k / 1024}')" "$DEVICES"
FAILED=0
awk -v r="$RATIO" 'BEGIN {exit !(r <= 1.3)}' || { echo "time goal missed"; FAILED=1; }
if [ "$DEVICE" = counting ]; then
    PER_DEVICE=$(awk -v m="$MANY_RSS" -v o="$ONE_RSS" -v n="$DEVICES" 'BEGIN {printf "%.3f", (m - o) / 1024 / n}')
    printf 'memory per running device: %s MiB (goal <= 0.3)\n' "$PER_DEVICE"
    awk -v p="$PER_DEVICE" 'BEGIN {exit !(p <= 0.3)}' || { echo "memory goal missed"; FAILED=1; }
else
    [ "$MANY_RSS" -le $((64 * 1024)) ] || { echo "memory goal missed"; FAILED=1; }
fi
exit "$FAILED"
