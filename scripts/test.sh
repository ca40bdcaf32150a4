#!/usr/bin/env bash
# Checks the C++ layout against .clang-format, builds the program and runs every test: the
# suite, clang-tidy's checks (.clang-tidy) on the sources, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (leaks included), the Debian package's install and removal round (as root), and a bounded fuzzing run of the FTP
# reply parser. Needs no display: window tests use Qt's offscreen platform, and the real-window
# and accessibility tests start their own Xvfb.
set -euo pipefail
source "$(dirname "$0")/common.sh"

zelkor_install_packages "${ZELKOR_RUN_PACKAGES[@]}" "${ZELKOR_TEST_PACKAGES[@]}"

echo "== Check the layout of the C++ sources against .clang-format"
(cd "$ZELKOR_ROOT" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror)

echo "== Build and test"
zelkor_build_preset default
(cd "$ZELKOR_ROOT" && ctest --preset default)

echo "== clang-tidy on the C++ sources"
bash "$ZELKOR_ROOT/scripts/tidy.sh" "$ZELKOR_ROOT/build"

echo "== Build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
zelkor_build_preset sanitize
(cd "$ZELKOR_ROOT" && ctest --preset sanitize)

echo "== Build, install, check and remove the Debian package"
timeout 2400 bash "$ZELKOR_ROOT/packaging/check_package.sh" "$ZELKOR_ROOT/build-package"

echo "== Fuzz the FTP reply parser"
bash "$ZELKOR_ROOT/tests/fuzz/run.sh" 60
