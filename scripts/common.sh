# Shared by the scripts: installs the Debian packages a command needs when
# they are missing, and builds.
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${WSD_BUILD_DIR:-$REPO/build}"

# What each command needs, on a fresh Debian 12: scripts/demo builds and
# runs (BUILD_PACKAGES); scripts/test adds its test tools (TEST_PACKAGES);
# scripts/ci-extra and bench/run add theirs. .ci/run installs them all.
# The build compiles the unit tests too (GoogleTest), and libsystemd for
# readiness (sd_notify), Eclipse Paho's MQTT client for the event brokers;
# the demo runs a private bus and creates its rules with curl; zlib
# compresses the rules page's files; libjpeg encodes the snapshot.
BUILD_PACKAGES=(build-essential cmake pkg-config gsoap libgsoap-dev libglib2.0-dev libglib2.0-bin libxml2-dev
  libexpat1-dev libssl-dev libmicrohttpd-dev libcurl4-openssl-dev libsystemd-dev dbus-daemon dbus-bin googletest
  libgtest-dev curl libpaho-mqtt-dev zlib1g-dev libjpeg62-turbo-dev)
# The end-to-end tests' ONVIF clients and checks, iproute2 for the
# discovery test's network namespace, systemd-analyze for the install test,
# the rules page's browser test (headless Chromium driven by Selenium), and
# the event broker tests' MQTT broker and client (also the demo's --mqtt).
TEST_PACKAGES=(python3 python3-zeep python3-lxml python3-requests python3-gi python3-xmlschema iproute2 systemd
  chromium chromium-driver python3-selenium mosquitto mosquitto-clients python3-paho-mqtt)
# The layout check (clang-format), sanitizer and valgrind runs, the fuzz
# targets (clang with libFuzzer).
EXTRA_PACKAGES=(clang-format-14 valgrind clang libclang-rt-14-dev)
# The Debian packages' check (scripts/package): lintian; dpkg-shlibdeps
# comes with build-essential.
PACKAGE_PACKAGES=(lintian)
# The benchmarks' plots (bench/run installs nginx itself for --peer).
BENCH_PACKAGES=(gnuplot-nox)

# ONVIF's WSDL/XSD set, reference data the project does not carry
# (tests/reference-set.txt lists what the tests read of it and where to get
# it): ONVIF_WSDL_DIR, else ../shared/onvif-wsdl beside the checkout.
# reference_set_missing prints the first file of it that is missing
# (nothing when the set is complete).
export ONVIF_WSDL_DIR="${ONVIF_WSDL_DIR:-$(cd "$REPO/.." && pwd)/shared/onvif-wsdl}"
REFERENCE_SET_HELP="set ONVIF_WSDL_DIR to the set or put it at ../shared/onvif-wsdl (ONVIF publishes its WSDL and XSD files at github.com/onvif/specs, folder wsdl; tests/reference-set.txt lists what the tests read)"
reference_set_missing() {
    local f
    while read -r f; do
        case "$f" in '' | '#'*) continue ;; esac
        [ -e "$ONVIF_WSDL_DIR/$f" ] || { echo "$ONVIF_WSDL_DIR/$f"; return 0; }
    done <"$REPO/tests/reference-set.txt"
}

# ensure_packages PACKAGE...: installs those that are missing (as root), or
# says how and stops.
ensure_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
    else
        echo "missing packages; run:"
        echo "  sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
}

build() {
    local dir="${1:-$BUILD}"
    shift || true
    cmake -S "$REPO" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSD_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}

# The Node.js ONVIF clients the end-to-end tests drive (npm onvif and
# node-onvif) and the accessibility checker the browser tests inject
# (axe-core), installed with the machine's npm into tests/e2e/node from its
# package-lock.json. Without node/npm the tests that need them are skipped.
ensure_node_clients() {
    local dir="$REPO/tests/e2e/node"
    [ -d "$dir/node_modules/onvif" ] && [ -d "$dir/node_modules/node-onvif" ] && [ -d "$dir/node_modules/axe-core" ] && return 0
    if ! command -v npm >/dev/null; then
        echo "npm not found: the npm client tests will be skipped"
        return 0
    fi
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || echo "npm ci failed: the npm client tests will be skipped"
}
