#!/usr/bin/env bash
# Checks the C++ layout against .clang-format, builds the program and runs every test: the
# suite, the suite again under AddressSanitizer and UndefinedBehaviorSanitizer (leaks included),
# the Debian package's install and removal round (as root), and a bounded fuzzing run of the FTP
# reply parser. Needs no display: window tests use Qt's offscreen platform, and the real-window
# and accessibility tests start their own Xvfb.
set -euo pipefail
source "$(dirname "$0")/common.sh"

zelkor_install_packages "${ZELKOR_PACKAGES[@]}"

echo "== Check the layout of the C++ sources against .clang-format"
(cd "$ZELKOR_ROOT" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror)

echo "== Build and test"
zelkor_build "$ZELKOR_ROOT/build" -DZELKOR_WERROR=ON
ctest --test-dir "$ZELKOR_ROOT/build" --output-on-failure --timeout 600

echo "== Build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
zelkor_build "$ZELKOR_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DZELKOR_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$ZELKOR_ROOT/build-asan" --output-on-failure --timeout 900

echo "== Build, install, check and remove the Debian package"
timeout 2400 bash "$ZELKOR_ROOT/packaging/check_package.sh" "$ZELKOR_ROOT/build-package"

echo "== Fuzz the FTP reply parser"
bash "$ZELKOR_ROOT/tests/fuzz/run.sh" 60
