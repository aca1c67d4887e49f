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

# procd's instance is watchd itself, no process between them. Respawn: 60 s
# of running counts as healthy; 10 s between starts; 3 more tries after
# quick ends, then procd gives up.
want="open
set command /usr/lib/watchd/bin/watchd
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

echo "init script: procd runs watchd itself with bounded respawn, output to the log, config watched"
