#!/usr/bin/env bash
# watchd under OpenWrt's own init: procd as pid 1 of private PID, mount,
# network, UTS and IPC namespaces, with ubusd, logd, rc.common, functions.sh
# and procd.sh, built by scripts/openwrt-build. watchd is installed into the
# root by the install recipe of packaging/openwrt/watchd/Makefile, enabled
# with its init script, and the root is booted; then the cases below run
# against it, each wait bounded, and the last one shuts it down.
#   tests/openwrt/procd_test.sh [BUILD_DIR]   (default build/; needs root)
# Exits 0 with a line saying so when OpenWrt's sources are not there.
# Nothing reaches the machine's devices or services: udevtrigger does
# nothing, sysfs is read-only, there is no /dev/watchdog, /proc/kmsg is a
# pipe nobody writes, /dev/console and /dev/kmsg are pipes drained to files.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
. "$top/scripts/deps.sh"  # wait_until

status=0
staging=$("$top/router/openwrt/build") || status=$?
if [ "$status" -eq 3 ]; then
    echo "procd: skipped: OpenWrt's sources are missing (above)"
    exit 0
fi
[ "$status" -eq 0 ] || exit "$status"
staging=$(printf '%s\n' "$staging" | tail -n 1)
files=$(echo "$top"/build-openwrt/src/openwrt-*/package)
for tool in unshare nsenter setpriv ldconfig busybox flock; do
    command -v "$tool" >/dev/null || { echo "procd: $tool is missing" >&2; exit 1; }
done

work=$build/openwrt-procd
root=$work/root
out=$work/out
rm -rf "$work"
mkdir -p "$root" "$out"

# ---- the root: BusyBox as the userland, the machine's C library read-only,
# OpenWrt's pieces where a router has them (router/openwrt/lib.sh).
OPENWRT_TOP=$top
. "$top/router/openwrt/lib.sh"
openwrt_layout "$staging" "$files" "$root"
mkdir -p "$root/out"
cp "$(command -v busybox)" "$root/bin/busybox"
# OpenWrt's BusyBox has flock, Debian's has not.
cp "$(command -v flock)" "$root/usr/bin/flock"
interp=$(readelf -l "$root/bin/busybox" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
libdir=$(dirname "$(readlink -f "$interp")")
mkdir -p "$root$libdir" "$root$(dirname "$interp")"
[ -e "$root$interp" ] || ln -s "$libdir/$(basename "$(readlink -f "$interp")")" "$root$interp"
case "$libdir" in
    /usr/lib/*) ln -sfn "../usr/lib/${libdir#/usr/lib/}" "$root/lib/${libdir#/usr/lib/}" ;;
esac

cp -a "$staging"/lib/*.so "$root/usr/lib/"
mv "$root/usr/lib/libsetlbf.so" "$root/lib/"
printf '/usr/lib\n/lib\n' >"$root/etc/ld.so.conf"
ldconfig -r "$root"
printf '#!/bin/sh\n# coldplug: nothing to trigger here\nexit 0\n' >"$root/sbin/udevtrigger"
chmod 0755 "$root/sbin/udevtrigger"

# A witness for the shutdown: stopped after watchd by the K scripts, it
# writes down every process left from watchd's directories.
cat >"$root/etc/init.d/witness" <<'EOF'
#!/bin/sh /etc/rc.common
START=96
STOP=90
start() { :; }
stop() {
	for exe in /proc/[0-9]*/exe; do
		case "$(readlink "$exe" 2>/dev/null)" in
		/usr/lib/watchd/*) echo "$exe $(readlink "$exe")" ;;
		esac
	done >/out/left-at-shutdown
	echo done >>/out/witness
}
EOF
chmod 0755 "$root/etc/init.d/witness"

# ---- watchd, installed as the package installs it (router/openwrt/lib.sh).
openwrt_package_install "$build" "$root" "$work/pkg-install" || exit 1
echo "procd: installed by the package recipe: $(cd "$root" && find usr/lib/watchd etc/init.d/watchd | sort | tr '\n' ' ')"

bin=$root/usr/lib/watchd/bin
for prog in eng deaf; do
    cp "$build/tests/fakeprog" "$bin/$prog"
done
# eng exits once with 3 after 2 s, then runs until killed; deaf ignores SIGTERM.
printf 'exit 3 after 2000\n' >"$bin/plan.eng"
printf 'ignore 15\n' >"$bin/plan.deaf"
config_eng='{"__watch":{"processes":[{"base":"eng"}]}}'
echo "$config_eng" >"$bin/config"

# BusyBox's applets once the root is complete, where OpenWrt's own programs are not: nothing is
# ever copied onto one of these links, which point at the machine's /bin.
for applet in $(busybox --list-full); do
    [ -e "$root/$applet" ] || [ -L "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done

# ---- boot. The namespace's first process mounts what the root needs, starts
# the drains of the console and the kernel log, and becomes procd.
cat >"$work/boot.sh" <<'EOF'
set -eu
mount --make-rprivate /
mount -t tmpfs -o mode=0755,size=16m tmpfs "$ROOT/tmp"
# What OpenWrt's /etc/init.d/boot makes below /var before the services start.
mkdir -p "$ROOT/tmp/run" "$ROOT/tmp/log" "$ROOT/tmp/lock" "$ROOT/tmp/state"
mount -t tmpfs -o mode=0755,size=512k tmpfs "$ROOT/dev"
for n in null zero random urandom; do
    touch "$ROOT/dev/$n"
    mount --bind "/dev/$n" "$ROOT/dev/$n"
done
mkfifo -m 0600 "$ROOT/dev/console" "$ROOT/dev/kmsg" "$ROOT/dev/.nokmsg"
mount -t proc -o nosuid,nodev,noexec proc "$ROOT/proc"
mount --bind "$ROOT/dev/.nokmsg" "$ROOT/proc/kmsg"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$ROOT/sys"
mount --bind "$LIBDIR" "$ROOT$LIBDIR"
mount -o remount,bind,ro "$ROOT$LIBDIR"
mount --bind "$OUT" "$ROOT/out"
hostname OpenWrt
# Enabled as opkg's postinst does, through each script's own enable.
chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -c \
    '/etc/init.d/log enable && /etc/init.d/watchd enable && /etc/init.d/witness enable'
echo "rc.d: $(ls "$ROOT/etc/rc.d" | tr '\n' ' ')"
cat <>"$ROOT/dev/console" >>"$OUT/console.log" &
cat <>"$ROOT/dev/kmsg" >>"$OUT/kmsg.log" &
cd "$ROOT"
exec chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin container=procd-test /sbin/procd
EOF
ns_pid=""
finish() {
    if [ -n "$ns_pid" ] && kill -0 "$ns_pid" 2>/dev/null; then
        kill -9 "$ns_pid" 2>/dev/null || true
        wait "$ns_pid" 2>/dev/null || true
    fi
}
trap finish EXIT
# setpriv: unshare dies with this script; --kill-child: the namespace with it.
ROOT=$root OUT=$out LIBDIR=$libdir setpriv --pdeathsig KILL \
    unshare --pid --mount --net --uts --ipc --fork --kill-child bash "$work/boot.sh" \
    >"$out/boot.log" 2>&1 &
ns_pid=$!

init_pid=""
# The namespace's init: the child of unshare's fork.
find_init() {
    local stat pid ppid
    for stat in /proc/[0-9]*/stat; do
        { read -r pid _ _ ppid _ <"$stat"; } 2>/dev/null || continue
        [ "$ppid" = "$ns_pid" ] && init_pid=$pid
    done
    [ -n "$init_pid" ]
}
wait_until 10 find_init || { echo "procd: the namespace did not start" >&2; cat "$out/boot.log" >&2; exit 1; }
# The root came up, or the namespace ended before it did.
root_up_or_gone() { grep -q '^rc.d:' "$out/boot.log" 2>/dev/null || ! kill -0 "$ns_pid" 2>/dev/null; }
wait_until 20 root_up_or_gone && grep -q '^rc.d:' "$out/boot.log" 2>/dev/null || { echo "procd: the root did not come up" >&2; cat "$out/boot.log" >&2; exit 1; }
echo "procd: enabled: $(sed -n 's/^rc.d: //p' "$out/boot.log")"

# Runs a shell command inside the router, bounded.
inside() {
    timeout 60 nsenter -t "$init_pid" -m -u -i -n -p -r -w \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -c "$1"
}

failures=0
fail() {
    echo "procd: FAIL: $*"
    failures=$((failures + 1))
}
ok() { echo "procd: ok: $*"; }

# Polls the command inside the router until it succeeds, at most $1 seconds.
quietly_inside() { inside "$1" >/dev/null 2>&1; }
wait_for() { wait_until "$1" quietly_inside "$2"; }

running='[ "$(ubus call service list "{\"name\":\"watchd\"}" | jsonfilter -e "@.watchd.instances.instance1.running")" = true ]'
watchd_pid='ubus call service list "{\"name\":\"watchd\"}" | jsonfilter -e "@.watchd.instances.instance1.pid"'
# Processes started from watchd's directories, one "pid path" a line.
ours='for e in /proc/[0-9]*/exe; do p=$(readlink $e) && case $p in /usr/lib/watchd/*) echo "${e#/proc/} $p" | sed "s|/exe||";; esac; done; true'
nothing_left="[ -z \"\$($ours)\" ]"
count() { inside "$ours" | grep -c " /usr/lib/watchd/bin/$1\$" || true; }
# The processes of the service, one "pid executable" a line after a line
# "output OUT ERR" naming the instance's standard output and error: procd's
# instance, its children, and whatever else writes to the pipes procd reads
# the instance's output from.
service_procs="pid=\$($watchd_pid)"'; [ -n "$pid" ] || exit 0
out=$(readlink /proc/$pid/fd/1)
err=$(readlink /proc/$pid/fd/2)
echo "output $out $err"
for p in /proc/[0-9]*; do
	read -r _ _ _ ppid _ 2>/dev/null <$p/stat || continue
	o=$(readlink $p/fd/1 2>/dev/null)
	e=$(readlink $p/fd/2 2>/dev/null)
	if [ "${p#/proc/}" = "$pid" ] || [ "$ppid" = "$pid" ] ||
		[ "$o" = "$out" ] || [ "$o" = "$err" ] || [ "$e" = "$out" ] || [ "$e" = "$err" ]; then
		echo "${p#/proc/} $(readlink $p/exe)"
	fi
done'
# procd's instance is watchd itself, and nothing of the service runs but
# watchd and the programs named: procd runs watchd as its whole command, with
# no process between them or beside them, and reads its output from a pipe.
commands='ubus call service list "{\"name\":\"watchd\"}" | jsonfilter -e "@.watchd.instances.*.command[*]"'
service_alone() {
    local want got p
    want="$(inside "$watchd_pid") /usr/lib/watchd/bin/watchd"
    for p in "$@"; do
        want="$want
$(inside "pidof $p") /usr/lib/watchd/bin/$p"
    done
    got=$(inside "$service_procs")
    service_seen="$(inside "$commands"): $(tr '\n' ' ' <<<"$got")"
    [ "$(inside "$commands")" = /usr/lib/watchd/bin/watchd ] &&
        [[ "$(head -n 1 <<<"$got")" == "output pipe:"*" pipe:"* ]] &&
        [ "$(sed 1d <<<"$got" | sort -n)" = "$(sort -n <<<"$want")" ]
}

# 1. Boot with the service enabled.
if wait_for 30 "$running" && wait_for 10 'pidof eng'; then
    ok "boot: procd lists a running watchd instance ($(inside "$watchd_pid")), eng runs"
else
    fail "boot: no running watchd instance with its program"
fi
inside 'ubus call service list "{\"name\":\"watchd\"}"' | tr -d '\n\t' | sed 's/^/procd: service list: /'
echo
# What README tells a user to look at: status, and the run file's lock.
if [ "$(inside '/etc/init.d/watchd status')" = running ] &&
    inside '! flock -n /tmp/.uci/watchd.run true'; then
    ok "status says running; the run file is locked"
else
    fail "status: $(inside '/etc/init.d/watchd status'); lock: $(inside 'flock -n /tmp/.uci/watchd.run true && echo free')"
fi

# 2. and 3. A program exits: the event in the run file, the console line in
# logread, and the program started again 10 s later.
if wait_for 15 'grep -q "eng exited normally with code(3)" /tmp/.uci/watchd.run'; then
    ok "the run file has: $(inside 'tail -n 1 /tmp/.uci/watchd.run')"
else
    fail "no exit of eng in /tmp/.uci/watchd.run"
fi
if wait_for 10 'logread -e watchd | grep -q "Will restart normal prog after 10 secs"'; then
    ok "logread: $(inside 'logread -e watchd | grep "Will restart normal" | tail -n 1')"
else
    fail "watchd's console line is not in logread"
fi
if wait_for 20 '[ "$(wc -l </usr/lib/watchd/bin/starts.eng)" -ge 2 ]'; then
    gap=$(inside 'sed -n "s/.*forked=//p" /usr/lib/watchd/bin/starts.eng' |
        awk 'NR == 1 { a = $1 } NR == 2 { print $1 - a }')
    second=$(inside 'sed -n 2p /usr/lib/watchd/bin/starts.eng' | cut -d'|' -f1)
    # exited 2 s after its start, then 10 s of delay
    if [ "$gap" -ge 11900 ] && [ "$gap" -lt 16000 ] && [ "$second" = "eng -r 3 " ]; then
        ok "eng started again ${gap} ms after its first start, as: $second"
    else
        fail "eng's second start: ${gap} ms after the first, as: $second"
    fi
else
    fail "eng was not started again"
fi
# info: eng's pid and run time, its two starts and the end it logged; then,
# with a heartbeat checked and the data directory's layout, what it says of both.
info=$(inside '/etc/init.d/watchd info' 2>&1)
eng=$(inside 'pidof eng')
if printf '%s\n' "$info" | grep -qx "watchd: pid $(inside "$watchd_pid"), up [0-9]* s, /usr/lib/watchd/bin/watchd" &&
    printf '%s\n' "$info" | grep -qx "eng: pid $eng, up [0-9]* s, starts 2, last end: exit code 3 at [A-Z][a-z][a-z] .* 20[0-9][0-9]" &&
    printf '%s\n' "$info" | grep -qx 'layout: plain'; then
    ok "info: $(printf '%s' "$info" | tr '\n' '|')"
else
    fail "info said: $info"
fi
if inside 'logread' | grep -q 'daemon.info watchd\[[0-9]*\]: Will restart normal prog'; then
    ok "console lines reach logd as daemon.info watchd[pid]"
else
    fail "watchd's lines are not logged as daemon.info watchd[pid]"
fi
if service_alone eng; then
    ok "procd's instance is watchd itself, beside it only eng: $service_seen"
else
    fail "the service's command and processes: $service_seen"
fi

# 4. kill -9 of watchd: its program ends with it, procd starts watchd again
# after the respawn delay, and the program comes back.
old=$(inside "$watchd_pid")
inside "kill -9 $old"
if wait_for 5 '! pidof eng && ! pidof watchd'; then
    ok "kill -9 of watchd $old: eng ended with it"
else
    fail "after kill -9 of watchd: $(inside "$ours" | tr '\n' ' ')"
fi
t0=$SECONDS
if wait_for 20 "$running && [ \"\$($watchd_pid)\" != $old ] && pidof eng"; then
    ok "procd started watchd again ($(inside "$watchd_pid")) after about $((SECONDS - t0)) s, eng is back"
else
    fail "watchd or eng did not come back after kill -9"
fi

# 5. stop, start, restart.
inside '/etc/init.d/watchd stop'
if wait_for 5 "$nothing_left"; then
    ok "stop: nothing of watchd or its programs is left"
    inside 'flock -n /tmp/.uci/watchd.run true' || fail "stop: the run file is still locked"
else
    fail "stop left: $(inside "$ours" | tr '\n' ' ')"
fi
inside '/etc/init.d/watchd start'
wait_for 10 "$running && pidof eng" || fail "start after stop: watchd or eng is not running"
old=$(inside "$watchd_pid")
inside '/etc/init.d/watchd restart'
if wait_for 10 "$running && [ \"\$($watchd_pid)\" != $old ] && pidof eng" &&
    [ "$(count watchd)" = 1 ] && [ "$(count eng)" = 1 ]; then
    ok "restart: one new watchd ($(inside "$watchd_pid")) with one eng"
else
    fail "restart: $(inside "$ours" | tr '\n' ' ')"
fi

# 6. reload: unchanged configuration leaves watchd alone; a changed one
# restarts it with the new programs.
old=$(inside "$watchd_pid")
inside '/etc/init.d/watchd reload'
sleep 2
if [ "$(inside "$watchd_pid")" = "$old" ]; then
    ok "reload without a change: watchd $old keeps running"
else
    fail "reload without a change restarted watchd"
fi
inside 'echo '"'"'{"__watch":{"processes":[{"base":"eng"},{"base":"deaf","excheck":true}]}}'"'"' >/usr/lib/watchd/bin/config'
inside '/etc/init.d/watchd reload'
if wait_for 10 "$running && [ \"\$($watchd_pid)\" != $old ] && pidof eng && pidof deaf"; then
    ok "reload after a change of config: new watchd ($(inside "$watchd_pid")) runs eng and deaf"
else
    fail "reload after a change of config: $(inside "$ours" | tr '\n' ' ')"
fi
if service_alone eng deaf; then
    ok "after the reload: procd's instance is watchd, beside it eng and deaf: $service_seen"
else
    fail "after the reload, the service's processes: $service_seen"
fi
# info for the new watchd: both programs started once, no end yet; deaf's
# heartbeat is checked: its file made 7 s old (older still by the time info
# looks, on a busy machine).
t0=$SECONDS
inside 'touch -d "@$(($(date +%s) - 7))" /tmp/.uci//deaf.alive'
info=$(inside '/etc/init.d/watchd info' 2>&1)
age=$(printf '%s\n' "$info" | sed -n 's/^deaf: .*, heartbeat \([0-9]*\) s old$/\1/p')
if printf '%s\n' "$info" | grep -qx "eng: pid $(inside 'pidof eng'), up [0-9]* s, starts 1, last end: none" &&
    printf '%s\n' "$info" | grep -qx "deaf: pid $(inside 'pidof deaf'), up [0-9]* s, starts 1, last end: none, heartbeat [0-9]* s old" &&
    [ "$age" -ge 7 ] && [ "$age" -le $((8 + SECONDS - t0)) ]; then
    ok "info after the reload: $(printf '%s' "$info" | tr '\n' '|')"
else
    fail "info after the reload said: $info"
fi

# 7. stop with a program that ignores SIGTERM.
deaf=$(inside 'pidof deaf')
t0=$SECONDS
inside '/etc/init.d/watchd stop'
if wait_for 5 "$nothing_left"; then
    ok "stop with deaf ($deaf) ignoring SIGTERM: nothing left after $((SECONDS - t0)) s;" \
        "$(inside 'logread | grep "stop: SIGKILL" | tail -n 1' | sed 's/.*watchd: //')"
else
    fail "stop left: $(inside "$ours" | tr '\n' ' ')"
fi

# 8. A refused configuration: four starts 10 s apart, then procd gives up and
# says so; a fixed configuration and a start bring watchd back.
inside 'echo "{" >/usr/lib/watchd/bin/config'
t0=$SECONDS
inside '/etc/init.d/watchd start'
if wait_for 45 'logread | grep -q "crash loop"'; then
    took=$((SECONDS - t0))
    sleep 12
    starts=$(inside 'logread -e watchd' | grep -c 'failed to init daemon' || true)
    if [ "$starts" = 4 ] && ! inside "$running"; then
        ok "refused config: $starts starts in ${took} s, then: $(inside 'logread | grep "crash loop" | tail -n 1' |
            sed 's/.*procd: //')"
    else
        fail "refused config: $starts starts, running: $(inside "$running" && echo yes || echo no)"
    fi
else
    fail "refused config: procd did not give up within 45 s ($(inside 'logread -e watchd' | grep -c 'failed to init' || true) starts)"
fi
inside "echo '$config_eng' >/usr/lib/watchd/bin/config"
inside '/etc/init.d/watchd start'
if wait_for 10 "$running && pidof eng"; then
    ok "after the configuration is fixed, start brings watchd back"
else
    fail "start after the fix: watchd is not running"
fi

# 8b. A data directory that cannot be made: watchd's last line before it
# ends reaches logread whole, and procd retries.
inside '/etc/init.d/watchd stop'
wait_for 10 "$nothing_left" || true
inside 'rm -rf /usr/lib/watchd/data && mount --bind /usr/lib/watchd /usr/lib/watchd &&
    mount -o remount,bind,ro /usr/lib/watchd'
inside '/etc/init.d/watchd start'
if wait_for 10 'logread -e watchd | grep -q "mkdir (../data/) error: Read-only file system\$"'; then
    ok "data directory not creatable: $(inside 'logread -e watchd | grep "mkdir (" | tail -n 1' | sed 's/.*\]: //')"
else
    fail "data directory not creatable: logread has no mkdir line: $(inside 'logread -e watchd | tail -n 3')"
fi
inside '/etc/init.d/watchd stop'
inside 'umount /usr/lib/watchd && mkdir -p /usr/lib/watchd/data'
inside '/etc/init.d/watchd start'
wait_for 10 "$running && pidof eng" || fail "start after the data directory came back: watchd is not running"

# 8c. Every line watchd prints reaches logread whole, in order, the last one
# before it ends too: a program that cannot be executed makes watchd print
# the child's line, then give up and end. The same watchd started by hand,
# its output to a file, says what the lines are.
inside '/etc/init.d/watchd stop'
wait_for 10 "$nothing_left" || true
inside "echo '{\"__watch\":{\"processes\":[{\"base\":\"eng\"},{\"base\":\"nothere\"}]}}' >/usr/lib/watchd/bin/config"
inside 'cd / && timeout 20 /usr/lib/watchd/bin/watchd </dev/null >/tmp/by-hand.out 2>&1; echo "status $?" >>/tmp/by-hand.out'
by_hand=$(inside 'cat /tmp/by-hand.out')
inside 'logger -t procd-test "mark 8c"'
inside '/etc/init.d/watchd start'
# The lines of the first watchd procd started after the mark, as "pid: line".
first_run='logread | sed -n "/procd-test: mark 8c\$/,\$p" | sed -n "s/^.* daemon\.[a-z]* watchd\[\([0-9]*\)\]: /\1: /p" |
    { read -r first || exit 0; echo "$first"; pid=${first%%:*}; grep "^$pid: "; }'
want_lines=$(grep -vc '^status ' <<<"$by_hand" || true)
logged() { [ "$(inside "$first_run" | grep -c .)" -ge "$want_lines" ]; }
wait_until 15 logged || true
got=$(inside "$first_run" | sed 's/^[0-9]*: //')
if [ "$(tail -n 1 <<<"$by_hand")" = "status 0" ] && [ "$want_lines" -ge 2 ] &&
    [ "$got" = "$(grep -v '^status ' <<<"$by_hand")" ]; then
    ok "every line of a watchd that gives up reaches logread: $(tr '\n' '|' <<<"$got")"
else
    fail "logread has [$(tr '\n' '|' <<<"$got")], watchd printed [$(tr '\n' '|' <<<"$by_hand")]"
fi
inside '/etc/init.d/watchd stop'
inside "echo '$config_eng' >/usr/lib/watchd/bin/config"
inside '/etc/init.d/watchd start'
wait_for 10 "$running && pidof eng" || fail "start after the program that cannot be executed: watchd is not running"

inside 'logread' >"$out/logread.log" 2>&1 || true

# 9. Shutdown: the K scripts run; the witness, stopped after watchd, finds
# nothing of it; then the namespace ends.
inside 'kill -USR2 1'
namespace_ended() { ! kill -0 "$ns_pid" 2>/dev/null; }
if ! wait_until 30 namespace_ended; then
    fail "shutdown: the namespace still runs after 30 s"
elif [ "$(cat "$out/witness" 2>/dev/null)" != "done" ]; then
    fail "shutdown: the K scripts did not run"
elif [ -s "$out/left-at-shutdown" ]; then
    fail "shutdown: left after K10watchd: $(tr '\n' ' ' <"$out/left-at-shutdown")"
else
    ok "shutdown: K10watchd stopped everything, the namespace ended"
fi
wait "$ns_pid" 2>/dev/null || true
ns_pid=""
# Nothing of the router outlives it on this machine.
left=""
for link in /proc/[0-9]*/root; do
    [ "$(readlink "$link" 2>/dev/null)" = "$root" ] && left="$left ${link%/root}"
done
if [ -n "$left" ]; then
    fail "processes of the router outlived it:$left"
else
    ok "no process of the router is left on this machine"
fi

if [ "$failures" -gt 0 ]; then
    for log in console kmsg logread; do
        echo "procd: $log:"
        tail -n 40 "$out/$log.log" 2>/dev/null | sed 's/^/  /'
    done
    echo "procd: $failures cases failed"
    exit 1
fi
echo "procd: all cases passed"
