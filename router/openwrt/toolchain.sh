# The compiler that stands in for OpenWrt's toolchain of each row of
# targets.sh: Debian's cross gcc for the row, behind wrappers that compile
# against musl built for the row's CPU and float flags and link with musl
# alone. Sourced from bash after scripts/deps.sh and router/openwrt/targets.sh,
# from the top of the checkout.
#   target_toolchain ARCH
#       Makes build-targets/ARCH/ (kept while the row, musl's version, gcc's
#       version and this file are the same) and sets tc_dir to it:
#         sysroot/include  musl's headers and the kernel headers of Debian's
#                          cross package (linux asm asm-generic mtd)
#         sysroot/lib      musl's start files, libc.a, libc.so, the row's
#                          loader as a link to libc.so, libssp_nonshared.a,
#                          libgcc_s.so.1 and,
#                          where the row has no FPU, libsoftfp.a: libgcc's
#                          floating-point and integer helpers built without
#                          one, and gcc's crtbegin and crtend files
#         bin/cc, bin/c++  Debian's gcc and g++ with the row's flags against
#                          that sysroot alone (libstdc++'s headers, never its
#                          library); -static and -shared work
#         bin/ar, as, ld, nm, objcopy, objdump, ranlib, readelf, size,
#             strings, strip   Debian's binutils for the row
#       musl is Debian's musl-dev where the row names a Debian architecture,
#       else Debian's musl source built with the row's flags. What it says
#       while it works goes to standard error and build-targets/ARCH.log.
#   target_fpu_count ARCH FILE...
#       Prints how many FPU instructions FILEs (objects, archives, programs,
#       libraries) hold, each file's count on standard error.

# t_arch, t_cross and the other columns are target_row's.
# shellcheck disable=SC2154

TARGET_TOOLCHAIN_FILE=$(readlink -f "${BASH_SOURCE[0]}")
# Force-included by c++: libstdc++'s headers test glibc's version.
TARGET_TOOLCHAIN_COMPAT=${TARGET_TOOLCHAIN_FILE%/router/openwrt/toolchain.sh}/cmake/musl-compat.h
TARGET_TOOLCHAIN_RELR=${TARGET_TOOLCHAIN_FILE%/toolchain.sh}/musl-relr.patch

# The binutils each row's bin/ links to.
TARGET_TOOLS=(ar as ld nm objcopy objdump ranlib readelf size strings strip)

# What the rows without an FPU take from gcc's sources instead of Debian's
# libgcc, which is built for an FPU even where it defines these: soft-fp's
# single and double arithmetic, compares and conversions; from libgcc2.c the
# complex products and quotients and integer powers, and its integer helpers
# too, so that a link takes nothing marked hard-float (ld warns of each).
TARGET_SOFTFP_FUNCS=(addsf3 subsf3 mulsf3 divsf3 negsf2 eqsf2 gesf2 lesf2 unordsf2
    adddf3 subdf3 muldf3 divdf3 negdf2 eqdf2 gedf2 ledf2 unorddf2
    fixsfsi fixunssfsi floatsisf floatunsisf fixsfdi fixunssfdi floatdisf floatundisf
    fixdfsi fixunsdfsi floatsidf floatunsidf fixdfdi fixunsdfdi floatdidf floatundidf
    extendsfdf2 truncdfsf2)
TARGET_LIBGCC2_FUNCS=(muldc3 divdc3 mulsc3 divsc3 powidf2 powisf2
    muldi3 negdi2 lshrdi3 ashldi3 ashrdi3 cmpdi2 ucmpdi2 divdi3 moddi3 divmoddi4 udivdi3
    umoddi3 udivmoddi4 absvsi2 absvdi2 addvsi3 addvdi3 subvsi3 subvdi3 mulvsi3 mulvdi3
    negvsi2 negvdi2 ffssi2 ffsdi2 clz clzsi2 clzdi2 ctzsi2 ctzdi2 popcount_tab popcountsi2
    popcountdi2 paritysi2 paritydi2 bswapsi2 bswapdi2 clrsbsi2 clrsbdi2)

# Debian's compiler package of the row: the cross one, or the native one
# where the row is this machine's.
toolchain_native() { [ "$(gcc -dumpmachine 2>/dev/null)" = "$t_cross" ]; }

# The row's packages, installed when missing: its cross gcc and g++, musl-dev
# of its Debian architecture (added to dpkg's first), libgcc's sources for a
# row without an FPU, dpkg-dev to fetch musl's source.
toolchain_packages() {
    local pkgs=()
    if toolchain_native; then
        pkgs+=(gcc g++)
    else
        pkgs+=("gcc-${t_cross//_/-}" "g++-${t_cross//_/-}")
    fi
    if [ "$t_musl" = source ]; then
        pkgs+=(dpkg-dev)
    else
        if [ "$t_musl" != "$(dpkg --print-architecture)" ] &&
            ! has_foreign_arch "$t_musl"; then
            need_root "Debian's musl for $t_musl needs dpkg --add-architecture $t_musl"
            echo "watchd: dpkg --add-architecture $t_musl" >&2
            apt_locked dpkg --add-architecture "$t_musl"
            apt_locked apt-get -o DPkg::Lock::Timeout=300 update -qq >&2
        fi
        pkgs+=("musl:$t_musl" "musl-dev:$t_musl")
    fi
    [ "$t_float" = soft ] && pkgs+=(gcc-12-source)
    need_packages "${pkgs[@]}"
}

# Debian's musl source, unpacked at $1, with DT_RELR in its dynamic linker
# (musl-relr.patch). A piece of build_once.
toolchain_musl_source() {
    fetch_source musl "$1"
    patch -s -d "$1" -p1 <"$TARGET_TOOLCHAIN_RELR"
}

# The parts of gcc 12's source that libsoftfp.a is built from (soft-fp,
# libgcc2.c and its header, each CPU's sfp-machine.h, longlong.h), from
# Debian's gcc-12-source, at $1. A piece of build_once.
toolchain_libgcc_source() {
    local into=$1 tarball
    for tarball in /usr/src/gcc-12/gcc-12*.tar.xz; do break; done
    rm -rf "$into"
    mkdir -p "$into"
    tar -xJf "$tarball" -C "$into" --strip-components=1 --wildcards '*/libgcc/soft-fp/*' \
        '*/libgcc/libgcc2.c' '*/libgcc/libgcc2.h' '*/libgcc/config/*/sfp-machine.h' '*/include/longlong.h'
}

# The folder of Debian's libgcc for the row's flags.
toolchain_libgcc_dir() {
    # shellcheck disable=SC2086
    dirname "$("$t_cross-gcc" $t_cflags -print-libgcc-file-name)"
}

# Where Debian keeps the kernel headers and libstdc++'s headers of the row:
# below /usr/<triplet>/include for a cross compiler, /usr/include for the
# machine's own.
toolchain_usr_include() {
    if toolchain_native; then echo /usr/include; else echo "/usr/$t_cross/include"; fi
}

# libsoftfp.a at $2 from libgcc's sources at $1, built with the row's flags
# in $3. Hidden, as libgcc.a's helpers are: a shared library linked with it
# keeps them to itself.
toolchain_softfp() {
    local src=$1 out=$2 obj=$3 cpu func gcc_inc
    case "$t_cross" in
        mips*) cpu=mips ;;
        powerpc*) cpu=rs6000 ;;
        *) echo "no soft-fp machine description for $t_cross" >&2; return 1 ;;
    esac
    gcc_inc=$("$t_cross-gcc" -print-file-name=include)
    rm -rf "$obj"
    mkdir -p "$obj/stub"
    # libgcc2.c's headers from gcc's own build: only the word size matters
    # for these functions; -fbuilding-libgcc gives the modes' macros.
    for func in tconfig.h coretypes.h libgcc_tm.h; do : >"$obj/stub/$func"; done
    printf '%s\n' '#include <stddef.h>' 'extern void abort(void) __attribute__((__noreturn__));' \
        >"$obj/stub/tsystem.h"
    printf '%s\n' '#define MIN_UNITS_PER_WORD __SIZEOF_LONG__' \
        '#define LIBGCC2_UNITS_PER_WORD __SIZEOF_LONG__' >"$obj/stub/tm.h"
    # shellcheck disable=SC2206
    local cc=("$t_cross-gcc" $t_cflags -O2 -fPIC -fvisibility=hidden -fno-stack-protector
        -ffreestanding -nostdinc -isystem "$gcc_inc" -fbuilding-libgcc -DIN_LIBGCC2 -DHIDE_EXPORTS
        -I"$obj/stub" -I"$src/libgcc/config/$cpu" -I"$src/libgcc/soft-fp" -I"$src/libgcc"
        -I"$src/include")
    [ "$t_cross" != "${t_cross#powerpc}" ] && cc+=(-mlong-double-64)
    for func in "${TARGET_SOFTFP_FUNCS[@]}"; do
        nice -n 10 "${cc[@]}" -c "$src/libgcc/soft-fp/$func.c" -o "$obj/$func.o"
    done
    for func in "${TARGET_LIBGCC2_FUNCS[@]}"; do
        nice -n 10 "${cc[@]}" -DL_"$func" -c "$src/libgcc/libgcc2.c" -o "$obj/_$func.o"
    done
    rm -f "$out"
    "$t_cross-ar" rcs "$out" "$obj"/*.o
}

# musl from Debian's source at $1 built in $2 with the row's flags and
# installed into the sysroot $3; its compiler runtime is libsoftfp.a ahead of
# the sysroot's libgcc.a where the row has no FPU, so libc.so carries those
# helpers itself.
toolchain_musl_build() {
    local src=$1 obj=$2 sysroot=$3 libcc cflags=$t_cflags
    libcc="$(toolchain_libgcc_dir)/libgcc.a"
    [ "$t_float" = soft ] && libcc="$sysroot/lib/libsoftfp.a $sysroot/lib/libgcc.a"
    # musl's configure refuses powerpc's 128-bit IBM long double.
    [ "$t_cross" != "${t_cross#powerpc}" ] && cflags="$cflags -mlong-double-64"
    rm -rf "$obj"
    mkdir -p "$obj"
    (cd "$obj" && "$src/configure" --target="$t_cross" --prefix=/ --syslibdir=/lib \
        CC="$t_cross-gcc $cflags" CROSS_COMPILE="$t_cross-" LIBCC="$libcc")
    nice -n 10 make -C "$obj" -j2
    make -C "$obj" DESTDIR="$sysroot" install-headers install-libs
    # Its install links the loader to /lib/libc.so: the sysroot's own.
    rm -f "$sysroot/lib/$t_loader"
    if [ -n "$(ls "$sysroot"/lib/ld-musl-* 2>/dev/null)" ]; then
        echo "musl built for $t_arch names its loader $(ls "$sysroot"/lib/ld-musl-*), not $t_loader" >&2
        return 1
    fi
}

# musl from Debian's musl and musl-dev of the row's Debian architecture,
# copied into the sysroot $1.
toolchain_musl_debian() {
    local sysroot=$1 multiarch
    multiarch=$(dpkg -L "musl-dev:$t_musl" | sed -n 's|^/usr/lib/\([^/]*-musl[^/]*\)$|\1|p' | head -n 1)
    [ -n "$multiarch" ] || { echo "musl-dev:$t_musl has no /usr/lib/<triplet>" >&2; return 1; }
    dpkg -L "musl:$t_musl" | grep -x "/lib/$t_loader" >/dev/null || {
        echo "Debian's musl for $t_musl has no /lib/$t_loader" >&2
        return 1
    }
    cp -a "/usr/include/$multiarch/." "$sysroot/include/"
    cp -a "/usr/lib/$multiarch"/*.o "/usr/lib/$multiarch"/*.a "$sysroot/lib/"
    cp "/lib/$multiarch/libc.so" "$sysroot/lib/libc.so"
}

# A copy at $2 of Debian's libgcc archive $1 without split stacks' members,
# which libgcc keeps to the static library (on powerpc they ask for symbols
# that only powerpc64's define). Where the row has no FPU also without the
# members that define a symbol of libsoftfp.a ($3) or hold an FPU
# instruction, and the rest no longer marked hard-float: ld refuses to mix
# float ABIs on powerpc (the -Os register save helpers come from here) and
# warns on MIPS.
toolchain_libgcc_copy() {
    local archive=$1 out=$2 softfp=${3:-} drop
    cp "$archive" "$out"
    drop=$("$t_cross-ar" t "$out" | grep morestack || true)
    if [ "$t_float" = soft ]; then
        drop+=$'\n'$(awk 'NR == FNR { if (NF == 3) soft[$3] = 1; next }
            NF == 3 && ($3 in soft) { split($1, p, ":"); print p[2] }' \
            <("$t_cross-nm" --defined-only -g "$softfp") <("$t_cross-nm" -A --defined-only -g "$out" 2>/dev/null))
        drop+=$'\n'$(toolchain_disassemble "$out" | toolchain_fpu_awk members)
    fi
    drop=$(echo "$drop" | sed '/^$/d' | sort -u)
    # shellcheck disable=SC2086
    [ -z "$drop" ] || "$t_cross-ar" d "$out" $drop
    if [ "$t_float" = soft ]; then
        "$t_cross-objcopy" --remove-section .gnu.attributes --remove-section .MIPS.abiflags "$out"
        [ "$(target_fpu_count "$t_arch" "$out")" = 0 ]
    fi
}

# libgcc_s.so.1 in the sysroot $1, as the toolchain's libgcc package ships
# it: linked from libgcc's static archives against this musl (Debian has no
# musl libgcc_s). Debian's libgcc.a keeps its helpers hidden, so the library
# exports none of them.
toolchain_libgcc_s() {
    local sysroot=$1 obj=$2 libgcc shim=() archives=()
    libgcc=$(toolchain_libgcc_dir)
    if [ "$t_float" = soft ]; then
        archives=("$sysroot/lib/libsoftfp.a" "$sysroot/lib/libgcc.a" "$sysroot/lib/libgcc_eh.a")
    else
        mkdir -p "$obj/libgcc"
        toolchain_libgcc_copy "$libgcc/libgcc.a" "$obj/libgcc/libgcc.a"
        toolchain_libgcc_copy "$libgcc/libgcc_eh.a" "$obj/libgcc/libgcc_eh.a"
        archives=("$obj/libgcc/libgcc.a" "$obj/libgcc/libgcc_eh.a")
    fi
    if [ "$t_cross" = aarch64-linux-gnu ]; then
        # Its atomics' start-up asks glibc's __getauxval: musl's getauxval.
        printf '%s\n' 'extern unsigned long getauxval(unsigned long);' \
            '__attribute__((visibility("hidden"))) unsigned long __getauxval(unsigned long t)' \
            '{ return getauxval(t); }' >"$obj/getauxval.c"
        shim=("$obj/getauxval.c")
    fi
    # shellcheck disable=SC2086
    "$t_cross-gcc" $t_cflags -shared -nostdlib -fPIC -O2 -o "$sysroot/lib/libgcc_s.so.1" \
        -Wl,-soname,libgcc_s.so.1 "${shim[@]}" -Wl,--whole-archive "${archives[@]}" \
        -Wl,--no-whole-archive -L"$sysroot/lib" -lc
    ln -sfn libgcc_s.so.1 "$sysroot/lib/libgcc_s.so"
}

# Where the row has no FPU: gcc's crtbegin and crtend files in the sysroot
# $1, Debian's without the sections that mark them hard-float (the GNU
# attributes, MIPS's ABI flags; they hold no FPU instruction, which is
# checked), so that ld warns of a hard-float object only where one is linked.
toolchain_soft_crt() {
    local sysroot=$1 libgcc crt
    libgcc=$(toolchain_libgcc_dir)
    for crt in crtbegin.o crtbeginS.o crtbeginT.o crtend.o crtendS.o; do
        if [ "$(target_fpu_count "$t_arch" "$libgcc/$crt")" != 0 ]; then
            echo "$libgcc/$crt holds FPU instructions" >&2
            return 1
        fi
        "$t_cross-objcopy" --remove-section .gnu.attributes --remove-section .MIPS.abiflags \
            "$libgcc/$crt" "$sysroot/lib/$crt"
    done
}

# bin/cc and bin/c++ in the toolchain $1: Debian's gcc and g++ for the row
# with its flags, against the sysroot alone. A link takes musl's start files
# and libc, then libsoftfp.a where the row has no FPU, then libgcc static;
# the default search paths (the host's glibc) are left out. The wrappers
# find the sysroot beside themselves, so the folder may move.
toolchain_wrappers() {
    local tc=$1 name libgcc crt gcc_inc gcc_major cxx cxx_target usr_inc flags=$t_cflags pie=0
    libgcc=$(toolchain_libgcc_dir)
    crt=$libgcc
    gcc_inc=$("$t_cross-gcc" -print-file-name=include)
    gcc_major=$("$t_cross-gcc" -dumpversion)
    usr_inc=$(toolchain_usr_include)
    cxx=$usr_inc/c++/$gcc_major
    if toolchain_native; then cxx_target=$usr_inc/$t_cross/c++/$gcc_major; else cxx_target=$cxx/$t_cross; fi
    # Read whole: grep -q ends at the match, and gcc, still writing its
    # unbuffered stderr, dies of SIGPIPE, which pipefail made a "no" now
    # and then (non-PIE start files in PIE programs: a link error on ARM,
    # text relocations that musl's loader dies on, on i386).
    case "$("$t_cross-gcc" -v 2>&1)" in *--enable-default-pie*) pie=1 ;; esac
    # musl's long double on powerpc is double, as its headers say.
    [ "$t_cross" != "${t_cross#powerpc}" ] && flags="$flags -mlong-double-64"
    # Debian's gcc calls out-of-line atomics whose libgcc.a helper asks
    # glibc's __getauxval: inline ones, as OpenWrt's gcc for musl.
    [ "$t_cross" = aarch64-linux-gnu ] && flags="$flags -mno-outline-atomics"
    local gcc_libs="$libgcc/libgcc.a $libgcc/libgcc_eh.a"
    # What the wrappers expand themselves is in single quotes.
    # shellcheck disable=SC2016
    if [ "$t_float" = soft ]; then
        gcc_libs='$sysroot/lib/libsoftfp.a $sysroot/lib/libgcc.a $sysroot/lib/libgcc_eh.a'
        crt='$sysroot/lib'
    fi
    cp "$TARGET_TOOLCHAIN_COMPAT" "$tc/sysroot/include/glibc-prereq-compat.h"
    for name in cc c++; do
        # shellcheck disable=SC2016
        local driver=gcc inc='-isystem $sysroot/include -isystem '"$gcc_inc"
        if [ "$name" = c++ ]; then
            driver=g++
            inc="-isystem $cxx -isystem $cxx_target $inc -include \$sysroot/include/glibc-prereq-compat.h"
        fi
        cat >"$tc/bin/$name" <<WRAP
#!/bin/bash
# Stand-in for OpenWrt's $driver for $t_arch: Debian's $t_cross-$driver against musl.
self=\$(readlink -f "\$0")
sysroot=\${self%/bin/*}/sysroot
args=() link=1 shared=0 static=0 pie=$pie start=1 libs=1
for a in "\$@"; do
    case "\$a" in
        -fhonour-copts) continue ;;
        -c | -S | -E | -M | -MM | -r | --version | --help | -dump* | -print-*) link=0 ;;
        -shared) shared=1 ;;
        -static) static=1 pie=0 ;;
        -static-pie) static=1 pie=1 ;;
        -pie) pie=1 ;;
        -no-pie) pie=0 ;;
        -nostdlib) start=0 libs=0 ;;
        -nostartfiles) start=0 ;;
        -nodefaultlibs) libs=0 ;;
    esac
    args+=("\$a")
done
[ "\$*" = -v ] && link=0
cc=($t_cross-$driver $flags -mmusl -nostdinc $inc)
[ "\$link" = 1 ] || exec "\${cc[@]}" "\${args[@]}"
first=() last=() lib=()
if [ "\$start" = 1 ]; then
    if [ "\$shared" = 1 ]; then
        first=(\$sysroot/lib/crti.o $crt/crtbeginS.o) last=($crt/crtendS.o \$sysroot/lib/crtn.o)
    elif [ "\$static" = 1 ] && [ "\$pie" = 1 ]; then
        first=(\$sysroot/lib/rcrt1.o \$sysroot/lib/crti.o $crt/crtbeginS.o) last=($crt/crtendS.o \$sysroot/lib/crtn.o)
    elif [ "\$static" = 1 ]; then
        first=(\$sysroot/lib/crt1.o \$sysroot/lib/crti.o $crt/crtbeginT.o) last=($crt/crtend.o \$sysroot/lib/crtn.o)
    elif [ "\$pie" = 1 ]; then
        first=(\$sysroot/lib/Scrt1.o \$sysroot/lib/crti.o $crt/crtbeginS.o) last=($crt/crtendS.o \$sysroot/lib/crtn.o)
    else
        first=(\$sysroot/lib/crt1.o \$sysroot/lib/crti.o $crt/crtbegin.o) last=($crt/crtend.o \$sysroot/lib/crtn.o)
    fi
fi
[ "\$libs" = 1 ] && lib=(-Wl,--start-group $gcc_libs -lc -lssp_nonshared -Wl,--end-group)
[ "\$static" = 1 ] || [ "\$shared" = 1 ] || lib+=(-Wl,-dynamic-linker,/lib/$t_loader)
exec "\${cc[@]}" -nostdlib -Wl,-nostdlib -L\$sysroot/lib "\${first[@]}" "\${args[@]}" "\${lib[@]}" "\${last[@]}"
WRAP
        chmod 0755 "$tc/bin/$name"
    done
    local tool
    for tool in "${TARGET_TOOLS[@]}"; do
        ln -sfn "$(command -v "$t_cross-$tool")" "$tc/bin/$tool"
    done
}

# libssp_nonshared.a in the sysroot $1, as gcc for musl links it: a hidden
# __stack_chk_fail_local calling musl's __stack_chk_fail, which the
# stack protector's checks call in position-independent code on i386 and
# 32-bit powerpc. Built in $2.
toolchain_ssp_nonshared() {
    local sysroot=$1 obj=$2
    printf '%s\n' 'extern void __stack_chk_fail(void);' \
        '__attribute__((visibility("hidden"))) void __stack_chk_fail_local(void) { __stack_chk_fail(); }' \
        >"$obj/ssp_nonshared.c"
    # shellcheck disable=SC2086
    "$t_cross-gcc" $t_cflags -O2 -fPIC -fno-stack-protector -c "$obj/ssp_nonshared.c" \
        -o "$obj/ssp_nonshared.o"
    rm -f "$sysroot/lib/libssp_nonshared.a"
    "$t_cross-ar" rcs "$sysroot/lib/libssp_nonshared.a" "$obj/ssp_nonshared.o"
}

# The kernel headers of Debian's cross package for the row, in the sysroot $1.
toolchain_kernel_headers() {
    local sysroot=$1 usr_inc dir
    usr_inc=$(toolchain_usr_include)
    for dir in linux asm asm-generic mtd; do
        if [ -d "$usr_inc/$dir" ]; then
            cp -a "$usr_inc/$dir" "$sysroot/include/"
        elif toolchain_native && [ -d "$usr_inc/$t_cross/$dir" ]; then
            cp -a "$usr_inc/$t_cross/$dir" "$sysroot/include/"
        else
            echo "no kernel headers $dir for $t_cross in $usr_inc" >&2
            return 1
        fi
    done
}

# The whole toolchain of the row at $1, from the shared sources below $2. A
# piece of build_once.
toolchain_make() {
    local tc=$1 src=$2
    rm -rf "$tc"
    mkdir -p "$tc/bin" "$tc/sysroot/include" "$tc/sysroot/lib" "$tc/obj"
    if [ "$t_float" = soft ]; then
        toolchain_softfp "$src/libgcc" "$tc/sysroot/lib/libsoftfp.a" "$tc/obj/softfp"
        toolchain_libgcc_copy "$(toolchain_libgcc_dir)/libgcc.a" "$tc/sysroot/lib/libgcc.a" \
            "$tc/sysroot/lib/libsoftfp.a"
        toolchain_libgcc_copy "$(toolchain_libgcc_dir)/libgcc_eh.a" "$tc/sysroot/lib/libgcc_eh.a" \
            "$tc/sysroot/lib/libsoftfp.a"
    fi
    if [ "$t_musl" = source ]; then
        toolchain_musl_build "$src/musl" "$tc/obj/musl" "$tc/sysroot"
    else
        toolchain_musl_debian "$tc/sysroot"
    fi
    ln -sfn libc.so "$tc/sysroot/lib/$t_loader"
    toolchain_kernel_headers "$tc/sysroot"
    toolchain_ssp_nonshared "$tc/sysroot" "$tc/obj"
    [ "$t_float" != soft ] || toolchain_soft_crt "$tc/sysroot"
    toolchain_libgcc_s "$tc/sysroot" "$tc/obj"
    toolchain_wrappers "$tc"
}

# Waits up to an hour for the lock file $1 on descriptor toolchain_lock_fd,
# which another run making the same piece holds.
toolchain_lock() {
    exec {toolchain_lock_fd}>>"$1"
    flock -w 3600 "$toolchain_lock_fd" && return 0
    echo "watchd: waited 3600 s for another run to finish making $2 (lock $1)" >&2
    exec {toolchain_lock_fd}>&-
    return 1
}

target_toolchain() {
    target_row "$1" || { echo "watchd: no row for architecture '$1' in targets.sh" >&2; return 1; }
    local out=$PWD/build-targets tc musl_version gcc_version key status=0
    tc=$out/$t_arch
    mkdir -p "$out/src"
    toolchain_packages
    # The shared sources, one run at a time.
    toolchain_lock "$out/src/.lock" "the musl and libgcc sources" || return 1
    if [ "$t_musl" = source ]; then
        build_once "$out/src/musl" "musl $(apt-cache policy musl-dev | sed -n 's/ *Candidate: //p') $(sha256sum <"$TARGET_TOOLCHAIN_RELR" | cut -c1-16)" \
            "$out/src.log" "toolchain: Debian's musl source" toolchain_musl_source "$out/src/musl"
        status=$?
    fi
    if [ "$status" = 0 ] && [ "$t_float" = soft ]; then
        build_once "$out/src/libgcc" "gcc $(dpkg-query -W -f='${Version}' gcc-12-source)" \
            "$out/src.log" "toolchain: libgcc's sources from gcc-12-source" \
            toolchain_libgcc_source "$out/src/libgcc"
        status=$?
    fi
    exec {toolchain_lock_fd}>&-
    [ "$status" = 0 ] || return "$status"
    if [ "$t_musl" = source ]; then
        musl_version="source $(head -n 1 "$out/src/musl/debian/changelog"), $(cat "$out/src/musl/.watchd-stamp")"
    else
        musl_version="musl-dev:$t_musl $(dpkg-query -W -f='${Version} ' "musl-dev:$t_musl" "musl:$t_musl")"
    fi
    gcc_version=$("$t_cross-gcc" --version | head -n 1)
    [ "$t_float" != soft ] || gcc_version="$gcc_version, $(cat "$out/src/libgcc/.watchd-stamp")"
    key=$(printf '%s\n' "$(target_row_text "$t_arch")" "$musl_version" "$gcc_version" \
        "$(sha256sum "$TARGET_TOOLCHAIN_FILE" "$TARGET_TOOLCHAIN_COMPAT" | cut -d' ' -f1)" |
        sha256sum | cut -c1-32)
    toolchain_lock "$out/.$t_arch.lock" "the toolchain for $t_arch" || return 1
    build_once "$tc" "$key" "$out/$t_arch.log" \
        "toolchain $t_arch: Debian's $t_cross-gcc with musl ($musl_version), $t_float float" \
        toolchain_make "$tc" "$out/src"
    status=$?
    exec {toolchain_lock_fd}>&-
    [ "$status" = 0 ] || return "$status"
    # shellcheck disable=SC2034 # read by the caller
    tc_dir=$tc
}

# The row of architecture $1 as targets.sh writes it.
target_row_text() {
    local row
    for row in "${OPENWRT_TARGETS[@]}"; do
        [ "${row%%|*}" = "$1" ] && echo "$row"
    done
}

# The disassembly of the object, archive or program $1 for
# toolchain_fpu_awk. PowerPC's disassembler reads SPE's opcodes as AltiVec's
# unless told the CPU, and with the e500's it shows the classic FPU's as
# data: both, the second after a line "@@ spe".
toolchain_disassemble() {
    "$t_cross-objdump" -d --no-show-raw-insn "$1"
    case "$t_cross" in
        powerpc*)
            echo "@@ spe"
            "$t_cross-objdump" -d --no-show-raw-insn -M e500x2 "$1"
            ;;
    esac
}

# How many FPU instructions the disassembly on standard input holds (with
# "members": the names of the archive's members that hold one), by the
# mnemonics and registers of the family of the row's compiler: MIPS's
# coprocessor 1 (its loads, stores, moves and branches, the .s/.d/.ps
# formats, the $f registers), PowerPC's classic FPU (f*, its loads and
# stores, the FPSCR moves) and SPE's floating point (ef*, evfs*); for the
# others their FP and vector registers and mnemonics. Not SPE's 64-bit
# loads and stores of the general registers (evldd, evstdd): musl's setjmp
# and longjmp save their upper halves with them where AT_HWCAP says the CPU
# has SPE, as the e500 of powerpc_8548 does.
toolchain_fpu_awk() {
    local family mode=${1:-count}
    case "$t_cross" in
        mips*) family=mips ;;
        powerpc*) family=ppc ;;
        riscv*) family=riscv ;;
        aarch64*) family=aarch64 ;;
        arm*) family=arm ;;
        i686* | x86_64*) family=x86 ;;
    esac
    awk -F'\t' -v family="$family" -v mode="$mode" '
        /^@@ spe$/ { family = "spe"; next }
        / file format / { split($1, f, ":"); member = f[1] }
        NF < 2 || $1 !~ /^ *[0-9a-f]+:$/ { next }
        # The mnemonic and its operands, split by a tab or by spaces.
        { split($2, w, / +/); m = w[1]; ops = substr($2, length(m) + 1) " " $3; fpu = 0 }
        family == "mips" {
            fpu = m ~ /^(l|s)(w|d)x?c1$/ || m ~ /^(luxc1|suxc1)$/ || m ~ /^(m[ft]h?c1|[cm]t?fc1|ctc1|cfc1)$/ ||
                m ~ /^bc1/ || m ~ /^mov[ft]$/ || m ~ /\.(s|d|ps|w|l)$/ && m !~ /^(sync|jalr|jr)\./ ||
                ops ~ /\$f[0-9]/
        }
        family == "ppc" { fpu = m ~ /^f/ || m ~ /^(lf|stf)/ || m ~ /^(mffs|mtfs|mcrfs)/ }
        family == "spe" { fpu = m ~ /^(ef|evfs)/ }
        family == "riscv" { fpu = m ~ /^f/ && m !~ /^fence/ }
        family == "aarch64" { fpu = ops ~ /(^|[ ,\[{])[bhsdqv][0-9]+(\.|,|$| |\})/ }
        family == "arm" { fpu = m ~ /^v/ || m ~ /^f(ld|st|mrs|mxr|mdrr|mrrd|mrx|mxs|cpy|add|sub|mul|div|cmp|abs|neg|sqrt|cvt|si|ui|to)/ }
        family == "x86" { fpu = m ~ /^f/ || ops ~ /%[xyz]?mm[0-9]/ }
        fpu { n++; per[member]++ }
        END {
            if (mode == "members") { for (k in per) print k } else print n + 0
        }'
}

target_fpu_count() {
    target_row "$1" || { echo "watchd: no row for architecture '$1' in targets.sh" >&2; return 1; }
    shift
    local file count total=0 -
    set -o pipefail
    for file in "$@"; do
        count=$(toolchain_disassemble "$file" | toolchain_fpu_awk) || return 1
        echo "watchd: $file: $count FPU instructions" >&2
        total=$((total + count))
    done
    echo "$total"
}
