#!/usr/bin/env bash
# Times the whole program writing the report for N to tmpfs, side by side
# with dd writing as many bytes to the same tmpfs and with the plain way
# (trojki_plain), and prints the medians and their ratios.
#
#   bench/compare.sh [N [RUNS]]        (defaults: 10000000 and 9)
#
# Each program runs chrooted in a private mount namespace whose "/" is a
# tmpfs, so its /trojki_pi.txt is never the machine's. The runs alternate
# (trojki, plain, dd, trojki, ...) so that a slow spell of this machine falls
# on all three alike. It builds the `bench` preset first; set TROJKI_BUILD=0
# to time what is already built.
set -euo pipefail

n=${1:-10000000}
runs=${2:-9}
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/bench"

if [[ -z ${TROJKI_PRIVATE_ROOT:-} ]]; then
    if [[ ${TROJKI_BUILD:-1} != 0 ]]; then
        cmake --workflow --preset bench --fresh >/dev/null
    fi
    root=$(mktemp -d)
    trap 'rmdir "$root"' EXIT
    # Root needs no user namespace; an ordinary user does.
    if [[ $(id -u) == 0 ]]; then userns=(); else userns=(--map-root-user); fi
    TROJKI_PRIVATE_ROOT=$root unshare --mount "${userns[@]}" "$0" "$@"
    exit
fi

root=$TROJKI_PRIVATE_ROOT
mount --make-rprivate /
mount -t tmpfs -o size=16g tmpfs "$root"
for dir in usr dev proc; do
    mkdir "$root/$dir"
    mount --rbind "/$dir" "$root/$dir"
done
for link in bin sbin lib lib64; do
    [[ -L /$link ]] && ln -s "$(readlink "/$link")" "$root/$link"
done
for program in trojki bench/trojki_plain; do
    touch "$root/${program#bench/}"
    mount --bind "$build/$program" "$root/${program#bench/}"
done

now() { date +%s%N; }
# Wall time of one run in nanoseconds; the report is kept for the checks.
time_program() {
    local start
    start=$(now)
    chroot "$root" "/$1" <<<"$n" >/dev/null
    echo $(($(now) - start))
}
time_dd() {
    local start
    start=$(now)
    dd if=/dev/zero of="$root/dd.out" bs=1M iflag=count_bytes count="$1" status=none
    echo $(($(now) - start))
    rm "$root/dd.out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The first runs fault in the tmpfs pages; they are not counted.
chroot "$root" /trojki_plain <<<"$n" >/dev/null
mv "$root/trojki_pi.txt" "$root/plain.txt"
chroot "$root" /trojki <<<"$n" >/dev/null
cmp "$root/trojki_pi.txt" "$root/plain.txt"
size=$(stat -c %s "$root/trojki_pi.txt")
rm "$root/plain.txt"
time_dd "$size" >/dev/null

declare -a trojki_ns plain_ns dd_ns
for ((run = 0; run < runs; run++)); do
    trojki_ns+=("$(time_program trojki)")
    rm "$root/trojki_pi.txt"
    plain_ns+=("$(time_program trojki_plain)")
    rm "$root/trojki_pi.txt"
    dd_ns+=("$(time_dd "$size")")
done
trojki=$(printf '%s\n' "${trojki_ns[@]}" | median)
plain=$(printf '%s\n' "${plain_ns[@]}" | median)
dd=$(printf '%s\n' "${dd_ns[@]}" | median)

# Peak resident size, which must not grow with N (GNU time, where installed).
if [[ -x /usr/bin/time ]]; then
    for value in 10 "$n"; do
        rss=$(/usr/bin/time -f %M chroot "$root" /trojki <<<"$value" 2>&1 >/dev/null)
        printf 'peak resident size for N = %s: %s KiB\n' "$value" "$rss"
    done
fi

printf 'N = %s: %s bytes, identical to the plain way; median of %s runs on tmpfs\n' "$n" "$size" "$runs"
awk -v t="$trojki" -v p="$plain" -v d="$dd" 'BEGIN {
    printf "  trojki %8.3f s\n  plain  %8.3f s\n  dd     %8.3f s\n", t / 1e9, p / 1e9, d / 1e9
    printf "trojki / dd    = %.2f\ntrojki / plain = %.2f\n", t / d, t / p
}'
