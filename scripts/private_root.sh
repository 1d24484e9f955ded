# Sourced by the scripts that run trojki. `private_root_enter "$@"`, called
# first thing, runs the calling script again in a mount namespace of its own
# (with a user namespace too for an ordinary user). There $PRIVATE_ROOT is a
# fresh tmpfs that holds the system's /usr, /dev and /proc, so a program
# chrooted into it writes its /trojki_pi.txt into that tmpfs, never into the
# machine's "/". $PRIVATE_ROOT_SIZE sets the tmpfs's size (default 16g);
# where $PRIVATE_ROOT_DISK names a directory, the root is instead a fresh
# directory in it, on that directory's disk, removed afterwards; with
# $PRIVATE_ROOT_OVERLAY set too, that directory is an overlay whose upper
# layer is on the disk, as a container's "/" is.

private_root_enter() {
    if [[ -z ${PRIVATE_ROOT:-} ]]; then
        local status=0 userns=()
        private_root_dir=$(mktemp -d ${PRIVATE_ROOT_DISK:+-p "$PRIVATE_ROOT_DISK"})
        # Root needs no user namespace; an ordinary user does.
        [[ $(id -u) == 0 ]] || userns=(--map-root-user)
        # In a PID namespace of its own, whose every process dies with
        # unshare: a script ended by a signal leaves no program running and,
        # once its mounts went with the namespace, only the root's own files,
        # which it removes on every way out. In the background, so that the
        # signal's trap runs at once, with standard input passed on.
        trap 'rm -rf --one-file-system "$private_root_dir"' EXIT
        PRIVATE_ROOT=$private_root_dir unshare --mount --pid --fork --kill-child "${userns[@]}" \
            bash "$0" "$@" <&0 &
        private_root_child=$!
        local signal
        for signal in INT TERM HUP; do
            # shellcheck disable=SC2064 # each trap names its own signal
            trap "kill $private_root_child 2>/dev/null; wait $private_root_child; trap - EXIT $signal; \
                rm -rf --one-file-system \"\$private_root_dir\"; kill -$signal \$\$" "$signal"
        done
        wait "$private_root_child" || status=$?
        exit "$status"
    fi
    mount --make-rprivate /
    if [[ -z ${PRIVATE_ROOT_DISK:-} ]]; then
        mount -t tmpfs -o "size=${PRIVATE_ROOT_SIZE:-16g}" tmpfs "$PRIVATE_ROOT"
    elif [[ -n ${PRIVATE_ROOT_OVERLAY:-} ]]; then
        local layers=$PRIVATE_ROOT/.layers
        mkdir -p "$layers/lower" "$layers/upper" "$layers/work"
        mount -t overlay overlay -o "lowerdir=$layers/lower,upperdir=$layers/upper,workdir=$layers/work" "$PRIVATE_ROOT"
    fi
    local dir link
    for dir in usr dev proc; do
        mkdir "$PRIVATE_ROOT/$dir"
        mount --rbind "/$dir" "$PRIVATE_ROOT/$dir"
    done
    for link in bin sbin lib lib32 lib64; do
        if [[ -L /$link ]]; then
            ln -s "$(readlink "/$link")" "$PRIVATE_ROOT/$link"
        fi
    done
}
