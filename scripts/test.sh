#!/usr/bin/env bash
# Checks the C++ layout against .clang-format, builds the program and runs every test: the
# suite, clang-tidy's checks (.clang-tidy) on the sources, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (leaks included), the Debian package of the
# tested build with its install and removal round (as root), a bounded fuzzing run of the FTP
# reply parser, and the Windows build with its tests under wine and its installer
# (scripts/windows.sh). Needs no display: window tests use Qt's offscreen platform, and the
# real-window and accessibility tests start their own Xvfb. Each step says how long it took,
# and the end sums them up.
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
# beside TITLE COMMAND...: starts a step that runs beside the steps after it, in a process group
# of its own, its output kept until it is joined; joined: waits for every such step, shows
# their output, fails as the first that failed.
beside_pids=() beside_titles=() beside_logs=() beside_starts=()
beside() {
    beside_titles+=("$1")
    beside_starts+=("$SECONDS")
    shift
    local log
    log=$(mktemp /tmp/zelkor-test-step.XXXXXX)
    beside_logs+=("$log")
    # A shell of its own, so that it may run the functions of common.sh as well as programs.
    setsid bash -c 'source "$1"; shift; "$@"' beside "$ZELKOR_ROOT/scripts/common.sh" "$@" \
        >"$log" 2>&1 </dev/null &
    beside_pids+=($!)
}
joined() {
    local status=0 i
    for i in "${!beside_pids[@]}"; do
        local own=0
        current=${beside_titles[$i]}
        wait "${beside_pids[$i]}" || own=$?
        beside_pids[$i]=""
        echo "== ${beside_titles[$i]} (ran beside)"
        cat "${beside_logs[$i]}"
        rm -f "${beside_logs[$i]}"
        timings+=("$(printf '%6d s  %s (beside)' $((SECONDS - beside_starts[i])) "${beside_titles[$i]}")")
        if [ $own -ne 0 ] && [ $status -eq 0 ]; then
            status=$own
            failed_beside=${beside_titles[$i]}
        fi
    done
    beside_pids=() beside_titles=() beside_logs=() beside_starts=()
    [ $status -eq 0 ] || current=$failed_beside
    return $status
}
failed_beside=""
summary() {
    local status=$? pid
    for pid in "${beside_pids[@]}"; do
        [ -n "$pid" ] || continue
        kill -TERM -- "-$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -f "${beside_logs[@]}"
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

# The build the tests run is made with a Debian package build's flags, and the package check
# ships it: one build serves both.
step "Build" zelkor_build_release
# The tests pick free ports and displays of their own, so the presets run three at a time. They
# spend most of their time waiting for their devices and windows, so the other steps use the
# processors meanwhile: the sanitizer build, the package check (the tests run from the build
# tree, never from what the package installs) and the fuzzer beside the plain tests, which are
# quick, clang-tidy alone beside the slower tests under the sanitizers.
beside "Build under AddressSanitizer and UndefinedBehaviorSanitizer" zelkor_build_preset sanitize
beside "Package the tested build, install, check and remove it" \
    timeout 2400 bash "$ZELKOR_ROOT/packaging/check_package.sh" "$ZELKOR_ROOT/build"
beside "Fuzz the FTP reply parser and the control connection's reply path" \
    bash "$ZELKOR_ROOT/tests/fuzz/run.sh" 60
step "Test" in_root ctest --preset default
joined

beside "clang-tidy on the C++ sources" bash "$ZELKOR_ROOT/scripts/tidy.sh" "$ZELKOR_ROOT/build"
step "Test under AddressSanitizer and UndefinedBehaviorSanitizer" \
    in_root ctest --preset sanitize
joined

step "Build for Windows, test it under wine, make the installer" \
    timeout 4500 bash "$ZELKOR_ROOT/scripts/windows.sh"
