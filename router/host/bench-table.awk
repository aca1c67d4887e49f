# The table of scripts/bench --vm from the figures router/guest/modes/bench printed
# ("memory", "size", "idle", "restart" and "install" lines), one Markdown row per
# measure: the value of every set, then watchd against each of the others.
# Takes -v kernel (its version), -v qemu (how the router ran) and -v sets (the sets measured, watchd first).
function median(list, n,   i, j, t) {
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && list[j - 1] > list[j]; j--) {
            t = list[j]; list[j] = list[j - 1]; list[j - 1] = t
        }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
}
# One row: the value of every set, then watchd against each of the others.
function row(label, v, ratios, fmt,   i, line) {
    line = "| " label
    for (i = 1; i <= ns; i++) line = line " | " ((set[i] in v) ? sprintf(fmt, v[set[i]]) : "")
    for (i = 2; i <= ns; i++)
        line = line " | " ((ratios && (set[i] in v) && v[set[i]] > 0 && !(set[i] == "floor" && ratios == 2)) ? \
            sprintf("%.2f", v["watchd"] / v[set[i]]) : "")
    print line " |"
}
BEGIN {
    ns = split(sets, set, " ")
    name["watchd"] = "watchd"; name["runit"] = "runit"; name["s6"] = "s6"
    name["busybox"] = "runit (BusyBox)"; name["floor"] = "floor"
    how["runit"] = " (runsvdir + runsv)"; how["busybox"] = " (runsvdir + runsv)"
    how["s6"] = " (s6-svscan + s6-supervise)"
    # The designed delay before a restart, in ms: watchd waits 10 s;
    # s6-supervise waits 1 s for a program that never said it was
    # ready (the bench programs do not); runsv waits for none once
    # the program ran a second.
    delay["watchd"] = 10000; delay["s6"] = 1000
    wait["watchd"] = "10 s"; wait["runit"] = "none"; wait["busybox"] = "none"
    wait["s6"] = "1 s (no readiness notification)"
}
$1 == "memory" { n[$2] = $4; vmrss[$2] = $6; rssanon[$2] = $8; dirty[$2] = $10; rss[$2] = $12; anon[$2] = $14 }
$1 == "size" { size[$2] = $3 }
$1 == "install" { inst_before = $5; inst_anon_before = $7; inst_after = $10; inst_anon_after = $12; inst_kb = $14 }
$1 == "idle" { idle[$2] = $4 }
$1 == "restart" {
    k++
    for (i = 4; i < NF; i += 2) {
        s = $i; sub(/_us$/, "", s)
        r[s, k] = $(i + 1) / 1000 - delay[s]
    }
}
END {
    for (i = 1; i <= ns; i++) {
        if (set[i] == "floor") continue
        delete list
        for (j = 1; j <= k; j++) list[j] = r[set[i], j]
        restart[set[i]] = median(list, k)
        procs[set[i]] = n[set[i]] how[set[i]]
    }
    procs["floor"] = n["floor"]
    idlew["watchd"] = idle["watchd-w"]
    printf "Kernel %s, %s (TCG)", kernel, qemu
    if (sets ~ / runit /) printf "; runit 2.1.2 (Void Linux, 2b8000f)"
    if (sets ~ / s6 /) printf "; s6 2.15.0.0 on skalibs 2.15.1.0"
    printf "; BusyBox 1.35 runit applets.\n\n"
    line = "| Measure"; rule = "|---"
    for (i = 1; i <= ns; i++) { line = line " | " name[set[i]]; rule = rule "|---" }
    for (i = 2; i <= ns; i++) { line = line " | watchd / " name[set[i]]; rule = rule "|---" }
    print line " |"; print rule "|"
    row("Supervisor processes", procs, 0, "%s")
    row("Resident (Rss of smaps_rollup), kB", rss, 1, "%d")
    row("Anonymous (Anonymous of smaps_rollup), kB", anon, 1, "%d")
    row("Private dirty (smaps_rollup), kB", dirty, 1, "%d")
    row("VmRSS of status, kB (lags, see below)", vmrss, 0, "%d")
    row("RssAnon of status, kB (lags, see below)", rssanon, 0, "%d")
    row("Stripped static binaries, bytes", size, 2, "%d")
    row("Context switches over 60 s idle", idle, 0, "%d")
    row("Context switches over 60 s idle, one program watched", idlew, 0, "%d")
    row(sprintf("Restart after kill -9, beyond the designed delay, ms (median of %d)", k), restart, 0, "%.2f")
    row("Designed delay before a restart", wait, 0, "%s")
    if (inst_kb != "")
        printf "| watchd before and after one plugin install (%d kB package): private dirty, anonymous, kB | %d, %d; %d, %d |\n", \
            inst_kb, inst_before, inst_after, inst_anon_before, inst_anon_after
    peer = (sets ~ / runit /) ? "runit" : "busybox"
    print ""
    printf "Targets: private dirty at most half of %s: %s; RssAnon within 4x the floor: %s; no context switch idle: %s; restart overhead no larger than %s: %s\n", \
        name[peer], (dirty["watchd"] * 2 <= dirty[peer] ? "met" : "missed"), \
        (anon["watchd"] <= 4 * anon["floor"] ? "met" : "missed"), (idle["watchd"] == 0 ? "met" : "missed"), \
        name[peer], (restart["watchd"] <= restart[peer] ? "met" : "missed")
}
