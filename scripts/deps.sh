# Installs the Debian packages the build and the tests need, when missing,
# and fetches Debian's sources; the root check and the bounded wait of every
# host script. Sourced by the scripts in scripts/ and router/.

# Stops the script unless it runs as root, with the lines given, each after
# "watchd: ".
need_root() {
    [ "$(id -u)" -eq 0 ] && return 0
    local line
    for line in "$@"; do echo "watchd: $line" >&2; done
    exit 1
}

# Runs COMMAND until it succeeds, every tenth of a second: 1 when SECONDS
# passed first.
wait_until() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "watchd: missing packages: ${missing[*]}; install them with your package manager" >&2
        exit 1
    fi
    need_root "missing packages: ${missing[*]}" "run as root, or first: sudo apt-get install ${missing[*]}"
    echo "watchd: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcjson-dev psmisc tar gzip)

# A deb-src entry for Debian 12 when apt has none (the package $1, or cjson,
# has no source to fetch).
need_deb_src() {
    if ! apt-get source --print-uris "${1:-cjson}" >/dev/null 2>&1; then
        echo "watchd: adding a deb-src entry for Debian's sources"
        cat >/etc/apt/sources.list.d/watchd-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
        apt-get update -qq
    fi
}

# Debian's source package $1, patches applied, unpacked at $2. Adds a deb-src
# entry for Debian 12 when apt has none.
fetch_source() {
    local pkg=$1 into=$2
    need_deb_src "$pkg"
    local fetch
    fetch=$(mktemp -d)
    if ! (cd "$fetch" && apt-get source -qq "$pkg" >/dev/null 2>&1); then
        echo "watchd: cannot fetch Debian's source of $pkg" >&2
        rm -rf "$fetch"
        exit 1
    fi
    rm -rf "$into"
    mkdir -p "$(dirname "$into")"
    mv "$fetch/$pkg"-*/ "$into"
    rm -rf "$fetch"
}
