#!/usr/bin/env bash
# Checks the C++ layout against .clang-format, builds the program and runs every test: the
# suite, clang-tidy's checks (.clang-tidy) on the sources, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (leaks included), the Debian package's install
# and removal round (as root), and a bounded fuzzing run of the FTP reply parser. Needs no
# display: window tests use Qt's offscreen platform, and the real-window and accessibility tests
# start their own Xvfb. Each step says how long it took, and the end sums them up.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# step TITLE COMMAND...: runs one step, timed.
timings=()
step() {
    local title=$1 started=$SECONDS
    shift
    echo "== $title"
    "$@"
    timings+=("$(printf '%6d s  %s' $((SECONDS - started)) "$title")")
}
summary() {
    local status=$?
    [ ${#timings[@]} -eq 0 ] && return
    echo "== Time per step"
    printf '%s\n' "${timings[@]}"
    printf '%6d s  in all%s\n' "$SECONDS" "$([ $status -eq 0 ] || echo ", until a step failed")"
}
trap summary EXIT
in_root() { (cd "$ZELKOR_ROOT" && "$@"); }

step "Install the Debian packages the build and the tests need" \
    zelkor_install_packages "${ZELKOR_RUN_PACKAGES[@]}" "${ZELKOR_TEST_PACKAGES[@]}"

layout() { in_root git ls-files -z '*.cpp' '*.h' | (cd "$ZELKOR_ROOT" && xargs -0 clang-format --dry-run -Werror); }
step "Check the layout of the C++ sources against .clang-format" layout

step "Build" zelkor_build_preset default
# The tests pick free ports and displays of their own, so the presets run three at a time.
step "Test" in_root ctest --preset default

step "clang-tidy on the C++ sources" bash "$ZELKOR_ROOT/scripts/tidy.sh" "$ZELKOR_ROOT/build"

step "Build under AddressSanitizer and UndefinedBehaviorSanitizer" zelkor_build_preset sanitize
step "Test under AddressSanitizer and UndefinedBehaviorSanitizer" \
    in_root ctest --preset sanitize

step "Build, install, check and remove the Debian package" \
    timeout 2400 bash "$ZELKOR_ROOT/packaging/check_package.sh" "$ZELKOR_ROOT/build-package"

step "Fuzz the FTP reply parser and the control connection's reply path" \
    bash "$ZELKOR_ROOT/tests/fuzz/run.sh" 60
