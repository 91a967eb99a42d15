# What the benchmark scripts share (sourced, POSIX sh): waiting for the archive makers they
# started side by side.

# Waits for every process in `pids` (a space-separated list, emptied on the way) and ends the
# script with `$1` on standard error when one of them failed.
wait_for_makers() {
    while [ -n "$pids" ]; do
        pid=${pids##* }
        failed=0
        wait "$pid" || failed=1
        pids=${pids% *}
        [ "$failed" = 0 ] || { echo "$1" >&2; exit 1; }
    done
}
