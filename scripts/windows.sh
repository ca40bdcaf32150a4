#!/bin/bash
# Builds the program for Windows on Debian 12 and tests it under wine.
#
#   scripts/windows.sh            everything: toolchain, Qt for Windows (cached), the project,
#                                 the tests under wine, the folder and the installer
#   scripts/windows.sh --qt-only  only the toolchain and the cached Qt/libcrypto
#   scripts/windows.sh --no-tests the programs, the folder and the installer, untested
#
# Qt for Windows is built once from Debian's own qt6-base source (the host Qt's version) into
# $ZELKOR_WINDOWS_CACHE (default /var/cache/zelkor-windows), keyed by the Qt version and a hash of
# the patch and the configure options; later runs reuse it. Output lands in build-windows/.
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

QT_VERSION=6.4.2
WINDOWS_DIR="$ZELKOR_ROOT/packaging/windows"
CACHE_ROOT=${ZELKOR_WINDOWS_CACHE:-/var/cache/zelkor-windows}
BUILD_DIR=${ZELKOR_WINDOWS_BUILD:-$ZELKOR_ROOT/build-windows}
JOBS=${ZELKOR_WINDOWS_JOBS:-$(nproc)}
MINGW=x86_64-w64-mingw32
NICE=(nice -n "${ZELKOR_WINDOWS_NICE:-10}")

WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
    wine64 nsis cmake ninja-build make perl python3 dpkg-dev xz-utils
    qt6-base-dev qt6-base-dev-tools
    xvfb xdotool x11-utils fonts-dejavu-core python3-pyftpdlib
)

# Qt's configuration for Windows: what the program uses, nothing it does not.
QT_OPTIONS=(
    -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_androiddeployqt=OFF -DFEATURE_tabletevent=OFF
    -DFEATURE_dbus=OFF -DFEATURE_openssl=OFF -DFEATURE_icu=OFF -DFEATURE_sql=OFF -DFEATURE_xml=OFF
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF
    -DFEATURE_direct2d=OFF -DFEATURE_zstd=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_doubleconversion=OFF
    -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_network=ON -DFEATURE_testlib=ON -DFEATURE_freetype=ON
)
OPENSSL_OPTIONS=(mingw64 no-shared no-tests no-engine no-dso no-module)

# Where the cached builds live, keyed by the Qt version and everything that shapes them.
set_cache_paths() {
    local key
    key=$(cache_key)
    QT_PREFIX="$CACHE_ROOT/qt-$QT_VERSION-$key"
    OPENSSL_PREFIX="$CACHE_ROOT/libcrypto-$key"
}

log() { printf '[windows %s] %s\n' "$(date +%T)" "$*" >&2; }

cache_key() {
    {
        cat "$WINDOWS_DIR/qtbase-$QT_VERSION.patch" "$WINDOWS_DIR/mingw-toolchain.cmake"
        printf '%s\n' "${QT_OPTIONS[@]}" "${OPENSSL_OPTIONS[@]}"
    } | sha256sum | cut -c1-12
}

# Debian's source archive, beside the binary one this machine already uses.
add_deb_src() {
    local list=/etc/apt/sources.list.d/zelkor-deb-src.sources
    [ -f "$list" ] && return 0
    log "adding a deb-src entry for Debian's main archive"
    cat >"$list" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get "${ZELKOR_APT_WAIT[@]}" update -qq
}

# fetch_source <package> <directory glob>: Debian's source with its patches applied, once.
fetch_source() {
    local package=$1 pattern=$2
    mkdir -p "$CACHE_ROOT/src"
    local dir
    dir=$(compgen -G "$CACHE_ROOT/src/$pattern" | head -1 || true)
    if [ -z "$dir" ] || [ ! -f "$dir/.zelkor-unpacked" ]; then
        log "fetching the source of $package"
        # shellcheck disable=SC2086 # the pattern is a glob
        (cd "$CACHE_ROOT/src" && rm -rf $pattern &&
            apt-get -o APT::Sandbox::User=root source -qq "$package" >/dev/null)
        dir=$(compgen -G "$CACHE_ROOT/src/$pattern" | head -1)
        touch "$dir/.zelkor-unpacked"
    fi
    echo "$dir"
}

build_qt() {
    local key prefix source build
    key=$(cache_key)
    prefix=$QT_PREFIX
    if [ -f "$prefix/.zelkor-complete" ]; then
        log "Qt for Windows from the cache: $prefix"
    else
        source=$(fetch_source qt6-base "qt6-base-$QT_VERSION*")
        if [ ! -f "$source/.zelkor-patched" ]; then
            log "patching Qt"
            patch -d "$source" -p1 --forward <"$WINDOWS_DIR/qtbase-$QT_VERSION.patch"
            touch "$source/.zelkor-patched"
        fi
        build="$CACHE_ROOT/build-qt-$key"
        rm -rf "$build" "$prefix"
        mkdir -p "$build" "$prefix/share"
        # The project's toolchain is loaded again through Qt's: keep a copy beside the Qt it built.
        cp "$WINDOWS_DIR/mingw-toolchain.cmake" "$prefix/share/mingw-toolchain.cmake"
        log "configuring Qt $QT_VERSION for Windows (log: $build/configure.log)"
        "${NICE[@]}" cmake -S "$source" -B "$build" -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$prefix/share/mingw-toolchain.cmake" \
            -DCMAKE_INSTALL_PREFIX="$prefix" \
            -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
            "${QT_OPTIONS[@]}" >"$build/configure.log" 2>&1 \
            || { tail -40 "$build/configure.log"; return 1; }
        log "building Qt with $JOBS jobs (log: $build/build.log; about 30 minutes on two cores)"
        "${NICE[@]}" cmake --build "$build" -j"$JOBS" >"$build/build.log" 2>&1 \
            || { grep -B5 -A20 'FAILED' "$build/build.log" | head -80; return 1; }
        cmake --install "$build" >"$build/install.log" 2>&1
        touch "$prefix/.zelkor-complete"
        rm -rf "$build"
        log "Qt for Windows installed in $prefix"
    fi
}

build_libcrypto() {
    local source
    if [ -f "$OPENSSL_PREFIX/.zelkor-complete" ]; then
        log "libcrypto for Windows from the cache: $OPENSSL_PREFIX"
    else
        source=$(fetch_source openssl "openssl-3.*")
        log "building libcrypto for Windows"
        rm -rf "$OPENSSL_PREFIX" "$CACHE_ROOT/build-openssl"
        cp -a "$source" "$CACHE_ROOT/build-openssl"
        (
            cd "$CACHE_ROOT/build-openssl"
            "${NICE[@]}" ./Configure "${OPENSSL_OPTIONS[@]}" --cross-compile-prefix=$MINGW- >configure.log 2>&1
            "${NICE[@]}" make -j"$JOBS" build_generated libcrypto.a >build.log 2>&1
        ) || { tail -30 "$CACHE_ROOT/build-openssl/build.log"; return 1; }
        mkdir -p "$OPENSSL_PREFIX/lib"
        cp -a "$CACHE_ROOT/build-openssl/include" "$OPENSSL_PREFIX/"
        cp "$CACHE_ROOT/build-openssl/libcrypto.a" "$OPENSSL_PREFIX/lib/"
        touch "$OPENSSL_PREFIX/.zelkor-complete"
        rm -rf "$CACHE_ROOT/build-openssl"
        log "libcrypto for Windows installed in $OPENSSL_PREFIX"
    fi
}

# The project for Windows, with the tests that run there.
build_project() {
    local build="$BUILD_DIR/build"
    log "building the project for Windows in $build"
    mkdir -p "$build"
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ZELKOR_ROOT} CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    "${NICE[@]}" cmake -S "$ZELKOR_ROOT" -B "$build" -G Ninja "${launcher[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$QT_PREFIX/lib/cmake/Qt6/qt.toolchain.cmake" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DCMAKE_BUILD_TYPE=Release -DZELKOR_WERROR=ON \
        -DOPENSSL_USE_STATIC_LIBS=TRUE -DOPENSSL_INCLUDE_DIR="$OPENSSL_PREFIX/include" \
        -DLIB_EAY="$OPENSSL_PREFIX/lib/libcrypto.a" >"$BUILD_DIR/configure.log" 2>&1 \
        || { tail -40 "$BUILD_DIR/configure.log"; return 1; }
    "${NICE[@]}" cmake --build "$build" -j"$JOBS" >"$BUILD_DIR/build.log" 2>&1 \
        || { grep -E -A15 'FAILED|error' "$BUILD_DIR/build.log" | head -80; return 1; }
}

# The DLLs a Windows program or library imports, by name.
imported_dlls() {
    $MINGW-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'
}

# Copies into $1 every DLL that $2... import, found in the Qt prefix or the mingw runtime,
# and what those import in turn. System DLLs (kernel32, user32...) are Windows' own.
copy_dependencies() {
    local folder=$1
    shift
    local -a pending=("$@")
    local dir name found
    local -a search=("$QT_PREFIX/bin" "/usr/lib/gcc/$MINGW/12-posix" "/usr/$MINGW/lib")
    while [ ${#pending[@]} -gt 0 ]; do
        local binary=${pending[0]}
        pending=("${pending[@]:1}")
        while read -r name; do
            [ -e "$folder/$name" ] && continue
            found=""
            for dir in "${search[@]}"; do
                if [ -f "$dir/$name" ]; then
                    found="$dir/$name"
                    break
                fi
            done
            [ -n "$found" ] || continue
            cp "$found" "$folder/$name"
            pending+=("$folder/$name")
        done < <(imported_dlls "$binary")
    done
}

# build-windows/zelkor-upgrade/: the programs with everything they load, runnable as it is.
assemble_folder() {
    local folder="$BUILD_DIR/zelkor-upgrade"
    log "assembling $folder"
    rm -rf "$folder"
    mkdir -p "$folder/platforms" "$folder/imageformats" "$folder/styles"
    cp "$BUILD_DIR/build/zelkor-upgrade.exe" "$BUILD_DIR/build/zelkorctl.exe" "$folder/"
    # The window's platform, the image formats beyond PNG and BMP (built into Qt's GUI library):
    # the icon's and JPEG for saved frames, and the style that looks like the rest of Windows.
    cp "$QT_PREFIX/plugins/platforms/qwindows.dll" "$folder/platforms/"
    cp "$QT_PREFIX/plugins/imageformats/qico.dll" "$QT_PREFIX/plugins/imageformats/qjpeg.dll" \
        "$folder/imageformats/"
    cp "$QT_PREFIX/plugins/styles/qwindowsvistastyle.dll" "$folder/styles/"
    copy_dependencies "$folder" "$folder"/*.exe "$folder"/*/*.dll
    # Symbols stay in the build; the folder and the installer carry the code only.
    $MINGW-strip --strip-unneeded "$folder"/*.exe "$folder"/*.dll "$folder"/*/*.dll
    cp "$ZELKOR_ROOT/README.md" "$folder/README.txt"
    check_folder "$folder"
}

# What a double click needs: the window a GUI program with its icon, the console tool a console
# one, and every DLL they import either in the folder or Windows' own.
check_folder() {
    local folder=$1 binary name
    # (Whole outputs read into grep: with pipefail, grep -q leaving early fails the pipe.)
    grep -q 'Subsystem\s*00000002' <<<"$($MINGW-objdump -p "$folder/zelkor-upgrade.exe")" \
        || { echo "zelkor-upgrade.exe is not a GUI-subsystem program" >&2; return 1; }
    grep -q 'Subsystem\s*00000003' <<<"$($MINGW-objdump -p "$folder/zelkorctl.exe")" \
        || { echo "zelkorctl.exe is not a console program" >&2; return 1; }
    grep -q RT_GROUP_ICON <<<"$($MINGW-windres -i "$folder/zelkor-upgrade.exe" -O rc 2>/dev/null)" \
        || { echo "zelkor-upgrade.exe has no icon" >&2; return 1; }
    # Windows' own DLLs are those wine carries as its Windows system libraries.
    local system=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
    for binary in "$folder"/*.exe "$folder"/*.dll "$folder"/*/*.dll; do
        while read -r name; do
            [ -f "$folder/$name" ] && continue
            [ -f "$system/${name,,}" ] && continue
            [[ "${name,,}" == api-ms-win-* ]] && continue # API sets: names for parts of Windows
            echo "$(basename "$binary") imports $name, which the folder lacks" >&2
            return 1
        done < <(imported_dlls "$binary")
    done
}

# build-windows/zelkor-upgrade-setup.exe from the folder.
make_installer() {
    local folder="$BUILD_DIR/zelkor-upgrade" work="$BUILD_DIR/installer"
    log "making the installer"
    rm -rf "$work"
    mkdir -p "$work"
    # The installer's File lines and the uninstaller's matching removals, deepest first.
    (
        cd "$folder"
        find . -type d ! -name . | sed 's#^\./##' | sort | while read -r dir; do
            printf 'SetOutPath "$INSTDIR\\%s"\n' "${dir//\//\\}"
            find "$dir" -maxdepth 1 -type f | sed 's#^\./##' | sort | while read -r file; do
                printf 'File "%s"\n' "$folder/$file"
            done
        done
        printf 'SetOutPath "$INSTDIR"\n'
        find . -maxdepth 1 -type f | sed 's#^\./##' | sort | while read -r file; do
            printf 'File "%s"\n' "$folder/$file"
        done
    ) >"$work/files.nsh"
    (
        cd "$folder"
        find . -type f | sed 's#^\./##' | sort | while read -r file; do
            printf 'Delete "$INSTDIR\\%s"\n' "${file//\//\\}"
        done
        find . -mindepth 1 -type d | sed 's#^\./##' | sort -r | while read -r dir; do
            printf 'RMDir "$INSTDIR\\%s"\n' "${dir//\//\\}"
        done
    ) >"$work/removals.nsh"
    local version
    version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$ZELKOR_ROOT/CMakeLists.txt")
    makensis -V2 -DVERSION="$version" -DFILES="$work/files.nsh" -DREMOVALS="$work/removals.nsh" \
        -DICON="$ZELKOR_ROOT/resources/images/orn.ico" \
        -DOUTFILE="$BUILD_DIR/zelkor-upgrade-setup.exe" \
        "$WINDOWS_DIR/installer.nsi" >"$work/makensis.log" 2>&1 \
        || { cat "$work/makensis.log"; return 1; }
}

# Qt's offscreen platform on Windows reads fonts from <Qt>/lib/fonts only; the tests draw text.
add_test_fonts() {
    mkdir -p "$QT_PREFIX/lib/fonts"
    cp -u /usr/share/fonts/truetype/dejavu/*.ttf "$QT_PREFIX/lib/fonts/"
}

# The tests under wine: the test programs, zelkorctl.exe, the installer and the installed window.
run_tests() {
    log "testing under wine (logs: $BUILD_DIR/tests)"
    add_test_fonts
    local linux_zelkorctl=()
    [ -x "$ZELKOR_ROOT/build/zelkorctl" ] && linux_zelkorctl=(--linux-zelkorctl "$ZELKOR_ROOT/build/zelkorctl")
    "${NICE[@]}" /usr/bin/python3 "$ZELKOR_ROOT/tests/windows/run_wine_tests.py" \
        --build "$BUILD_DIR/build" --qt "$QT_PREFIX" --folder "$BUILD_DIR/zelkor-upgrade" \
        --installer "$BUILD_DIR/zelkor-upgrade-setup.exe" --source "$ZELKOR_ROOT" \
        --out "$BUILD_DIR/tests" "${linux_zelkorctl[@]}" "$@"
}

main() {
    local qt_only=0 tests=1
    case "${1:-}" in
    --qt-only) qt_only=1 ;;
    --no-tests) tests=0 ;;
    esac
    zelkor_install_packages "${WINDOWS_PACKAGES[@]}"
    add_deb_src
    mkdir -p "$CACHE_ROOT" "$BUILD_DIR"
    set_cache_paths
    # One run builds the cache at a time; another waits for it, then uses what it built.
    local cache_lock
    exec {cache_lock}>"$CACHE_ROOT/.lock"
    if ! flock -n "$cache_lock"; then
        log "waiting for another run that is building the cache"
        flock "$cache_lock"
    fi
    build_qt
    build_libcrypto
    flock -u "$cache_lock"
    [ $qt_only -eq 1 ] && return 0
    build_project
    assemble_folder
    make_installer
    log "built: $BUILD_DIR/zelkor-upgrade/ and $BUILD_DIR/zelkor-upgrade-setup.exe"
    [ $tests -eq 1 ] && run_tests
    log "done"
}

# Sourced, it only defines: one step can then be run by hand (set_cache_paths first).
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    main "$@"
fi
