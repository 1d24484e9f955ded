#!/usr/bin/env bash
# Times the whole program writing the report for N to tmpfs, side by side
# with dd writing as many bytes to the same tmpfs, with the plain way
# (trojki_plain) and, given a commit, with the program as it was there, or,
# given the path of a built trojki (the packaged one, say), with that program.
# It prints the medians of wall and user time, their ratios and the peak
# resident size.
#
#   bench/compare.sh [N [RUNS [COMMIT | PROGRAM]]]     (defaults: 10000000, 11, none)
#
# Each program runs chrooted in a private root whose "/" is a tmpfs, so its
# /trojki_pi.txt is never the machine's. The runs alternate, each round
# starting with the next program (before, trojki, plain, dd; trojki, plain,
# dd, before; ...), so that a slow spell of this machine falls on all alike.
# It builds them first (bench/programs.sh).
set -euo pipefail

n=${1:-10000000}
runs=${2:-11}
before=${3:-}
source "$(dirname "$0")/programs.sh"
programs_enter "$before" "$@"

root=$PRIVATE_ROOT
cp "$top/build/bench/bench/trojki_plain" "$root/plain"
programs=(trojki plain)
if [[ -n $before ]]; then
    programs=(before "${programs[@]}")
fi

# "wall user" seconds of one run of a command.
TIMEFORMAT='%3R %3U'
time_run() { { time "$@" >/dev/null; } 2>&1; }
run_program() { chroot "$root" "/$1" <<<"$n"; }
run_dd() { dd if=/dev/zero of="$root/dd.out" bs=1M iflag=count_bytes count="$size" status=none; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The first runs fault in the tmpfs pages and check that every program
# writes the same bytes; they are not counted.
for program in "${programs[@]}"; do
    run_program "$program" >/dev/null
    mv "$root/trojki_pi.txt" "$root/$program.txt"
    cmp "$root/${programs[0]}.txt" "$root/$program.txt"
done
size=$(stat -c %s "$root/trojki.txt")
rm "$root"/*.txt
run_dd

declare -A wall user
contenders=("${programs[@]}" dd)
rm "$root/dd.out"
for ((run = 0; run < runs; run++)); do
    # Each round starts with the next one, so that none always comes first.
    for ((k = 0; k < ${#contenders[@]}; k++)); do
        name=${contenders[(run + k) % ${#contenders[@]}]}
        if [[ $name == dd ]]; then
            read -r w u < <(time_run run_dd)
            rm "$root/dd.out"
        else
            read -r w u < <(time_run run_program "$name")
            rm "$root/trojki_pi.txt"
        fi
        wall[$name]+="$w "
        user[$name]+="$u "
    done
done

# Peak resident size, which must not grow with N (GNU time, where installed).
if [[ -x /usr/bin/time ]]; then
    for value in 10 "$n"; do
        rss=$(/usr/bin/time -f %M chroot "$root" /trojki <<<"$value" 2>&1 >/dev/null)
        printf 'peak resident size for N = %s: %s KiB\n' "$value" "$rss"
    done
fi

printf 'N = %s: %s bytes, the same from every program; medians of %s alternating runs on tmpfs\n' \
    "$n" "$size" "$runs"
printf '%-8s %9s %9s\n' "" wall user
declare -A wall_median user_median
for program in "${contenders[@]}"; do
    wall_median[$program]=$(tr ' ' '\n' <<<"${wall[$program]}" | grep . | median)
    user_median[$program]=$(tr ' ' '\n' <<<"${user[$program]}" | grep . | median)
    printf '%-8s %7s s %7s s\n' "$program" "${wall_median[$program]}" "${user_median[$program]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "trojki / dd     = $(ratio "${wall_median[trojki]}" "${wall_median[dd]}") (wall)"
echo "trojki / plain  = $(ratio "${wall_median[trojki]}" "${wall_median[plain]}") (wall)"
if [[ -n $before ]]; then
    echo "trojki / before = $(ratio "${wall_median[trojki]}" "${wall_median[before]}") (wall)," \
        "$(ratio "${user_median[trojki]}" "${user_median[before]}") (user; before is $before_name)"
fi
