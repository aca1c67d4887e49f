# The power cuts of scripts/powercut, the host's side: the boots and cuts of
# one file system and the tally of what each boot's checks found. Sourced
# after router/host/lib.sh; sets failed=1 on a violation.

# CUTS ($2) power cuts on the storage FS ($1), then one boot that is only
# checked; prints the summary line.
powercut_fs() {
    local fs=$1 cuts=$2 data log boot
    data=$VM/data-$fs.img
    vm_data "$fs" "$data"
    log=$VM/powercut-$fs.log
    : >"$log"
    VM_CONSOLE=$VM/powercut-boot.log
    extraction=0 copy=0 save=0 bad_record=0 bad_psec=0 bad_plugin=0 bad_temps=0 no_start=0
    failed_boots=0 claimed=0 first_bad=none no_procd=0
    began=$(date +%s)
    # Every boot but the first checks what the cut before it left; the last
    # boot is not cut, only checked.
    for ((boot = 0; boot <= cuts; boot++)); do
        vm_qemu powercut "$data" "watchd_fs=$fs watchd_service=on"
        qemu_start >/dev/null 2>&1
        if ! qemu_wait_console 'watchd-vm: check:' 120; then
            echo "watchd: powercut: $fs boot $boot did not reach its checks" >&2
            qemu_stop
            cat "$VM_CONSOLE" >>"$log"
            failed=1
            break
        fi
        # watchd starts its programs within one cycle, whatever the cut left.
        if ! qemu_wait_console 'asker: started' 60; then
            no_start=$((no_start + 1))
        fi
        # Under OpenWrt's init, procd runs watchd as its instance, and the
        # program's line came through logd.
        if [ "$VM_PROCD" = 1 ] && ! grep -q 'watchd-vm: procd: instance watchd.instance1 running' "$VM_CONSOLE"; then
            no_procd=$((no_procd + 1))
        fi
        if [ "$boot" -lt "$cuts" ]; then
            # 0.2 to 6 s into the installs.
            sleep "$((RANDOM % 6)).$((RANDOM % 10))"
        fi
        qemu_stop
        echo "=== boot $boot" >>"$log"
        # A console cut off mid-line still ends its own lines in the log.
        cat "$VM_CONSOLE" >>"$log"
        echo >>"$log"
        powercut_tally "$boot"
    done
    took=$(($(date +%s) - began))
    violations=$((bad_record + bad_psec + bad_plugin + bad_temps + no_start + no_procd))
    echo "powercut: $fs: $cuts cuts, $(awk "BEGIN { printf \"%.1f\", $took / ($cuts + 1) }") s per cut;" \
        "landed during an extraction $extraction, a psec copy $copy, a record save $save;" \
        "records claiming plugin data $claimed, failed boots $failed_boots;" \
        "violations: record $bad_record, psec $bad_psec, plugin files $bad_plugin," \
        "temporary files $bad_temps, no start $no_start$([ "$VM_PROCD" = 1 ] && echo ", no procd instance $no_procd");" \
        "first violation after cut $first_bad"
    [ "$violations" -eq 0 ] || failed=1
}

# Counts what the checks of boot $1 found on the console, from the second
# boot on.
powercut_tally() {
    check=$(sed -n 's/.*watchd-vm: check: //p' "$VM_CONSOLE" | tr -d '\r')
    [ "$1" -gt 0 ] || return 0
    case "$check" in *" record=ok "* | *" record=absent "*) ;; *) bad_record=$((bad_record + 1)) ;; esac
    case "$check" in *" psec=MIXED "* | *" psec=SHORT "*) bad_psec=$((bad_psec + 1)) ;; esac
    case "$check" in *" plugin=CLAIMED-BUT-BROKEN "*) bad_plugin=$((bad_plugin + 1)) ;; esac
    # During an extraction: the plugin files are half there, or the
    # record's claims are withdrawn while tar rewrites an installed tree.
    case "$check" in
        *" plugin=partial "*) extraction=$((extraction + 1)) ;;
        *" record=ok plugindata=0 "*" plugin=whole "*) extraction=$((extraction + 1)) ;;
    esac
    case "$check" in *"plugindata=0 "*) ;; *" record=ok "*) claimed=$((claimed + 1)) ;; esac
    case "$check" in *" record_tmp=1 "*) save=$((save + 1)) ;; *" record_tmp=0 "*) ;; *) bad_temps=$((bad_temps + 1)) ;; esac
    case "$check" in *" psec_tmp=1"*) copy=$((copy + 1)) ;; *" psec_tmp=0"*) ;; *) bad_temps=$((bad_temps + 1)) ;; esac
    if grep -q 'failed boot' "$VM_CONSOLE"; then
        failed_boots=$((failed_boots + 1))
    fi
    if [ "${check#FAIL }" != "$check" ] && [ "$first_bad" = none ]; then
        first_bad=$1
    fi
}
