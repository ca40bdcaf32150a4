# Shared by the README's commands: installs what a fresh Debian 12 machine lacks and builds.
# Sourced, not run.

ZELKOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages, one a line with what it is for. What a package pulls in itself (Qt's tools,
# OpenGL headers, the X11 platform plugin) is not repeated.

# Building and running the window and the device simulator (scripts/run.sh).
ZELKOR_RUN_PACKAGES=(
    build-essential        # the C++ compiler and make
    cmake                  # the build
    qt6-base-dev           # Qt 6: Core, Gui, Widgets, Network, Test, moc, the X11 platform plugin
    libssl-dev             # libcrypto, for the firmware image's SHA-256
    fonts-dejavu-core      # the font every text of the window is drawn in
    python3                # the device simulator ...
    python3-pyftpdlib      # ... and the FTP server it is made of
    x11-utils              # xdpyinfo: is the display reachable, before anything is built
)

# Everything the test command (scripts/test.sh) needs besides those.
ZELKOR_TEST_PACKAGES=(
    vsftpd                 # a real FTP server for the FTP client's tests
    curl                   # checks the device simulator from outside
    xvfb                   # private displays for the real-window and accessibility tests
    xdotool                # keys and clicks sent to those windows
    x11-apps               # xwd: screenshots of them
    dbus at-spi2-core      # a session bus and the accessibility bus
    python3-pyatspi        # the accessibility test's client, as a screen reader reads the window
    qt6-base-private-dev   # Qt's platform accessibility interface, for the offscreen case
    orca speech-dispatcher # the screen reader test: Orca, speaking to a dummy voice
    clang-format           # the layout check
    clang clang-tidy       # clang-tidy's checks and the fuzz targets
    libclang-rt-14-dev     # libFuzzer and clang's sanitizer runtimes
    dpkg-dev file          # the Debian package build (dpkg-shlibdeps, dpkg-buildflags)
    lintian desktop-file-utils appstream # the package's checks
    mount                  # a small tmpfs, to fill a disk in the tests that need one
    tmux                   # a real terminal for zelkorctl's terminal tests
    ansible-core           # the Ansible road of contrib/ansible
    openbox                # a window manager for the real-window and screen reader roads
    util-linux iproute2    # unshare and ip: private namespaces (Orca alone, a resolver of its own)
)

# Another package tool (an unattended upgrade, a second test run) may hold the dpkg lock for a
# while: apt waits for it, up to five minutes, instead of failing at once.
ZELKOR_APT_WAIT=(-o DPkg::Lock::Timeout=300)

zelkor_install_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get "${ZELKOR_APT_WAIT[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${ZELKOR_APT_WAIT[@]}" install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null
    # Debian starts vsftpd as a system service on install; the tests run their own instances.
    if [[ " ${missing[*]} " == *" vsftpd "* ]]; then
        $sudo service vsftpd stop >/dev/null 2>&1 || true
    fi
}

# zelkor_configure <build dir> [extra cmake arguments...]
zelkor_configure() {
    local dir=$1
    shift
    cmake -S "$ZELKOR_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# zelkor_build <build dir> [extra cmake arguments...]
zelkor_build() {
    zelkor_configure "$@"
    cmake --build "$1" -j"$(nproc)"
}

# zelkor_build_preset <preset>: configures and builds one of CMakePresets.json's builds.
zelkor_build_preset() {
    (cd "$ZELKOR_ROOT" && cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$(nproc)")
}

# zelkor_debian_flags: sets ZELKOR_DEB_CXXFLAGS and ZELKOR_DEB_LDFLAGS to what a Debian package
# build compiles and links with (dpkg-buildflags, hardening=+all, source paths mapped from the
# tree's root). CMake reads no CPPFLAGS, so they go in front of the compiler's flags.
zelkor_debian_flags() {
    local flags
    flags=$(cd "$ZELKOR_ROOT" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)
    ZELKOR_DEB_CXXFLAGS=$(eval "$flags" && echo "$CPPFLAGS $CXXFLAGS")
    ZELKOR_DEB_LDFLAGS=$(eval "$flags" && echo "$LDFLAGS")
}

# zelkor_build_release: the default preset's build (tests, warnings as errors, compile commands)
# made with a Debian package build's flags in place of its build type, so that the package
# check ships the very programs the tests ran.
zelkor_build_release() {
    zelkor_debian_flags
    (cd "$ZELKOR_ROOT" && cmake --preset default -DCMAKE_BUILD_TYPE=None \
        "-DCMAKE_CXX_FLAGS=$ZELKOR_DEB_CXXFLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$ZELKOR_DEB_LDFLAGS" \
        "-DCMAKE_SHARED_LINKER_FLAGS=$ZELKOR_DEB_LDFLAGS" >/dev/null \
        && cmake --build --preset default -j"$(nproc)")
}
