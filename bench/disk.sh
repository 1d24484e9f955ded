#!/usr/bin/env bash
# Times the whole program writing the report for N to a real disk, the runs
# alternating with the program as it was at COMMIT (or with another built
# PROGRAM). For each run it says the wall, user and system time; the most
# memory dirty or under writeback at once (Dirty + Writeback in
# /proc/meminfo, every 0.25 s); the CPU time of the whole machine meanwhile
# (/proc/stat), which also counts what the kernel's own threads did for the
# run, reclaim by kswapd among it; and how much of a 2 GiB file, read twice
# just before the run, the cache still held after it (fincore). Then the
# medians, and their ratios to the other program.
#
#   bench/disk.sh [N [PAIRS [COMMIT | PROGRAM]]]     (defaults: 250000000, 3, none)
#
# TROJKI_DISK (default /var/tmp) is where it writes: a directory on the disk
# that must hold the report (31.3 GB for the default N) and the 2 GiB file.
# Not tmpfs, which has no writeback. Each program runs chrooted in a private
# root there, so its /trojki_pi.txt is never the machine's. Before each run
# the old report is removed and the disk synced, untimed; each pair starts
# with the other program. It builds them first (bench/programs.sh).
set -euo pipefail

n=${1:-250000000}
pairs=${2:-3}
before=${3:-}
export PRIVATE_ROOT_DISK=${TROJKI_DISK:-/var/tmp}
source "$(dirname "$0")/programs.sh"
programs_enter "$before" "$@"

root=$PRIVATE_ROOT
programs=(trojki)
if [[ -n $before ]]; then
    programs=(before trojki)
fi
working_set="$root/working-set"
dd if=/dev/urandom of="$working_set" bs=1M count=2048 status=none

# The most of Dirty + Writeback, in MiB, until the sampler is killed; kept
# in the file $1.
sample_dirty() {
    local most=0 now
    while true; do
        now=$(awk '/^(Dirty|Writeback):/ { kib += $2 } END { print int(kib / 1024) }' /proc/meminfo)
        if ((now > most)); then
            most=$now
            echo "$most" >"$1"
        fi
        sleep 0.25
    done
}
# Seconds of CPU time the whole machine has spent busy since it started.
machine_cpu() { awk -v hz="$(getconf CLK_TCK)" '$1 == "cpu" { print ($2 + $3 + $4 + $7 + $8) / hz; exit }' /proc/stat; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A wall cpu machine
TIMEFORMAT='%3R %3U %3S'
printf '%-8s %9s %9s %9s %9s %13s %8s\n' "" wall user system machine "dirty (MiB)" cached
for ((pair = 0; pair < pairs; pair++)); do
    for ((k = 0; k < ${#programs[@]}; k++)); do
        program=${programs[(pair + k) % ${#programs[@]}]}
        rm -f "$root/trojki_pi.txt"
        sync
        cat "$working_set" "$working_set" >/dev/null
        echo 0 >"$root/dirty"
        sample_dirty "$root/dirty" &
        sampler=$!
        busy=$(machine_cpu)
        read -r w u s < <({ time chroot "$root" "/$program" <<<"$n" >/dev/null; } 2>&1)
        m=$(awk -v a="$busy" -v b="$(machine_cpu)" 'BEGIN { printf "%.2f", b - a }')
        kill "$sampler"
        wait "$sampler" || true
        cached=$(fincore --bytes --noheadings --output RES "$working_set")
        printf '%-8s %7s s %7s s %7s s %7s s %13s %7s%%\n' "$program" "$w" "$u" "$s" "$m" "$(<"$root/dirty")" \
            "$((100 * cached / $(stat -c %s "$working_set")))"
        size=$(stat -c %s "$root/trojki_pi.txt")
        if [[ $(tail -c 19 "$root/trojki_pi.txt") != "Badanie zakonczone!" || ${sizes:-$size} != "$size" ]]; then
            echo "$program wrote a report of $size bytes that is not whole, or not the other's" >&2
            exit 1
        fi
        sizes=$size
        wall[$program]+="$w "
        cpu[$program]+="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') "
        machine[$program]+="$m "
    done
done
rm -f "$root/trojki_pi.txt"

printf 'N = %s: %s bytes; medians of %s runs on %s\n' "$n" "$size" "$pairs" "$PRIVATE_ROOT_DISK"
declare -A wall_median cpu_median machine_median
for program in "${programs[@]}"; do
    wall_median[$program]=$(tr ' ' '\n' <<<"${wall[$program]}" | grep . | median)
    cpu_median[$program]=$(tr ' ' '\n' <<<"${cpu[$program]}" | grep . | median)
    machine_median[$program]=$(tr ' ' '\n' <<<"${machine[$program]}" | grep . | median)
    printf '%-8s %7s s wall %7s s user + system %7s s machine\n' "$program" "${wall_median[$program]}" \
        "${cpu_median[$program]}" "${machine_median[$program]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
if [[ -n $before ]]; then
    echo "trojki / before = $(ratio "${wall_median[trojki]}" "${wall_median[before]}") (wall)," \
        "$(ratio "${cpu_median[trojki]}" "${cpu_median[before]}") (user + system)," \
        "$(ratio "${machine_median[trojki]}" "${machine_median[before]}") (machine; before is $before_name)"
fi
