#!/usr/bin/env bash
# Checks the C++ layout against .clang-format, builds the program and runs every test: the
# suite, clang-tidy's checks (.clang-tidy) on the sources, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (leaks included), the Debian package's install
# and removal round (as root), and a bounded fuzzing run of the FTP reply parser. The Windows
# build with its tests under wine is scripts/windows.sh, run on its own. Needs no
# display: window tests use Qt's offscreen platform, and the real-window and accessibility tests
# start their own Xvfb. Each step says how long it took, and the end sums them up.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# step TITLE COMMAND...: runs one step, timed.
timings=()
current=""
step() {
    local title=$1 started=$SECONDS
    shift
    echo "== $title"
    current=$title
    "$@"
    timings+=("$(printf '%6d s  %s' $((SECONDS - started)) "$title")")
}
# beside TITLE COMMAND...: starts a step that runs beside the next one, in a process group of
# its own, its output kept until it is joined; joined: waits for it, shows its output, fails as
# it failed.
beside_pid="" beside_title="" beside_log="" beside_started=0
beside() {
    beside_title=$1 beside_started=$SECONDS
    shift
    beside_log=$(mktemp /tmp/zelkor-test-step.XXXXXX)
    setsid "$@" >"$beside_log" 2>&1 </dev/null &
    beside_pid=$!
}
joined() {
    local status=0
    current=$beside_title
    wait "$beside_pid" || status=$?
    beside_pid=""
    echo "== $beside_title (ran beside the step before)"
    cat "$beside_log"
    rm -f "$beside_log"
    timings+=("$(printf '%6d s  %s (beside)' $((SECONDS - beside_started)) "$beside_title")")
    return $status
}
summary() {
    local status=$?
    if [ -n "$beside_pid" ]; then
        kill -TERM -- "-$beside_pid" 2>/dev/null || true
        wait "$beside_pid" 2>/dev/null || true
        rm -f "$beside_log"
    fi
    [ ${#timings[@]} -eq 0 ] && return
    echo "== Time per step"
    printf '%s\n' "${timings[@]}"
    printf '%6d s  in all%s\n' "$SECONDS" "$([ $status -eq 0 ] || echo ", until this step failed: $current")"
}
trap summary EXIT
in_root() { (cd "$ZELKOR_ROOT" && "$@"); }

step "Install the Debian packages the build and the tests need" \
    zelkor_install_packages "${ZELKOR_RUN_PACKAGES[@]}" "${ZELKOR_TEST_PACKAGES[@]}"

layout() { in_root git ls-files -z '*.cpp' '*.h' | (cd "$ZELKOR_ROOT" && xargs -0 clang-format --dry-run -Werror); }
step "Check the layout of the C++ sources against .clang-format" layout

step "Build" zelkor_build_preset default
# The tests pick free ports and displays of their own, so the presets run three at a time. They
# spend most of their time waiting for their devices and windows: clang-tidy uses the
# processors meanwhile.
beside "clang-tidy on the C++ sources" bash "$ZELKOR_ROOT/scripts/tidy.sh" "$ZELKOR_ROOT/build"
step "Test" in_root ctest --preset default
joined

step "Build under AddressSanitizer and UndefinedBehaviorSanitizer" zelkor_build_preset sanitize
step "Test under AddressSanitizer and UndefinedBehaviorSanitizer" \
    in_root ctest --preset sanitize

step "Build, install, check and remove the Debian package" \
    timeout 2400 bash "$ZELKOR_ROOT/packaging/check_package.sh" "$ZELKOR_ROOT/build-package"

step "Fuzz the FTP reply parser and the control connection's reply path" \
    bash "$ZELKOR_ROOT/tests/fuzz/run.sh" 60
