# The crash states of scripts/crashstates, the host's side, per file
# system: the first boot of a fresh flash, the logged installs, the check of
# every state. Sourced after router/host/lib.sh; sets failed=1 when one fails.

# The run of the storage FS ($1): its base image, its log, its consoles in
# build-vm/crash-FS.*.
crashstates_fs() {
    local fs=$1 base log
    base=$VM/crash-$fs.base
    log=$VM/crash-$fs.log
    vm_data "$fs" "$base"
    # Each step runs in the script's own context (a failed command stops
    # it); one that fails sets stop=1 and the next is left out.
    stop=0
    if is_flash "$fs"; then
        crash_format
    fi
    if [ "$stop" = 0 ]; then crash_workload; fi
    if [ "$stop" = 0 ]; then crash_check; fi
    return 0
}

# The router's flash layout on a small chip, for UBI and JFFS2 scan every
# erase block at each attach: the first boot sizes the UBI volume and formats
# UBIFS on it, or lets JFFS2 take the erased partition, unlogged; its end is
# where the log begins. The squashfs partition of NOR (BASE.rom) is never
# written.
crash_format() {
    truncate -s "${flash_mib}M" "$base"
    [ "$fs" = jffs2 ] && cp "$base.rom" "$VM/crash-$fs.img.rom"
    VM_CONSOLE=$VM/crash-$fs.format.console
    vm_qemu crashstates "$base" "watchd_fs=$fs watchd_crash=format"
    if ! qemu_run 600 >/dev/null 2>&1 || ! grep -q 'crash format: done' "$VM_CONSOLE"; then
        echo "watchd: crashstates: $fs: the first boot from flash did not finish; console in $VM_CONSOLE" >&2
        failed=1 stop=1
        return 0
    fi
}

# The installs on the data disk behind qemu's write log; the whole log
# replayed on the base must give the disk qemu wrote.
crash_workload() {
    cp "$base" "$VM/crash-$fs.img"
    : >"$log"
    VM_CONSOLE=$VM/crash-$fs.workload.console
    VM_DATA_LOG=$log vm_qemu crashstates "$VM/crash-$fs.img" "watchd_fs=$fs watchd_crash=workload"
    began=$(date +%s)
    if ! qemu_run 900 >/dev/null 2>&1 || ! grep -Eq 'crash workload: (data disk unmounted|flash synced)' "$VM_CONSOLE"; then
        echo "watchd: crashstates: $fs: the logged installs did not finish; console in $VM_CONSOLE" >&2
        failed=1 stop=1
        return 0
    fi
    workload=$(($(date +%s) - began))
    grep -q 'crash workload: done' "$VM_CONSOLE" ||
        { echo "watchd: crashstates: $fs: the installs did not all run; console in $VM_CONSOLE" >&2; failed=1; }
    listing=$("$VM/crashreplay-host" "$log")
    entries=$(echo "$listing" | tail -1)
    # The whole log replayed on the disk as it began must give the disk
    # as qemu left it (which ignores discards), byte for byte.
    if echo "$listing" | grep -q ' discard '; then
        echo "crashstates: $fs: the log holds discards; the replay is not compared with the disk"
    else
        "$VM/crashreplay-host" "$log" "$base" "$VM/crash-$fs.replayed" "$(echo "$listing" | grep -c '^[0-9]')"
        if ! cmp -s "$VM/crash-$fs.replayed" "$VM/crash-$fs.img"; then
            echo "watchd: crashstates: $fs: the replayed log differs from the disk qemu wrote" >&2
            failed=1
        fi
        rm -f "$VM/crash-$fs.replayed"
    fi
}

# Every state of the log, checked inside the router; prints the summary.
crash_check() {
    crash_check_qemu
    began=$(date +%s)
    if ! qemu_run "${WATCHD_VM_TIMEOUT:-7200}" >/dev/null 2>&1; then
        echo "watchd: crashstates: $fs: the check did not finish; console in $VM_CONSOLE" >&2
        failed=1 stop=1
        return 0
    fi
    crash_summary $(($(date +%s) - began))
}

# The command of the check's boot into QEMU.
crash_check_qemu() {
    # The check boots with a scratch data disk of its own and the disk as it
    # began and the log as read-only disks. The flash states are attached
    # one by one to a router whose root stays in RAM.
    VM_CONSOLE=$VM/crash-$fs.check.console
    if is_flash "$fs"; then
        fs_stride=$stride
        writes=$(echo "$entries" | sed -n 's/.*entries, \([0-9]*\) writes.*/\1/p')
        if [ "$flash_states" -gt 0 ] && [ "$writes" -gt "$flash_states" ]; then
            fs_stride=$(((writes + flash_states - 1) / flash_states))
        fi
        rm -f "$VM/crash-$fs.img.rom"
        vm_data ext4 "$VM/crash-$fs.img"
        vm_qemu crashstates "$VM/crash-$fs.img" \
            "watchd_fs=ext4 watchd_crashfs=$fs watchd_crash=check watchd_stride=$fs_stride"
        if [ "$fs" = jffs2 ]; then
            QEMU+=(-drive "if=none,id=rom,file=$base.rom,format=raw,readonly=on"
                -device "$VM_DISK,drive=rom,serial=rom")
        fi
    else
        cp "$base" "$VM/crash-$fs.img"
        vm_qemu crashstates "$VM/crash-$fs.img" \
            "watchd_fs=$fs watchd_crash=check watchd_subsets=$subsets watchd_stride=$stride"
    fi
    QEMU+=(-drive "if=none,id=base,file=$base,format=raw,readonly=on"
        -device "$VM_DISK,drive=base,serial=base"
        -drive "if=none,id=log,file=$log,format=raw,readonly=on"
        -device "$VM_DISK,drive=log,serial=log")
}

# The summary of the check that took $1 s, from its console.
crash_summary() {
    local took=$1
    summary=$(sed -n 's/.*watchd-vm: crashreplay: \([0-9]* entries; .*\)/\1/p' "$VM_CONSOLE" | tr -d '\r')
    if [ -z "$summary" ]; then
        echo "watchd: crashstates: $fs: the check ended without a summary; console in $VM_CONSOLE" >&2
        failed=1 stop=1
        return 0
    fi
    checked=$(echo "$summary" | sed -n 's/.*checked \([0-9]*\) .*/\1/p')
    distinct=$(sed -n 's/.*distinct data directories started \([0-9]*\).*/\1/p' "$VM_CONSOLE" | tr -d '\r')
    first=$(echo "$summary" | sed -n 's/.*first failed: //p')
    echo "crashstates: $fs: workload logged in $workload s: ${entries#crashreplay: }"
    echo "crashstates: $fs: $summary"
    echo "crashstates: $fs: $took s for $checked states ($(awk "BEGIN { printf \"%.2f\", $took / $checked }") s per state);" \
        "watchd started on $distinct distinct data directories; consoles in $VM/crash-$fs.*.console"
    if [ "$first" != none ]; then
        echo "crashstates: $fs: first failing state: $(grep -F "crashstate: $first: " "$VM_CONSOLE" | head -1 | tr -d '\r' |
            sed 's/^.*crashstate: //')"
        if is_flash "$fs"; then
            at=$(echo "$first" | sed -n 's/.* at byte \([0-9]*\))$/\1/p')
            block=$((FLASH_NAND_BLOCK_KIB * 1024))
            [ "$fs" = jffs2 ] && block=$((FLASH_NOR_BLOCK_KIB * 1024))
            [ -n "$at" ] && echo "crashstates: $fs: that write lands in erase block $((at / block))" \
                "at offset $((at % block))"
        fi
        failed=1
    fi
    case "$summary" in *"; failed 0; "*) ;; *) failed=1 ;; esac
}
