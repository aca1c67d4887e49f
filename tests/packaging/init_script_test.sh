#!/bin/sh
# Sources the OpenWrt init script with procd's helpers stubbed, and checks what
# it asks procd to run. Runs under any POSIX sh: dash, and BusyBox's when given
# as the first argument ("busybox sh"). tests/openwrt/procd_test.sh runs the
# same script under the real procd.
#   init_script_test.sh INIT_SCRIPT
set -eu
script=$1
calls=""
procd_open_instance() { calls="${calls}open
"; }
procd_set_param() { calls="${calls}set $*
"; }
procd_close_instance() { calls="${calls}close
"; }

. "$script"
start_service

# Respawn: 60 s of running counts as healthy; 10 s between starts; 3 more
# tries after quick ends, then procd gives up.
want="open
set command /usr/lib/watchd/watchd
set file /usr/lib/watchd/bin/watchd /usr/lib/watchd/bin/config
set stdout 1
set stderr 1
set respawn 60 10 3
close
"
if [ "$calls" != "$want" ]; then
    printf 'procd was asked for:\n%s\nexpected:\n%s\n' "$calls" "$want" >&2
    exit 1
fi
[ "$USE_PROCD" = 1 ] || { echo "USE_PROCD is not set" >&2; exit 1; }
[ "$START" -gt "$STOP" ] || { echo "START $START must come after STOP $STOP" >&2; exit 1; }

# After stop, the leftovers are found by the executable's path: with nothing
# of watchd running, stop returns at once and kills nothing.
sleep() { echo "slept while nothing was left" >&2; exit 1; }
kill() { echo "killed $* while nothing was left" >&2; exit 1; }
PROG=/nonexistent/watchd-init-test/bin/watchd
service_stopped

# The relay procd starts: watchd's lines pass as they are, a last line
# without its newline gets one, and watchd is the process procd started.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cp "${script%/*}/watchd.relay" "$tmp/watchd"
printf '#!/bin/sh\necho "pid $$"\nprintf "whole line\\n\\n  spaced \\\\ line\\nmkdir (../data/) error: Read-only file system"\n' \
    >"$tmp/bin/watchd"
chmod 755 "$tmp/watchd" "$tmp/bin/watchd"
sh "$tmp/watchd" >"$tmp/out" &
relay=$!
wait "$relay"
i=0
while [ "$(tail -n 1 "$tmp/out")" != "mkdir (../data/) error: Read-only file system" ] && [ $i -lt 50 ]; do
    command sleep 0.1
    i=$((i + 1))
done
want="pid $relay
whole line

  spaced \\ line
mkdir (../data/) error: Read-only file system
"
got=$(cat "$tmp/out"; echo x)
if [ "$got" != "${want}x" ]; then
    printf 'the relay passed on:\n%s\nexpected:\n%s\n' "$got" "$want" >&2
    exit 1
fi
[ -z "$(ls -A /tmp | grep "^\.watchd-out\.$relay\$")" ] || { echo "the relay left its fifo" >&2; exit 1; }
echo "init script: procd runs watchd with bounded respawn, output to the log through the relay, config watched"
