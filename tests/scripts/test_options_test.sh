#!/bin/sh
# scripts/test refuses every wrong use with its usage line and exit status 2,
# before it installs, builds or runs anything: the tools it would call first
# are stand-ins here that note any call.
#   test_options_test.sh SOURCE_DIR
set -eu
src=$1
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for tool in apt-get dpkg-query cmake ninja ctest qemu-system-aarch64 qemu-system-arm qemu-system-mips unshare; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 0\n' "$tool" "$stubs" >"$stubs/$tool"
    chmod 755 "$stubs/$tool"
done

failures=0
refused() {
    status=0
    PATH="$stubs:$PATH" bash "$src/scripts/test" "$@" >"$stubs/out" 2>"$stubs/err" </dev/null || status=$?
    if [ "$status" != 2 ] || ! grep -q '^usage: scripts/test ' "$stubs/err" || [ -s "$stubs/out" ] ||
        [ -e "$stubs/called" ]; then
        echo "FAILED: scripts/test $* gave $status, stderr: $(cat "$stubs/err"), called: $(cat "$stubs/called" 2>/dev/null)"
        failures=$((failures + 1))
    fi
    rm -f "$stubs/called"
}
refused --target
refused --target mips
refused --target ''
refused --repeat
refused --repeat ''
refused --repeat 0
refused --repeat two
refused --repeat 3 --repeat 4
refused --load
refused --busybox --load
refused --repeat 2 --target x86_64-musl
refused --target x86_64-musl --repeat 2
refused --target x86_64-musl --target aarch64-musl
refused --vm --busybox
refused --busybox --vm
refused --vm --target aarch64-musl
refused --vm --repeat 2
refused --arch armv7
refused --arch armv7 --target x86_64-musl
refused --vm --arch
refused --vm --arch sparc
refused --vm --arch mips --target mips-musl
refused --vm --arch armv7 --busybox
refused --frobnicate
refused x86_64-musl

# The usage line on request, and nothing else done.
PATH="$stubs:$PATH" bash "$src/scripts/test" --help >"$stubs/out" 2>&1 </dev/null ||
    { echo "FAILED: --help gave $?"; failures=$((failures + 1)); }
grep -q '^usage: scripts/test ' "$stubs/out" && [ ! -e "$stubs/called" ] ||
    { echo "FAILED: --help printed: $(cat "$stubs/out")"; failures=$((failures + 1)); }

[ "$failures" = 0 ] && echo "scripts/test: every wrong use refused before any work"
[ "$failures" = 0 ]
