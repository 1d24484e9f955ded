# Sourced by the scripts that time trojki against another version of it.
# `programs_enter BEFORE "$@"`, called first thing, builds the programs
# (programs_build), then runs the script again in a private root
# (scripts/private_root.sh), into which it copies this tree's program as
# /trojki and BEFORE's as /before.
#
# `programs_build BEFORE` builds the `bench` preset of this tree and, where
# BEFORE is a commit, that commit's beside it in build/before/COMMIT; it sets
# $top, and $before_program to the program to time beside this tree's ("" for
# no BEFORE), which may also be the path of a built trojki (the packaged one,
# say), and $before_name to what BEFORE names. TROJKI_BUILD=0 times what is
# already built.

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/private_root.sh"

programs_enter() {
    programs_build "$1"
    private_root_enter "${@:2}"
    cp "$top/build/bench/trojki" "$PRIVATE_ROOT/trojki"
    if [[ -n $before_program ]]; then
        cp "$before_program" "$PRIVATE_ROOT/before"
    fi
}

programs_build() {
    local before=${1:-} before_src=""
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    before_program=""
    if [[ -n $before && -f $before && -x $before ]]; then
        before_program=$(realpath "$before")
    elif [[ -n $before ]]; then
        before=$(git -C "$top" rev-parse --short "$before")
        before_src="$top/build/before/$before"
        before_program="$before_src/build/bench/trojki"
    fi
    before_name=$before
    # Once, before the script enters its private root.
    if [[ -n ${PRIVATE_ROOT:-} || ${TROJKI_BUILD:-1} == 0 ]]; then
        return
    fi
    (cd "$top" && cmake --workflow --preset bench --fresh >/dev/null)
    if [[ -n $before_src ]]; then
        rm -rf "$before_src"
        mkdir -p "$before_src"
        git -C "$top" archive "$before" | tar -x -C "$before_src"
        (cd "$before_src" && cmake --workflow --preset bench --fresh >/dev/null)
    fi
}
