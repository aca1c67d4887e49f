# Installs the Debian packages the build and the tests need, when missing,
# and fetches Debian's sources; the root check, the bounded wait and the kept
# build pieces of every host script. Sourced by the scripts in scripts/ and
# router/. What these functions say while they work (apt-get's lines
# included) goes to standard error: a function whose output is read back
# with $(...) may call them.

# 0 when dpkg has the foreign architecture $1. Its list is read whole:
# grep -q would end at the first match, and dpkg, still writing the next
# line, would die of SIGPIPE, which pipefail turns into a no.
has_foreign_arch() {
    case " $(dpkg --print-foreign-architectures | tr '\n' ' ') " in *" $1 "*) return 0 ;; esac
    return 1
}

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

# Runs COMMAND... (apt-get, dpkg --add-architecture) while no other script
# of this checkout's kind works on apt's lists or dpkg's database: CI builds
# the OpenWrt packages beside the other stages, and an apt-get update of one
# would otherwise pull the lists from under another's install or download.
# apt's own locks do not cover that: a download takes none. The lock is
# flock(2) on dpkg's folder, which every Debian has; nothing is created.
apt_locked() {
    flock /var/lib/dpkg "$@"
}

# Installs the Debian packages named that are missing (as root; stops the
# script otherwise).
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
    echo "watchd: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    # Another install on this machine holds dpkg's lock for a while: apt
    # waits for it up to 5 min, and says it is waiting.
    apt_locked apt-get -o DPkg::Lock::Timeout=300 update -qq >&2
    apt_locked apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" </dev/null >&2
}

# Sets kconfig items in the configuration FILE (BusyBox's .config):
# NAME=y turns CONFIG_NAME on, NAME=n off, each replacing what FILE said.
#   kconfig_set FILE NAME=y|n...
kconfig_set() {
    local file=$1 item
    shift
    for item in "$@"; do
        sed -i -e "/^CONFIG_${item%=*}=/d" -e "/^# CONFIG_${item%=*} is not set/d" "$file"
        if [ "${item#*=}" = y ]; then
            echo "CONFIG_${item%=*}=y" >>"$file"
        else
            echo "# CONFIG_${item%=*} is not set" >>"$file"
        fi
    done
}

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcjson-dev psmisc tar gzip)

# A deb-src entry for Debian 12 when apt has none (the package $1, or cjson,
# has no source to fetch).
need_deb_src() {
    if ! apt-get source --print-uris "${1:-cjson}" >/dev/null 2>&1; then
        echo "watchd: adding a deb-src entry for Debian's sources" >&2
        cat >/etc/apt/sources.list.d/watchd-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
        apt_locked apt-get -o DPkg::Lock::Timeout=300 update -qq >&2
    fi
}

# Debian's source package $1, patches applied, unpacked at $2. Adds a deb-src
# entry for Debian 12 when apt has none.
fetch_source() {
    local pkg=$1 into=$2
    need_deb_src "$pkg"
    local fetch
    fetch=$(mktemp -d)
    if ! (cd "$fetch" && apt_locked apt-get source -qq "$pkg" >/dev/null 2>&1); then
        echo "watchd: cannot fetch Debian's source of $pkg" >&2
        rm -rf "$fetch"
        exit 1
    fi
    rm -rf "$into"
    mkdir -p "$(dirname "$into")"
    mv "$fetch/$pkg"-*/ "$into"
    rm -rf "$fetch"
}

# Makes a piece that is kept for the next run, unless the one there was made
# from the same inputs: when DIR/.watchd-stamp does not hold KEY, says
# "watchd: WHAT" on standard error and runs COMMAND... (which makes DIR
# anew). The stamp is removed before COMMAND starts and written only after it
# succeeded, so a run stopped halfway, or one that failed, leaves none and
# the next run makes the piece again. COMMAND runs in a subshell with
# errexit, its output appended to LOG; on failure the log's end goes to
# standard error and the status is 1. Bash ignores errexit in a condition
# (`build_once ... || ...`, `x=$(f) || ...`, inside f too), where a failed
# step would pass unseen: called there, it refuses with status 2.
#   build_once DIR KEY LOG WHAT COMMAND...
build_once() {
    local dir=$1 key=$2 log=$3 what=$4 errexit=0 status
    shift 4
    [ "$(cat "$dir/.watchd-stamp" 2>/dev/null)" = "$key" ] && return 0
    case $- in *e*) errexit=1 ;; esac
    set +e
    (set -e; false; exit 0)
    status=$?
    [ "$errexit" = 0 ] || set -e
    if [ "$status" = 0 ]; then
        echo "watchd: build_once for $what was called in a condition, where bash ignores errexit" >&2
        return 2
    fi
    rm -f "$dir/.watchd-stamp"
    mkdir -p "$(dirname "$log")"
    echo "watchd: $what" >&2
    set +e
    (set -e; "$@") >>"$log" 2>&1 </dev/null
    status=$?
    [ "$errexit" = 0 ] || set -e
    if [ "$status" != 0 ]; then
        tail -n 30 "$log" >&2
        echo "watchd: $what failed (status $status); the whole log is $log" >&2
        return 1
    fi
    mkdir -p "$dir"
    echo "$key" >"$dir/.watchd-stamp.new" && mv -f "$dir/.watchd-stamp.new" "$dir/.watchd-stamp"
}
