#!/usr/bin/env bash
# watchd's package as OpenWrt's own build packed it (scripts/openwrt-sdk)
# for one CPU family: the binary for that CPU and byte order, dynamic against
# musl's loader of its ABI and cJSON alone, stripped, for 4 KiB pages; on a
# soft-float family not one FPU instruction in watchd nor in what the libc
# and cJSON packages install (a router without an FPU dies of SIGILL on the
# first); the control data with OpenWrt's dependencies, the conffile and
# base-files' install scripts; the layout the init script and watchd expect.
#   openwrt_sdk_test.sh ARCH PACKAGE CJSON LIBC APK [SDK]
# ARCH is a row of router/openwrt/targets.sh; PACKAGE is watchd_*.ipk or
# watchd-*.apk, CJSON and LIBC the packages built beside it, APK the host
# apk that reads .apk files, SDK the folder they were built in (where the
# unstripped files are, for MIPS16 code). Prints one line with the
# package's sizes; exits 1 with one line per fault.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/deps.sh"
. "$top/router/openwrt/targets.sh"
. "$top/router/openwrt/toolchain.sh"
[ $# -ge 4 ] || { echo "usage: openwrt_sdk_test.sh ARCH watchd_*.ipk|watchd-*.apk CJSON LIBC APK [SDK]" >&2; exit 2; }
arch=$1 pkg=$2 cjson=$3 libc=$4 apk=${5:-} sdk=${6:-}
target_row "$arch" || { echo "openwrt_sdk_test.sh: no CPU family $arch" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
faults=0
fault() {
    echo "watchd: $(basename "$pkg"): $*" >&2
    faults=$((faults + 1))
}

# The files, the control text (name: value lines) and the install scripts.
mkdir -p "$work/data" "$work/control"
case "$pkg" in
    *.ipk)
        tar -xzf "$pkg" -C "$work"
        tar -xzf "$work/data.tar.gz" -C "$work/data"
        tar -xzf "$work/control.tar.gz" -C "$work/control"
        control=$(cat "$work/control/control")
        depends=$(sed -n 's/^Depends: //p' <<<"$control")
        want_depends="libc, cJSON"
        installed=$(sed -n 's/^Installed-Size: //p' <<<"$control")
        conffiles=$(cat "$work/control/conffiles" 2>/dev/null || true)
        postinst=$(cat "$work/control/postinst" 2>/dev/null || true)
        prerm=$(cat "$work/control/prerm" 2>/dev/null || true)
        ;;
    *.apk)
        [ -x "$apk" ] || { echo "watchd: no host apk to read $pkg" >&2; exit 1; }
        "$apk" extract --allow-untrusted --destination "$work/data" "$pkg" >/dev/null
        control=$("$apk" adbdump "$pkg")
        # depends: a YAML list of names, which apk mkpkg sorts; the
        # scripts are block texts.
        depends=$(sed -n '/^  depends:/,/^  [a-z-]*:/p' <<<"$control" | sed -n 's/^    - //p' | paste -sd' ')
        want_depends="cJSON libc"
        installed=$(sed -n 's/^  installed-size: //p' <<<"$control")
        conffiles=$(cat "$work"/data/lib/apk/packages/watchd.conffiles 2>/dev/null || true)
        postinst=$(sed -n '/^  post-install:/,/^  [a-z-]*:/p' <<<"$control")
        prerm=$(sed -n '/^  pre-deinstall:/,/^  [a-z-]*:/p' <<<"$control")
        ;;
    *) echo "usage: openwrt_sdk_test.sh ARCH watchd_*.ipk|watchd-*.apk CJSON LIBC APK [SDK]" >&2; exit 2 ;;
esac

# The files of the libc and cJSON packages.
unpack() {
    mkdir -p "$2"
    case "$1" in
        *.ipk)
            mkdir -p "$2.ipk"
            tar -xzf "$1" -C "$2.ipk"
            tar -xzf "$2.ipk/data.tar.gz" -C "$2"
            ;;
        *) "$apk" extract --allow-untrusted --destination "$2" "$1" >/dev/null ;;
    esac
}
unpack "$cjson" "$work/cjson"
unpack "$libc" "$work/libc"

# What readelf calls the family's machine, and its byte order.
case "$arch" in
    aarch64*) machine=AArch64 ;;
    arm*) machine=ARM ;;
    i386*) machine="Intel 80386" ;;
    mips*) machine="MIPS R3000" ;;
    powerpc*) machine=PowerPC ;;
    riscv64*) machine=RISC-V ;;
    x86_64*) machine="Advanced Micro Devices X86-64" ;;
esac
case "$arch" in
    mips_* | powerpc*) order="big endian" ;;
    *) order="little endian" ;;
esac

bin=$work/data/usr/lib/watchd/bin/watchd
[ -f "$bin" ] || { fault "no /usr/lib/watchd/bin/watchd"; exit 1; }
interp=$(readelf -l "$bin" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd' ')
aligns=$(readelf -lW "$bin" | awk '$1 == "LOAD" { print $NF }' | sort -u | paste -sd' ')
sections=$(readelf -SW "$bin")
# A PIE whose code the loader never writes to: musl's loader applies no text
# relocation, and a program that needs one dies of SIGSEGV at its start.
# Start files of a non-PIE link make them (i386 links them without a word).
textrels=0
for file in "$bin" "$(readlink -f "$work/cjson/usr/lib/libcjson.so.1")" "$work/libc/lib/libc.so"; do
    [ ! -f "$file" ] || ! readelf -d "$file" | grep TEXTREL >/dev/null || textrels=$((textrels + 1))
done

# What, then the value found, then the value wanted.
checks=(
    "ELF interpreter|$interp|/lib/$t_loader"
    "NEEDED|$needed|libc.so libcjson.so.1"
    "alignment of the LOAD segments|$aligns|0x1000"
    "machine|$(readelf -h "$bin" | sed -n 's/ *Machine: *//p')|$machine"
    "ELF type|$(readelf -h "$bin" | sed -n 's/ *Type: *\([A-Z]*\).*/\1/p')|DYN"
    "files with text relocations (watchd, libcjson, libc.so)|$textrels|0"
    "byte order|$(readelf -h "$bin" | sed -n 's/ *Data: *2.s complement, //p')|$order"
    "libc package's loader|$(readlink "$work/libc/lib/$t_loader" || true)|libc.so"
    "cJSON package's library|$([ -f "$work/cjson/usr/lib/libcjson.so.1" ] || [ -L "$work/cjson/usr/lib/libcjson.so.1" ] && echo yes)|yes"
    "symbol table|$(grep -c ' \.symtab ' <<<"$sections" || true)|0"
    "debug sections|$(grep -c ' \.debug_' <<<"$sections" || true)|0"
    "control Depends|$depends|$want_depends"
    "conffiles|$(grep -x '/usr/lib/watchd/bin/config.*' <<<"$conffiles" | cut -d' ' -f1 || true)|/usr/lib/watchd/bin/config"
    "postinst calls default_postinst|$(grep -c 'default_postinst' <<<"$postinst" || true)|1"
    "prerm calls default_prerm|$(grep -c 'default_prerm' <<<"$prerm" || true)|1"
    "init script executable|$([ -x "$work/data/etc/init.d/watchd" ] && echo yes)|yes"
    "config beside watchd|$([ -f "$work/data/usr/lib/watchd/bin/config" ] && echo yes)|yes"
    "data directory|$([ -d "$work/data/usr/lib/watchd/data" ] && echo yes)|yes"
)
# The file whose disassembly shows the code of the packaged file $1. OpenWrt
# builds MIPS packages as MIPS16 where it can: without the symbols that mark
# MIPS16 functions, a disassembler reads their code as MIPS32 garbage (59
# "FPU instructions" in cJSON's). Such a file is read in its unstripped twin
# from the SDK: the same Build ID and the same bytes of code.
code_of() {
    local file=$1 id twin
    if ! readelf -h "$file" | grep 'mips16' >/dev/null; then
        echo "$file"
        return 0
    fi
    id=$(readelf -n "$file" | sed -n 's/.*Build ID: //p')
    [ -n "$sdk" ] && [ -n "$id" ] || return 1
    # Some files of that name are not ELF (libc.so is a linker script).
    while IFS= read -r twin; do
        [ "$(readelf -n "$twin" 2>/dev/null | sed -n 's/.*Build ID: //p')" = "$id" ] || continue
        readelf -S "$twin" | grep ' \.symtab ' >/dev/null || continue
        cmp -s <("$t_cross-objcopy" -O binary -j .text "$file" /dev/stdout) \
            <("$t_cross-objcopy" -O binary -j .text "$twin" /dev/stdout) || continue
        echo "$twin"
        return 0
    done < <(find "$sdk" -type f -name "$(basename "$file")" ! -path "$work/*")
    return 1
}

# Soft-float: the instructions of watchd, libc.so and libcjson counted in
# their disassembly (the ELF flags are the same either way).
fpu=
if [ "$t_float" = soft ]; then
    files=()
    for file in "$bin" "$work/libc/lib/libc.so" "$(readlink -f "$work/cjson/usr/lib/libcjson.so.1")"; do
        if code=$(code_of "$file"); then
            files+=("$code")
        else
            fault "${file#"$work"/*/}: MIPS16 code, and no unstripped twin in '$sdk' to read it with its symbols"
        fi
    done
    [ ${#files[@]} -eq 0 ] || fpu=$(target_fpu_count "$arch" "${files[@]}" 2>/dev/null)
    checks+=("FPU instructions in watchd, libc.so and libcjson|$fpu|0")
fi

for check in "${checks[@]}"; do
    IFS='|' read -r what got want <<<"$check"
    [ "$got" = "$want" ] || fault "$what: '$got', wanted '$want'"
done

echo "watchd: $(basename "$pkg"): $(stat -c %s "$pkg") bytes, Installed-Size $installed," \
    "watchd $(stat -c %s "$bin") bytes; interpreter $interp; NEEDED $needed; Depends $depends${fpu:+; FPU instructions $fpu}"
[ "$faults" -eq 0 ] || exit 1
