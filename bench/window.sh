#!/usr/bin/env bash
# Window benchmark: a whole firmware upgrade (PCFWUPGD, upload, FWSTATUS) through the real window
# against the same dialogue done by curl, both talking to the device simulator on loopback with
# its files on tmpfs. bench/run.sh calls it after the transfer benchmark; it also runs alone:
#
#   bash bench/window.sh [BUILD_DIR]      # BUILD_DIR defaults to build-bench
#
# Environment: BENCH_RUNS (default 5) runs per tool, BENCH_WINDOW_MIB (default 256) image size,
# BENCH_WINDOW_DEVICE: `simulator` (the default; it stores the image) or `counting`
# (bench/counting_device.py: counts the bytes and keeps none, so the clients are what is timed).
# The simulator is the slow side here (Python); the figure shows what the window adds on top.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
RUNS=${BENCH_RUNS:-5}
MIB=${BENCH_WINDOW_MIB:-256}
DEVICE=${BENCH_WINDOW_DEVICE:-simulator}
PYTHON=/usr/bin/python3
SIM_LIFETIME=1200
CLIENT_TIMEOUT=300

die() { echo "window bench: $*" >&2; exit 1; }

for tool in cmake curl "$PYTHON"; do
    command -v "$tool" >/dev/null || die "$tool is missing"
done

WORK=""
SIM_PID=""
cleanup() {
    if [ -n "$SIM_PID" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
    fi
    [ -n "$WORK" ] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== building windowbench (Release) in $BUILD"
cmake -S "$ROOT/bench" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target windowbench >"$BUILD/build-window.log" 2>&1 \
    || { tail -30 "$BUILD/build-window.log" >&2; die "build failed"; }

SHM=/dev/shm
need_kib=$(( 2 * MIB * 1024 + 65536 ))
avail_kib=$(df -Pk "$SHM" | awk 'NR == 2 {print $4}')
[ "$avail_kib" -ge "$need_kib" ] || die "$SHM has ${avail_kib} KiB free, needs ${need_kib} KiB"
WORK=$(mktemp -d "$SHM/zelkor-window-bench.XXXXXX")
FIRMWARE="$WORK/fw.bin"
mkdir -m 700 "$WORK/xdg"
head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$FIRMWARE"
SIZE=$(stat -c %s "$FIRMWARE")

case "$DEVICE" in
    simulator)
        "$PYTHON" "$ROOT/tools/zelkor_device_sim.py" --port 0 --root "$WORK/device" --quiet \
            --time-limit "$SIM_LIFETIME" >"$WORK/sim.out" 2>"$WORK/sim.err" & ;;
    counting)
        "$PYTHON" "$ROOT/bench/counting_device.py" --devices 1 --time-limit "$SIM_LIFETIME" \
            >"$WORK/sim.out" 2>"$WORK/sim.err" & ;;
    *) die "BENCH_WINDOW_DEVICE is simulator or counting" ;;
esac
SIM_PID=$!
PORT=""
for _ in $(seq 100); do
    PORT=$(awk '/^listening/ {print $3}' "$WORK/sim.out")
    [ -n "$PORT" ] && break
    kill -0 "$SIM_PID" 2>/dev/null || { cat "$WORK/sim.err" >&2; die "the simulator did not start"; }
    sleep 0.1
done
[ -n "$PORT" ] || die "the simulator did not start"

now_ns() { date +%s%N; }
# Whole uploads the counting device reported.
stored() { grep -c "^stored $PORT fw.bin $SIZE\$" "$WORK/sim.out" || true; }

# run_one TOOL -> prints seconds; the device must hold the whole image and have said 214
run_one() {
    local tool=$1 start end out before
    rm -f "$WORK/device/fw.bin"
    before=$(stored)
    start=$(now_ns)
    case "$tool" in
        curl)
            out=$(timeout "$CLIENT_TIMEOUT" curl -s -S -v --max-time "$CLIENT_TIMEOUT" \
                -Q PCFWUPGD -T "$FIRMWARE" -Q -FWSTATUS "ftp://127.0.0.1:$PORT/fw.bin" 2>&1) \
                || die "curl upgrade failed"
            grep -q '^< 214' <<<"$out" || die "curl: the device did not answer 214" ;;
        window)
            QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$WORK/xdg" timeout "$CLIENT_TIMEOUT" "$BUILD/windowbench" "$PORT" \
                "$FIRMWARE" >"$WORK/window.out" || die "window upgrade failed"
            cat "$WORK/window.out" >>"$WORK/window.log" ;;
    esac
    end=$(now_ns)
    if [ "$DEVICE" = counting ]; then
        [ "$(stored)" -gt "$before" ] || die "$tool: the device did not count $SIZE bytes"
    else
        [ "$(stat -c %s "$WORK/device/fw.bin" 2>/dev/null || echo 0)" -eq "$SIZE" ] \
            || die "$tool: the device does not hold $SIZE bytes"
    fi
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}

declare -A TIMES
echo "== $RUNS upgrades each, ${MIB} MiB image, $DEVICE device on 127.0.0.1:$PORT"
for run in $(seq "$RUNS"); do
    if [ $((run % 2)) -eq 1 ]; then order="curl window"; else order="window curl"; fi
    for tool in $order; do
        t=$(run_one "$tool")
        TIMES[$tool]+="$t "
        printf '   run %d  %-7s %7.3f s\n' "$run" "$tool" "$t"
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
c=$(echo "${TIMES[curl]}" | median)
w=$(echo "${TIMES[window]}" | median)
inside=$(grep -o 'verdict_ms=[0-9]*' "$WORK/window.log" 2>/dev/null | cut -d= -f2 | median)
gaps=$(grep -o 'longest_tick_gap_ms=[0-9.]*' "$WORK/window.log" 2>/dev/null | cut -d= -f2 | sort -g | tail -1)
echo
echo "== median of $RUNS upgrades, ${MIB} MiB"
awk -v c="$c" -v w="$w" -v inside="$inside" -v gap="${gaps:-?}" 'BEGIN {
    printf "   curl %.3f s   window %.3f s   ratio %.2f\n", c, w, w / c
    printf "   window from the Connect click to the verdict (no start-up): %.3f s, ratio %.2f\n",
        inside / 1000, inside / 1000 / c
    printf "   longest 10 ms tick gap in the window over all runs: %s ms\n", gap }'
