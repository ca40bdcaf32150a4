#!/usr/bin/env bash
# Builds the fuzz targets with clang and fuzzes them for a bounded time in all (default 60
# seconds): two thirds for the FTP reply parser, the rest for the control connection's reply
# path. The committed seeds are copied into a scratch corpus per target, so a run never grows
# the repository. Exits non-zero on any crash, broken rule, leak, timeout or out-of-memory; the
# offending input is left in build-fuzz/run/<target>/artifacts/.
#
#   tests/fuzz/run.sh [SECONDS]
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 2 ]; then
    echo "usage: $0 [SECONDS]" >&2
    exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/build-fuzz
work=$build/run

# shellcheck source=../../scripts/common.sh
source "$root/scripts/common.sh"
zelkor_install_packages clang libclang-rt-14-dev cmake qt6-base-dev

cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

rm -rf "$work"

# -max_len goes past the longest multi-line reply the parser accepts (64 KiB), so both length
# limits are crossed; -len_control=0 lets mutations of the seeds at the limits grow past them
# at once instead of after a long warm-up. A smaller ASan quarantine keeps the freed 64 KiB inputs from pushing the
# process over the memory limit; leaks are still checked after every input.
failed=0
fuzz() {
    local target=$1 title=$2 time=$3
    local dir=$work/$target
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp "$root"/tests/fuzz/corpus/* "$dir/corpus/"
    local status=0
    ASAN_OPTIONS=quarantine_size_mb=32:detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/$target" "$dir/corpus" \
        -dict="$root/tests/fuzz/ftp.dict" \
        -max_total_time="$time" -rss_limit_mb=512 -max_len=70000 -len_control=0 -timeout=5 \
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
        >"$dir/fuzz.log" 2>&1 || status=$?

    local artifacts
    artifacts=$(find "$dir/artifacts" -type f | sort)
    echo "== Fuzzing $title for ${time} s"
    grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/fuzz.log" | tail -n 1 || true
    grep -E '^stat::' "$dir/fuzz.log" || true
    echo "corpus files: $(find "$dir/corpus" -type f | wc -l) (seeds: $(find "$root/tests/fuzz/corpus" -type f | wc -l))"

    if [ "$status" -ne 0 ] || [ -n "$artifacts" ]; then
        echo "== Fuzzing $title failed (exit status $status); the end of the log:" >&2
        tail -n 60 "$dir/fuzz.log" >&2
        [ -n "$artifacts" ] && echo "Inputs kept: $artifacts" >&2
        failed=1
        return
    fi
    echo "No crash, leak, timeout or out-of-memory. Log: $dir/fuzz.log"
}

parser_seconds=$(( seconds * 2 / 3 ))
fuzz fuzz_ftpreplyparser "the FTP reply parser" "$parser_seconds"
fuzz fuzz_ftpcontrolchannel "the control connection's reply path" $(( seconds - parser_seconds ))
exit "$failed"
