#!/bin/sh
# Readers during updates, run by hand: `quorvane-cli show` over and over while `quorvane-cli set`
# renames the same archive over and over, each in its own process, as a user who watches the name
# while a script renames would. Prints how many rounds of each ran and how many failed, with the
# texts of the failures. Every `show` must print one of the names (the archive is intact all the
# while), and every `set` must succeed or say that another update is running.
#
#   bench/readers.sh [BUILD_DIR] [ROUNDS] [MEGABYTES]
#
# BUILD_DIR: a build of the project (default: build beside this folder). ROUNDS: the `show` runs
# (default 500); `set` runs until they are done. MEGABYTES: the archive's size (default 20).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-500}
size=${3:-20}
cmake --build "$build" --target quorvane-cli quorvane-bench-make >/dev/null
cli=$build/cli/quorvane-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive=$work/War3Patch.MPQ
"$build/bench/quorvane-bench-make" "$archive" "$size" >/dev/null

# The renames, in the background until the reads are done.
(
    i=0 sets=0 lost=0 failed=0
    while [ ! -e "$work/done" ]; do
        i=$((i + 1))
        if "$cli" set "$archive" "name $((i % 2))" >/dev/null 2>"$work/set.err"; then
            :
        elif grep -q "another update of it is running" "$work/set.err"; then
            lost=$((lost + 1))
        else
            failed=$((failed + 1))
            cat "$work/set.err" >>"$work/set.failures"
        fi
        sets=$((sets + 1))
    done
    echo "$sets $lost $failed" >"$work/set.count"
) &
renamer=$!

failures=0
n=0
while [ "$n" -lt "$rounds" ]; do
    n=$((n + 1))
    if ! "$cli" show "$archive" >"$work/show.out" 2>"$work/show.err"; then
        failures=$((failures + 1))
        cat "$work/show.err" >>"$work/show.failures"
    elif ! grep -qx "name [01]\|Local Area Network (%s)" "$work/show.out"; then
        failures=$((failures + 1))
        cat "$work/show.out" >>"$work/show.failures"
    fi
done
touch "$work/done"
wait "$renamer"
read -r sets lost failed <"$work/set.count"
echo "show: $rounds rounds, $failures failed"
echo "set:  $sets rounds, $failed failed, $lost told that another update is running"
for f in show set; do
    if [ -s "$work/$f.failures" ]; then
        echo "$f failures:"
        sort "$work/$f.failures" | uniq -c
    fi
done
[ "$failures" -eq 0 ] && [ "$failed" -eq 0 ]
