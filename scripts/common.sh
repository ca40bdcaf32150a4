# Shared by the README's commands: installs what a fresh Debian 12 machine lacks and builds.
# Sourced, not run.

ZELKOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build, the program and the tests need.
ZELKOR_PACKAGES=(
    build-essential cmake qt6-base-dev qt6-base-dev-tools libgl-dev libssl-dev
    fonts-dejavu-core python3 python3-pyftpdlib vsftpd curl
    xvfb xdotool x11-utils x11-apps
    dbus at-spi2-core python3-pyatspi qt6-base-private-dev
    orca speech-dispatcher
    clang clang-format libclang-rt-14-dev
    dpkg-dev file desktop-file-utils appstream lintian
    mount tmux
    ansible-core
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
