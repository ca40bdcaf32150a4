#!/usr/bin/env bash
# Builds the program and runs every test. Needs no display: window tests use Qt's offscreen
# platform, and the real-window tests start their own Xvfb.
set -euo pipefail
source "$(dirname "$0")/common.sh"

zelkor_install_packages "${ZELKOR_PACKAGES[@]}"
zelkor_build "$ZELKOR_ROOT/build" -DZELKOR_WERROR=ON
ctest --test-dir "$ZELKOR_ROOT/build" --output-on-failure --timeout 600
