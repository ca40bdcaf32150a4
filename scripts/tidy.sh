#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the project's own C++ sources, with the
# compile commands of an existing build; fails on any finding.
#
#   bash scripts/tidy.sh [BUILD_DIR]      # BUILD_DIR defaults to build
set -euo pipefail
source "$(dirname "$0")/common.sh"

BUILD=${1:-$ZELKOR_ROOT/build}
[ -f "$BUILD/compile_commands.json" ] || { echo "tidy: no $BUILD/compile_commands.json" >&2; exit 2; }

# Our sources only: not Qt's generated files, nor the fuzz targets (built with another compiler
# and flags of their own).
mapfile -t FILES < <(cd "$ZELKOR_ROOT" && git ls-files '*.cpp' | grep -v '^tests/fuzz/' \
                     | sed "s|^|$ZELKOR_ROOT/|")
# Only what the build compiled has its flags.
mapfile -t FILES < <(printf '%s\n' "${FILES[@]}" | grep -Fx -f <(
    /usr/bin/python3 -c 'import json, sys
for entry in json.load(open(sys.argv[1])):
    print(entry["file"])' "$BUILD/compile_commands.json"))

echo "clang-tidy on ${#FILES[@]} files"
# Escape sequences taken out: clang-tidy colours its words even into a file.
run-clang-tidy -quiet -p "$BUILD" -j "$(nproc)" "${FILES[@]}" 2>&1 \
    | sed 's/\x1b\[[0-9;]*m//g' >"$BUILD/clang-tidy.log" || true
# run-clang-tidy's own status says nothing reliable in Debian 12's version: read its findings.
if grep -E '(warning|error): .*\[[a-z][a-zA-Z0-9.,-]*\]$' "$BUILD/clang-tidy.log" \
        | sort -u >"$BUILD/clang-tidy.findings" && [ -s "$BUILD/clang-tidy.findings" ]; then
    cat "$BUILD/clang-tidy.findings"
    echo "clang-tidy: $(wc -l <"$BUILD/clang-tidy.findings") findings (whole log: $BUILD/clang-tidy.log)" >&2
    exit 1
fi
echo "clang-tidy: no findings"
