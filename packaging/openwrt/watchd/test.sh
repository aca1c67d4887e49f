#!/bin/sh
# The runtime test of the installed package, as the packages feed's CI runs
# it: `sh test.sh NAME VERSION` after opkg or apk installed watchd into
# OpenWrt's root, under qemu-user, with no procd and no ubus. BusyBox's
# applets only. It checks the installed layout, runs the installed watchd
# there with the package's config (which names an engine the package does
# not ship: watchd must report the failed start and end), then runs a copy of
# watchd in a scratch layout of its own with a small shell program that ends
# once and must be restarted, stops it and checks that nothing is left.
# Prints "ok: ..." per passed check and "FAILED: ..." per failure; status 1
# when any failed, 2 when NAME is not watchd.

NAME=${1:-}
VERSION=${2:-}
DIR=/usr/lib/watchd
RUN_DIR=/tmp/.uci
# Each wait's bound in seconds: generous, as the CI emulates foreign CPUs.
START_BOUND=30
RESTART_BOUND=60
STOP_BOUND=20

failures=0
ok() { echo "ok: $*"; }
fail() {
	echo "FAILED: $*"
	failures=$((failures + 1))
}

# Waits up to $1 seconds until the command after it succeeds; 1 when the
# time ran out.
wait_for() {
	local end=$(($(date +%s) + $1))
	shift
	while ! "$@"; do
		[ "$(date +%s)" -le "$end" ] || return 1
		sleep 0.2 2>/dev/null || sleep 1
	done
}

# Process $1 has ended: no such process, or a zombie that no one reaped yet
# (an orphan's new parent in a container may never reap it).
gone() {
	local stat
	stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
	set -- ${stat##*) }
	[ "$1" = Z ]
}

# Whether process $1 still works in watchd's layout or the scratch one: the
# only pids this test ever signals.
ours() {
	case "$(readlink "/proc/$1/cwd" 2>/dev/null)" in
	"$DIR/bin" | "$scratch" | "$scratch"/*) return 0 ;;
	esac
	return 1
}
has_line() { grep -q -- "$2" "$1" 2>/dev/null; }
lines_at_least() {
	local n
	n=$(grep -c . "$1" 2>/dev/null)
	[ "${n:-0}" -ge "$2" ]
}

first_word() { echo "$1"; }

# The first line of file $1, for a failure message.
first_line() { head -n 1 "$1" 2>/dev/null | tr -d '\r'; }

if [ "$NAME" != watchd ]; then
	echo "FAILED: this test is watchd's; called for package '$NAME' (usage: test.sh watchd VERSION)"
	exit 2
fi
echo "watchd $VERSION: runtime test"

scratch=$(mktemp -d /tmp/watchd-test.XXXXXX)
case "$scratch" in
/tmp/watchd-test.?*) [ -d "$scratch" ] ;;
*) false ;;
esac || {
	echo "FAILED: cannot make a scratch directory in /tmp: '$scratch'"
	exit 1
}
made_run_dir=0
[ -d "$RUN_DIR" ] || made_run_dir=1
had_run_file=0
[ -e "$RUN_DIR/watchd.run" ] && had_run_file=1
# The pids this test started, ended on every way out; the scratch watchd's
# name, whose run file goes too.
pids=""
copy_name=""

cleanup() {
	local pid
	for pid in $pids; do
		[ "$pid" -gt 1 ] 2>/dev/null && ! gone "$pid" && ours "$pid" && kill -9 "$pid" 2>/dev/null
	done
	rm -rf "$scratch"
	[ -z "$copy_name" ] || rm -f "$RUN_DIR/$copy_name.run"
	[ "$had_run_file" = 1 ] || rm -f "$RUN_DIR/watchd.run"
	[ "$made_run_dir" = 0 ] || rmdir "$RUN_DIR" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# ---- The layout the package installs.
for f in "$DIR/bin/watchd" /etc/init.d/watchd; do
	if [ -f "$f" ] && [ -x "$f" ]; then ok "$f installed, executable"; else fail "$f is missing or not executable"; fi
done
if [ -f "$DIR/bin/config" ]; then ok "$DIR/bin/config installed"; else fail "$DIR/bin/config is missing"; fi
if [ -d "$DIR/data" ]; then ok "$DIR/data installed"; else fail "$DIR/data is missing"; fi

# ---- The installed watchd in its own layout. The package ships no engine,
# so every program its config names cannot be executed: watchd logs that
# exit (129), says it gives up, and ends by itself.
engines=$(sed -n 's/.*"base"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$DIR/bin/config" 2>/dev/null)
shipped=""
for e in ${engines:-torvin-dpi-inner}; do
	[ -e "$DIR/bin/$e" ] && shipped="$shipped $e"
done
if [ ! -x "$DIR/bin/watchd" ]; then
	:
elif [ -n "$shipped" ]; then
	echo "skipped: the installed watchd in its layout: the root has$shipped, which it would start"
else
	console=$scratch/installed.console
	"$DIR/bin/watchd" >"$console" 2>&1 </dev/null &
	wpid=$!
	pids="$pids $wpid"
	if wait_for "$START_BOUND" gone "$wpid"; then
		wait "$wpid"
		status=$?
		if [ "$status" != 0 ]; then
			fail "the installed watchd ended with status $status (always 0 when it runs): $(first_line "$console")"
		elif ! has_line "$console" '^failed for normal boot, exit$'; then
			fail "the installed watchd ended without 'failed for normal boot, exit': $(first_line "$console")"
		else
			ok "the installed watchd ran its config and ended: the engine is not in the package"
		fi
		e=$(first_word ${engines:-torvin-dpi-inner})
		if has_line "$console" "^failed to exec $e, error is "; then
			ok "it started $e from its program directory"
		else
			fail "no 'failed to exec $e' from the installed watchd: $(first_line "$console")"
		fi
		if [ "$(first_line "$RUN_DIR/watchd.run")" = "$DIR/bin" ]; then
			ok "its run file $RUN_DIR/watchd.run begins with $DIR/bin"
		else
			fail "$RUN_DIR/watchd.run does not begin with $DIR/bin: '$(first_line "$RUN_DIR/watchd.run")'"
		fi
		if has_line "$RUN_DIR/watchd.run" ": $e exited normally with code(129)\$"; then
			ok "its run file logs $e's failed start (code 129)"
		else
			fail "$RUN_DIR/watchd.run has no line '$e exited normally with code(129)'"
		fi
	else
		fail "the installed watchd still runs after $START_BOUND s with a config whose engine is missing: $(first_line "$console")"
	fi
fi

# ---- Supervision in a scratch copy of the layout: bin/ with watchd under a
# name of its own (its run file is named after it) and a program that ends
# with status 3 at its first start and waits at its second; watchd must log
# the end and start it again 10 s later with "-r 3".
copy_name=watchd-test-${scratch##*.}
prog=wdprog$$
log=$scratch/starts
mkdir -p "$scratch/bin"
cp "$DIR/bin/watchd" "$scratch/bin/$copy_name" 2>/dev/null || fail "cannot copy $DIR/bin/watchd to $scratch/bin"
cat >"$scratch/bin/$prog" <<PROG
#!/bin/sh
echo "\$\$ \$*" >>"$log"
[ "\$(grep -c . "$log")" -ge 2 ] || exit 3
# The process watchd started waits itself, so SIGTERM at watchd's end reaches it.
exec sleep 600
PROG
chmod 0755 "$scratch/bin/$prog"
printf '{ "__watch": { "processes": [ { "base": "%s" } ] } }\n' "$prog" >"$scratch/bin/config"

console=$scratch/console
run=$RUN_DIR/$copy_name.run
"$scratch/bin/$copy_name" >"$console" 2>&1 </dev/null &
wpid=$!
pids="$pids $wpid"
# Each wait ends early when watchd has ended: nothing would come.
started() { lines_at_least "$log" "$1" || gone "$wpid"; }
if wait_for "$START_BOUND" started 1 && lines_at_least "$log" 1; then
	ok "watchd started $prog from its scratch layout"
	if wait_for "$RESTART_BOUND" started 2 && lines_at_least "$log" 2; then
		ok "watchd started $prog again after it ended"
	elif gone "$wpid"; then
		fail "watchd ended before it started $prog again: $(first_line "$console")"
	else
		fail "watchd did not start $prog again within $RESTART_BOUND s after it ended: $(first_line "$console")"
	fi
elif gone "$wpid"; then
	fail "watchd ended before it started $prog: $(first_line "$console")"
else
	fail "watchd did not start $prog within $START_BOUND s: $(first_line "$console")"
fi
restart_args=$(sed -n '2s/^[0-9]* //p' "$log" 2>/dev/null)
if [ "$restart_args" = "-r 3" ]; then
	ok "the restart was given '-r 3'"
else
	fail "the restart was given '$restart_args', not '-r 3'"
fi
if has_line "$console" '^Will restart normal prog after 10 secs$'; then
	ok "watchd said it would restart $prog after 10 s"
else
	fail "the console has no 'Will restart normal prog after 10 secs': $(first_line "$console")"
fi
if [ "$(first_line "$run")" = "$scratch/bin" ] && has_line "$run" ": $prog exited normally with code(3)\$"; then
	ok "the run file $run logs the end with code 3"
else
	fail "$run does not begin with $scratch/bin and log '$prog exited normally with code(3)'"
fi
[ -d "$scratch/data" ] && ok "watchd made its data directory ../data/" || fail "watchd made no $scratch/data"

# ---- Stop: SIGTERM to watchd; its program gets SIGTERM when it ends.
children=$(sed -n 's/^\([0-9][0-9]*\) .*/\1/p' "$log" 2>/dev/null)
pids="$pids $children"
ours "$wpid" && kill -TERM "$wpid" 2>/dev/null
if wait_for "$STOP_BOUND" gone "$wpid"; then
	ok "watchd ended on SIGTERM"
else
	fail "watchd still runs $STOP_BOUND s after SIGTERM"
fi
wait "$wpid" 2>/dev/null
# Anything still working in the scratch layout: watchd, its programs, a
# shell they left behind.
in_scratch() {
	local p cwd
	for p in /proc/[0-9]*; do
		cwd=$(readlink "$p/cwd" 2>/dev/null) || continue
		case "$cwd" in "$scratch" | "$scratch"/*) echo "${p#/proc/}" ;; esac
	done
}
nothing_left() {
	local pid
	for pid in $children; do gone "$pid" || return 1; done
	[ -z "$(in_scratch)" ]
}
if wait_for "$STOP_BOUND" nothing_left; then
	ok "nothing of watchd's is left running"
else
	left=""
	for pid in $children $(in_scratch); do
		case " $left" in *" $pid("*) continue ;; esac
		gone "$pid" || left="$left $pid($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null))"
	done
	fail "still running $STOP_BOUND s after watchd ended:$left"
fi

if [ "$failures" -gt 0 ]; then
	echo "watchd $VERSION: $failures check(s) failed"
	exit 1
fi
echo "watchd $VERSION: runtime test passed"
