#!/usr/bin/env bash
# Upgrade benchmark: `zelkorctl upgrade` against `curl -T` doing the same dialogue (PCFWUPGD,
# the upload, FWSTATUS) to the same device on loopback. The device counts the bytes it is sent
# and keeps none (bench/counting_device.py), and the image sits on tmpfs, so what is measured is
# the client: zelkorctl's time includes hashing the bytes as they are sent (on a thread beside
# the sending; the image is not read before the run). The time OpenSSL alone takes to hash the
# image is printed too: on a machine with few cores, where the device takes one of them, the
# hash sets the floor zelkorctl cannot go below.
#
#   bash bench/upgrade.sh [BUILD_DIR]      # BUILD_DIR defaults to build-bench
#
# 1. one device, a 1 GiB image: median of BENCH_RUNS (default 3) runs each; goal: zelkorctl
#    within 1.1 x curl.
# 2. BENCH_FLEET (default 16) devices side by side, a 256 MiB image each: wall time and CPU
#    seconds per GB sent, zelkorctl (one process) against as many curl processes.
# Environment: BENCH_MIB (default 1024), BENCH_FLEET_MIB (default 256).
# Everything talks over 127.0.0.1; the device stops by itself and every run is bounded.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
RUNS=${BENCH_RUNS:-3}
MIB=${BENCH_MIB:-1024}
FLEET=${BENCH_FLEET:-16}
FLEET_MIB=${BENCH_FLEET_MIB:-256}
PYTHON=/usr/bin/python3
DEVICE_LIFETIME=1200
RUN_TIMEOUT=300

die() { echo "upgrade bench: $*" >&2; exit 1; }

for tool in cmake curl "$PYTHON" /usr/bin/time timeout; do
    command -v "$tool" >/dev/null || die "$tool is missing"
done

WORK=""
DEV_PID=""
cleanup() {
    if [ -n "$DEV_PID" ]; then
        kill "$DEV_PID" 2>/dev/null || true
        wait "$DEV_PID" 2>/dev/null || true
    fi
    [ -n "$WORK" ] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== building zelkorctl (Release) in $BUILD"
cmake -S "$ROOT/bench" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target zelkorctl >"$BUILD/build-upgrade.log" 2>&1 \
    || { tail -30 "$BUILD/build-upgrade.log" >&2; die "build failed"; }
CTL="$BUILD/zelkorctl"

SHM=/dev/shm
need_kib=$(( (MIB + FLEET_MIB) * 1024 + 65536 ))
avail_kib=$(df -Pk "$SHM" | awk 'NR == 2 {print $4}')
[ "$avail_kib" -ge "$need_kib" ] || die "$SHM has ${avail_kib} KiB free, needs ${need_kib} KiB"
WORK=$(mktemp -d "$SHM/zelkor-upgrade-bench.XXXXXX")
BIG="$WORK/fw.bin"
SMALL="$WORK/fw-fleet.bin"
head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$BIG"
head -c "$((FLEET_MIB * 1024 * 1024))" /dev/urandom >"$SMALL"

"$PYTHON" "$ROOT/bench/counting_device.py" --devices "$FLEET" --time-limit "$DEVICE_LIFETIME" \
    >"$WORK/device.out" 2>"$WORK/device.err" &
DEV_PID=$!
for _ in $(seq 100); do
    [ "$(grep -c '^listening' "$WORK/device.out" 2>/dev/null || true)" -ge "$FLEET" ] && break
    kill -0 "$DEV_PID" 2>/dev/null || { cat "$WORK/device.err" >&2; die "the device did not start"; }
    sleep 0.1
done
mapfile -t PORTS < <(awk '/^listening/ {print $3}' "$WORK/device.out")
[ "${#PORTS[@]}" -eq "$FLEET" ] || die "only ${#PORTS[@]} of $FLEET devices listen"

now_ns() { date +%s%N; }
stored() { grep -c "^stored $1 .* $2\$" "$WORK/device.out" || true; }

curl_upgrade() { # PORT FILE
    local out
    out=$(timeout "$RUN_TIMEOUT" curl -s -S -v --max-time "$RUN_TIMEOUT" \
        -Q PCFWUPGD -T "$2" -Q -FWSTATUS "ftp://127.0.0.1:$1/$(basename "$2")" 2>&1) \
        || { grep -v '^[<>*] \?$' <<<"$out" | tail -5 >&2; die "curl upgrade failed"; }
    grep -q '^< 214' <<<"$out" || die "curl: the device did not answer 214"
}

# run_one TOOL -> prints seconds; the device must have counted the whole image and said 214
run_one() {
    local tool=$1 port=${PORTS[0]} before start end
    before=$(stored "$port" "$SIZE")
    start=$(now_ns)
    case "$tool" in
        curl) curl_upgrade "$port" "$BIG" ;;
        zelkorctl)
            timeout "$RUN_TIMEOUT" "$CTL" --json --device "127.0.0.1:$port" upgrade "$BIG" \
                >"$WORK/ctl.jsonl" 2>"$WORK/ctl.err" || { cat "$WORK/ctl.err" >&2; die "zelkorctl failed"; }
            grep -q '"outcome":"installed"' "$WORK/ctl.jsonl" || die "zelkorctl: not installed" ;;
    esac
    end=$(now_ns)
    [ "$(stored "$port" "$SIZE")" -gt "$before" ] || die "$tool: the device did not count $SIZE bytes"
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

SIZE=$(stat -c %s "$BIG")
declare -A TIMES
echo "== $RUNS upgrades each, ${MIB} MiB image, one counting device on 127.0.0.1:${PORTS[0]}"
for run in $(seq "$RUNS"); do
    if [ $((run % 2)) -eq 1 ]; then order="curl zelkorctl"; else order="zelkorctl curl"; fi
    for tool in $order; do
        t=$(run_one "$tool")
        TIMES[$tool]+="$t "
        printf '   run %d  %-9s %7.3f s\n' "$run" "$tool" "$t"
    done
done
c=$(echo "${TIMES[curl]}" | median)
z=$(echo "${TIMES[zelkorctl]}" | median)
RATIO=$(awk -v c="$c" -v z="$z" 'BEGIN { printf "%.2f", z / c }')
if command -v openssl >/dev/null; then
    start=$(now_ns)
    openssl dgst -sha256 "$BIG" >/dev/null
    end=$(now_ns)
    awk -v ns=$((end - start)) -v s="$SIZE" -v c="$(nproc)" 'BEGIN {
        printf "   SHA-256 of the image alone (openssl, one core): %.3f s (%.0f MB/s); %d cores\n",
            ns / 1e9, s / (ns / 1e9) / 1e6, c }'
fi
printf '   median: curl %.3f s (%.0f MB/s)   zelkorctl %.3f s (%.0f MB/s)   ratio %s (goal <= 1.10)\n' \
    "$c" "$(awk -v s="$SIZE" -v t="$c" 'BEGIN { print s / t / 1e6 }')" \
    "$z" "$(awk -v s="$SIZE" -v t="$z" 'BEGIN { print s / t / 1e6 }')" "$RATIO"

# The fleet: CPU seconds (user + system) of the client side per GB sent.
SIZE=$(stat -c %s "$SMALL")
GB=$(awk -v s="$SIZE" -v n="$FLEET" 'BEGIN { print s * n / 1e9 }')
echo "== $FLEET devices side by side, ${FLEET_MIB} MiB each ($GB GB in all)"
cpu_of() { awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "%.3f", u + s}' "$1"; }

args=(--json --jobs "$FLEET")
for port in "${PORTS[@]}"; do args+=(--device "127.0.0.1:$port"); done
start=$(now_ns)
timeout "$RUN_TIMEOUT" /usr/bin/time -v -o "$WORK/ctl-time.txt" "$CTL" "${args[@]}" upgrade "$SMALL" \
    >"$WORK/fleet.jsonl" 2>"$WORK/fleet.err" || { cat "$WORK/fleet.err" >&2; die "zelkorctl fleet failed"; }
end=$(now_ns)
installed=$(grep -c '"outcome":"installed"' "$WORK/fleet.jsonl" || true)
[ "$installed" -eq "$FLEET" ] || die "zelkorctl fleet: $installed of $FLEET installed"
zwall=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
zcpu=$(cpu_of "$WORK/ctl-time.txt")
zrss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/ctl-time.txt")

start=$(now_ns)
pids=()
for i in "${!PORTS[@]}"; do
    /usr/bin/time -v -o "$WORK/curl-time-$i.txt" bash -c "$(declare -f curl_upgrade die); RUN_TIMEOUT=$RUN_TIMEOUT; curl_upgrade ${PORTS[$i]} $SMALL" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || die "a curl upgrade failed"; done
end=$(now_ns)
cwall=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
ccpu=0
for i in "${!PORTS[@]}"; do ccpu=$(awk -v a="$ccpu" -v b="$(cpu_of "$WORK/curl-time-$i.txt")" 'BEGIN { print a + b }'); done

printf '   zelkorctl: %7.3f s wall, %6.3f CPU s, %.3f CPU s per GB, peak RSS %d KiB\n' \
    "$zwall" "$zcpu" "$(awk -v c="$zcpu" -v g="$GB" 'BEGIN { print c / g }')" "$zrss"
printf '   %d x curl: %7.3f s wall, %6.3f CPU s, %.3f CPU s per GB\n' \
    "$FLEET" "$cwall" "$ccpu" "$(awk -v c="$ccpu" -v g="$GB" 'BEGIN { print c / g }')"

awk -v r="$RATIO" 'BEGIN { exit !(r <= 1.1) }' || { echo "time goal missed"; exit 1; }
