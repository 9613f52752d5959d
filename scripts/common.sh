# Shared by scripts/demo and scripts/test: installs the Debian packages the
# project needs when they are missing, and builds.
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${WSD_BUILD_DIR:-$REPO/build}"

PACKAGES=(build-essential cmake pkg-config gsoap libgsoap-dev libglib2.0-dev libglib2.0-bin libxml2-dev libexpat1-dev
  libssl-dev libmicrohttpd-dev dbus-daemon dbus-bin googletest libgtest-dev libbenchmark-dev python3 python3-zeep python3-lxml
  python3-requests python3-gi python3-xmlschema curl valgrind clang libclang-rt-14-dev gnuplot-nox)

# Readiness for systemd (sd_notify) and systemd-analyze for the install test.
PACKAGES+=(libsystemd-dev systemd)

# The rules page's browser test: headless Chromium driven by Selenium.
PACKAGES+=(chromium chromium-driver python3-selenium)

ensure_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "missing packages; run:"
        echo "  sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
}

build() {
    local dir="${1:-$BUILD}"
    shift || true
    cmake -S "$REPO" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}

# The Node.js ONVIF client the end-to-end tests drive (npm onvif), installed
# with the machine's npm into tests/e2e/node from its package-lock.json.
# Without node/npm the tests that need it are skipped.
ensure_node_clients() {
    local dir="$REPO/tests/e2e/node"
    [ -d "$dir/node_modules/onvif" ] && return 0
    if ! command -v npm >/dev/null; then
        echo "npm not found: the npm onvif client tests will be skipped"
        return 0
    fi
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || echo "npm ci failed: the npm onvif client tests will be skipped"
}
