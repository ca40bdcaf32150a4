#!/usr/bin/env bash
# Builds the Debian package with Debian's build flags (dpkg-buildflags, hardening=+all) in a
# build folder of its own, installs it, runs what it installed, checks it with
# desktop-file-validate, appstreamcli and lintian (no hardening tag allowed), removes and purges
# it, and checks that none of its files are left. Installing needs root (CI runs as root on a
# throwaway machine); without it the check says so and skips.
#
#     bash packaging/check_package.sh [BUILD_DIR]     (default: build-package)
#
# BUILD_DIR is configured here, without tests, unless it is already a build made with Debian's
# flags (the test command's, scripts/common.sh's zelkor_build_release); a folder that builds the
# tests with other flags is refused.
# Every step is bounded in time, waits for the dpkg lock included; the installed programs only
# ever reach 127.0.0.1.
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

build=$(realpath -m "${1:-$ZELKOR_ROOT/build-package}")
package=zelkor-upgrade
app_id=com.zelkor.UpgradeUtility

say() { echo "[package] $*"; }
fail() {
    echo "[package] FAIL: $*" >&2
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    say "SKIP: installing the package needs root (run as root, as CI does)"
    exit 0
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$package is already installed here; remove it first (dpkg -r $package)"
fi

# Package tools wait for the dpkg lock when another one holds it (bounded by ZELKOR_APT_WAIT
# and the timeout around them) instead of failing at once.
apt_get() {
    DEBIAN_FRONTEND=noninteractive timeout 420 apt-get "${ZELKOR_APT_WAIT[@]}" -y -q "$@"
}

# Whatever happens below, the machine is left without the package.
installed=0
cleanup() {
    if [ $installed -eq 1 ]; then
        apt_get purge "$package" >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

cd "$ZELKOR_ROOT"
# What a Debian package build compiles and links with.
zelkor_debian_flags
say "CXXFLAGS=$ZELKOR_DEB_CXXFLAGS LDFLAGS=$ZELKOR_DEB_LDFLAGS"
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null; }
if [ "$(cached CMAKE_BUILD_TYPE)" = None ] && [ "$(cached CMAKE_CXX_FLAGS)" = "$ZELKOR_DEB_CXXFLAGS" ] \
    && [ "$(cached CMAKE_EXE_LINKER_FLAGS)" = "$ZELKOR_DEB_LDFLAGS" ]; then
    # The test command's own build is made so (zelkor_build_release): the package holds the
    # programs its tests ran. Tests are built there, but nothing of them is installed.
    say "$build is built with Debian's build flags already: packaging what it built"
else
    say "configuring $build with Debian's build flags"
    if grep -q '^ZELKOR_BUILD_TESTS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
        fail "$build builds the tests with other flags; give the package a build folder of its own"
    fi
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    mkdir -p "$build"
    timeout 300 cmake -S "$ZELKOR_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=None -DZELKOR_BUILD_TESTS=OFF \
        "-DCMAKE_CXX_FLAGS=$ZELKOR_DEB_CXXFLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$ZELKOR_DEB_LDFLAGS" \
        "-DCMAKE_SHARED_LINKER_FLAGS=$ZELKOR_DEB_LDFLAGS" "${launcher[@]}" \
        >"$build/package-configure.log" 2>&1 \
        || { tail -30 "$build/package-configure.log" >&2; fail "cmake configure"; }
fi

say "building the package in $build"
rm -f "$build"/${package}_*.deb
timeout 1200 cmake --build "$build" -j2 --target package >"$build/package-build.log" 2>&1 \
    || { tail -30 "$build/package-build.log" >&2; fail "cmake --build --target package"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/${package}_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); the build made: $(ls "$build"/*.deb 2>/dev/null)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
say "Depends: $depends"
for needed in fonts-dejavu-core libqt6widgets6 libqt6network6; do
    [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed"
done

say "contents (dpkg -c):"
dpkg -c "$deb"
contents=$(dpkg -c "$deb" | awk '{print $6}')
has() { grep -qx "./${1#/}" <<<"$contents"; }
expected=(
    /usr/share/applications/$app_id.desktop
    /usr/share/metainfo/$app_id.metainfo.xml
    /usr/share/icons/hicolor/16x16/apps/$app_id.png
    /usr/share/icons/hicolor/scalable/apps/$app_id.svg
    /usr/share/doc/$package/copyright
    /usr/share/doc/$package/changelog.gz
)
# Each program the build packages comes with its manual page, and no other program does.
mapfile -t programs <"$build/packaging/programs"
for program in "${programs[@]}"; do
    expected+=("/usr/bin/$program" "/usr/share/man/man1/$program.1.gz")
done
# The console tool completes in bash, and its Ansible module lies where Ansible looks.
if [[ " ${programs[*]} " == *" zelkorctl "* ]]; then
    expected+=(/usr/share/bash-completion/completions/zelkorctl
        /usr/share/ansible/plugins/modules/zelkorctl.py)
    dpkg-deb -f "$deb" Recommends | grep -qw bash-completion \
        || fail "the package does not recommend bash-completion"
fi
for path in "${expected[@]}"; do
    has "$path" || fail "the package lacks $path"
done
for path in $(grep -E '^\./usr/(bin|share/man/man1)/[^/]+$' <<<"$contents"); do
    name=$(basename "$path" .1.gz)
    [[ " ${programs[*]} " == *" $name "* ]] || fail "$path is packaged, but $name is not built here"
done

say "lintian -I --pedantic:"
lintian_out=$(timeout 300 lintian -I --pedantic --fail-on none "$deb" 2>&1 \
    | grep -v '^running with root' || true)
echo "${lintian_out:-(no tags)}"
! grep -q '^E:' <<<"$lintian_out" || fail "lintian reports errors"
! grep -q ' hardening-' <<<"$lintian_out" || fail "lintian finds a program built without hardening"

say "installing"
installed=1
apt_get install --no-install-recommends "$deb" || fail "apt-get install $deb"
files=$(dpkg -L "$package")

say "validating the installed desktop entry and metadata"
desktop=/usr/share/applications/$app_id.desktop
metainfo=/usr/share/metainfo/$app_id.metainfo.xml
timeout 60 desktop-file-validate "$desktop" || fail "desktop-file-validate"
timeout 60 appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
# The entry must start the installed program and find its icon under the same id.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
command -v "${exec_line%% *}" >/dev/null || fail "Exec=$exec_line names no installed program"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "/usr/share/icons/hicolor/16x16/apps/$icon.png" ] || fail "Icon=$icon has no 16x16 picture"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" \
    || fail "the metadata does not launch $app_id.desktop"

say "running the installed programs"
set +e
refusal=$(ZELKOR_DEVICE='127.0.0.1:notaport' QT_QPA_PLATFORM=offscreen timeout 30 \
    /usr/bin/zelkor-upgrade 2>&1 </dev/null)
status=$?
set -e
[ $status -eq 2 ] || fail "a malformed ZELKOR_DEVICE gave status $status, not 2: $refusal"
grep -q ZELKOR_DEVICE <<<"$refusal" || fail "the refusal does not name ZELKOR_DEVICE: $refusal"
say "malformed ZELKOR_DEVICE refused with status 2: $refusal"

if [[ " ${programs[*]} " == *" zelkorctl "* ]]; then
    version_line=$(timeout 30 /usr/bin/zelkorctl --version </dev/null) \
        || fail "zelkorctl --version"
    grep -q "$version" <<<"$version_line" || fail "zelkorctl --version says '$version_line'"
    say "zelkorctl --version: $version_line"
fi

# One whole upgrade through the installed window, against the simulator on loopback: the
# installed libraries, platform plugin and fonts are the ones in use.
if /usr/bin/python3 "$ZELKOR_ROOT/tests/realwindow/run_realwindow.py" --help >/dev/null 2>&1 \
    && command -v Xvfb xdotool xwd xwininfo >/dev/null; then
    say "one whole upgrade through the installed window"
    timeout 300 /usr/bin/python3 "$ZELKOR_ROOT/tests/realwindow/run_realwindow.py" \
        --program /usr/bin/zelkor-upgrade --source "$ZELKOR_ROOT" \
        --out "$build/package-check/realwindow" --case upgrade --time-limit 240 \
        || fail "the whole upgrade through the installed window"
else
    say "no Xvfb or xdotool here: the whole upgrade through the installed window is skipped"
fi

say "removing and purging"
apt_get remove "$package" || fail "apt-get remove"
# What dpkg keeps after removal (configuration files) goes with the purge.
if dpkg-query -W "$package" >/dev/null 2>&1; then
    apt_get purge "$package" || fail "apt-get purge"
fi
installed=0
! dpkg-query -W "$package" >/dev/null 2>&1 || fail "dpkg still lists $package"
left=()
while read -r path; do
    [ -n "$path" ] && [ "$path" != "/." ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        # A directory may stay only while another package owns it too.
        dpkg-query -S "$path" >/dev/null 2>&1 || left+=("$path/")
    elif [ -e "$path" ] || [ -L "$path" ]; then
        left+=("$path")
    fi
done <<<"$files"
[ ${#left[@]} -eq 0 ] || fail "left behind after removal: ${left[*]}"
say "removed: none of its $(wc -l <<<"$files") paths are left"
say "PASS"
