#!/usr/bin/env bash
# Transfer benchmark: FtpClient (bench/ftpbench) against curl, both talking to vsftpd on
# loopback with its files on tmpfs, so neither the disk nor the network is what is measured.
#
#   bash bench/run.sh            # as root (vsftpd runs standalone); about a minute
#
# Environment: BENCH_RUNS (default 5) runs per tool and direction, BENCH_MIB (default 512) file
# size, BENCH_PROBE_MIB (default 1024) upload size for the memory and latency probe.
#
# Prints a table of median times and the FtpClient/curl ratio, then the probe's figures, each
# against its goal. Exit status 0 when every run succeeded, whether or not the goals were met.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-bench"
RUNS=${BENCH_RUNS:-5}
MIB=${BENCH_MIB:-512}
PROBE_MIB=${BENCH_PROBE_MIB:-1024}
PYTHON=/usr/bin/python3
# Everything this script starts is bounded by this, in seconds.
SERVER_LIFETIME=1800
CLIENT_TIMEOUT=300

die() { echo "bench: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run as root: vsftpd is started standalone and needs it"
for tool in cmake curl "$PYTHON"; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/common.sh installs it)"
done
VSFTPD=$(command -v vsftpd || echo /usr/sbin/vsftpd)
[ -x "$VSFTPD" ] || die "vsftpd is missing"
id ftp >/dev/null 2>&1 || die "the system user 'ftp' (from the vsftpd package) is missing"

# --- cleanup: whatever happens, stop the server and free the tmpfs space
WORK=""
VSFTPD_PID=""
cleanup() {
    if [ -n "$VSFTPD_PID" ]; then
        kill "$VSFTPD_PID" 2>/dev/null || true
        wait "$VSFTPD_PID" 2>/dev/null || true
    fi
    [ -n "$WORK" ] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- build (Release, own tree)
echo "== building ftpbench (Release) in $BUILD"
cmake -S "$ROOT/bench" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ftpbench >"$BUILD/build.log" 2>&1 \
    || { tail -30 "$BUILD/build.log" >&2; die "build failed (log: $BUILD/build.log)"; }
FTPBENCH="$BUILD/ftpbench"

# --- files on tmpfs
SHM=/dev/shm
need_kib=$(( (3 * MIB + 2 * PROBE_MIB) * 1024 + 65536 ))
avail_kib=$(df -Pk "$SHM" | awk 'NR == 2 {print $4}')
[ "$avail_kib" -ge "$need_kib" ] || die "$SHM has ${avail_kib} KiB free, needs ${need_kib} KiB"
WORK=$(mktemp -d "$SHM/zelkor-bench.XXXXXX")
chmod 755 "$WORK"
# vsftpd refuses an anonymous root that the ftp user can write to; uploads go to a subfolder.
FTPROOT="$WORK/ftp"
mkdir -p "$FTPROOT/up" /var/run/vsftpd/empty
chmod 755 "$FTPROOT"
chown ftp:ftp "$FTPROOT/up"
echo "== making a ${MIB} MiB test file on $SHM"
head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$FTPROOT/big.bin"
chmod 644 "$FTPROOT/big.bin"
# The probe only needs many bytes, not random ones: a sparse file costs no memory to read.
truncate -s "$((PROBE_MIB * 1024 * 1024))" "$WORK/probe.bin"
SIZE=$(stat -c %s "$FTPROOT/big.bin")

# --- vsftpd on loopback
PORT=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$WORK/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=$FTPROOT
no_anon_password=YES
pasv_enable=YES
pasv_address=127.0.0.1
connect_from_port_20=NO
seccomp_sandbox=NO
xferlog_enable=NO
dirmessage_enable=NO
use_localtime=NO
EOF
timeout "$SERVER_LIFETIME" "$VSFTPD" "$WORK/vsftpd.conf" >"$WORK/vsftpd.out" 2>&1 &
VSFTPD_PID=$!
for _ in $(seq 100); do
    if curl -s --max-time 2 "ftp://127.0.0.1:$PORT/" -l >/dev/null 2>&1; then break; fi
    kill -0 "$VSFTPD_PID" 2>/dev/null || { cat "$WORK/vsftpd.out" >&2; die "vsftpd did not start"; }
    sleep 0.1
done
curl -s --max-time 2 "ftp://127.0.0.1:$PORT/" -l >/dev/null || die "vsftpd does not answer"
URL="ftp://127.0.0.1:$PORT"

now_ns() { date +%s%N; }

# run_one TOOL DIRECTION -> prints seconds; checks the bytes arrived whole
run_one() {
    local tool=$1 direction=$2 start end
    rm -f "$FTPROOT/up/bench.bin" "$WORK/down.bin"
    start=$(now_ns)
    case "$tool/$direction" in
        curl/upload)
            timeout "$CLIENT_TIMEOUT" curl -s -S --max-time "$CLIENT_TIMEOUT" \
                -T "$FTPROOT/big.bin" "$URL/up/bench.bin" ;;
        curl/download)
            timeout "$CLIENT_TIMEOUT" curl -s -S --max-time "$CLIENT_TIMEOUT" \
                -o "$WORK/down.bin" "$URL/big.bin" ;;
        ftpclient/upload)
            timeout "$CLIENT_TIMEOUT" "$FTPBENCH" "$PORT" upload "$FTPROOT/big.bin" up/bench.bin \
                >/dev/null ;;
        ftpclient/download)
            timeout "$CLIENT_TIMEOUT" "$FTPBENCH" "$PORT" download big.bin "$WORK/down.bin" \
                >/dev/null ;;
    esac || die "$tool $direction failed"
    end=$(now_ns)
    local result="$FTPROOT/up/bench.bin"
    [ "$direction" = download ] && result="$WORK/down.bin"
    [ "$(stat -c %s "$result" 2>/dev/null || echo 0)" -eq "$SIZE" ] \
        || die "$tool $direction: $result is not $SIZE bytes"
    # One full comparison per tool and direction is enough to trust the size checks after it.
    if [ "$CHECK_CONTENT" = yes ]; then
        cmp -s "$FTPROOT/big.bin" "$result" || die "$tool $direction: content differs"
    fi
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}

declare -A TIMES
echo "== $RUNS runs per tool and direction, ${MIB} MiB, vsftpd on 127.0.0.1:$PORT"
# Figures from a busy machine are noisy; say how busy it was.
echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
for run in $(seq "$RUNS"); do
    CHECK_CONTENT=no
    [ "$run" -eq 1 ] && CHECK_CONTENT=yes
    # Alternate which tool goes first, so neither always runs on a warmer cache.
    if [ $((run % 2)) -eq 1 ]; then order="curl ftpclient"; else order="ftpclient curl"; fi
    for direction in upload download; do
        for tool in $order; do
            t=$(run_one "$tool" "$direction")
            TIMES[$tool/$direction]+="$t "
            printf '   run %d  %-9s %-8s %7.3f s\n' "$run" "$tool" "$direction" "$t"
        done
    done
done
rm -f "$FTPROOT/up/bench.bin" "$WORK/down.bin"
echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "== medians of $RUNS runs, ${MIB} MiB (goal: FtpClient <= 1.0 x curl)"
printf '   %-9s %10s %10s %8s %9s  %s\n' direction "curl s" "client s" ratio "client MB/s" goal
for direction in upload download; do
    c=$(echo "${TIMES[curl/$direction]}" | median)
    f=$(echo "${TIMES[ftpclient/$direction]}" | median)
    awk -v d="$direction" -v c="$c" -v f="$f" -v size="$SIZE" 'BEGIN {
        r = f / c
        printf "   %-9s %10.3f %10.3f %8.2f %9.0f  %s\n", d, c, f, r, size / f / 1e6, (r <= 1.0 ? "met" : "MISSED") }'
done

echo
echo "== probe: ${PROBE_MIB} MiB upload through FtpClient with a 10 ms timer running"
probe=$(timeout "$CLIENT_TIMEOUT" "$FTPBENCH" "$PORT" probe "$WORK/probe.bin" up/probe.bin) \
    || die "probe upload failed"
[ "$(stat -c %s "$FTPROOT/up/probe.bin")" -eq "$((PROBE_MIB * 1024 * 1024))" ] \
    || die "probe upload incomplete"
rm -f "$FTPROOT/up/probe.bin"
field() { echo "$probe" | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
above=$(field peak_above_idle_kib)
gap=$(field longest_tick_gap_ms)
awk -v above="$above" -v idle="$(field idle_rss_kib)" -v src="$(field peak_source)" -v gap="$gap" \
    -v p99="$(field p99_tick_gap_ms)" -v ticks="$(field ticks)" 'BEGIN {
    printf "   peak RSS above idle  %8.1f MiB  (idle %.1f MiB, from %s)  goal <= 32 MiB: %s\n",
        above / 1024, idle / 1024, src, (above <= 32 * 1024 ? "met" : "MISSED")
    printf "   longest tick gap     %8.1f ms                                goal <= 50 ms: %s\n",
        gap, (gap <= 50 ? "met" : "MISSED")
    printf "   99th percentile gap  %8.1f ms  (%d ticks)\n", p99, ticks }'

# Hook for the window benchmark (a 256 MiB upgrade through the window against curl -T to the
# device simulator): bench/window.sh, when it exists, is run with the build tree as argument.
if [ -f "$ROOT/bench/window.sh" ]; then
    echo
    bash "$ROOT/bench/window.sh" "$BUILD"
fi
