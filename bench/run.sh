#!/bin/sh
# Times, side by side on the same archive, a plain copy (cp), the same copy flushed to disk
# (the floor for any rename that must survive a crash), the tool's rename
# (quorvane-cli set: all or nothing, flushed to disk) and StormLib's in-place remove + add +
# compact, on made-up archives of about 100 MB and 1 GB. Prints medians, ratios to the copy and
# peak memory. Not part of the tests: it needs a few GB of disk and a few minutes.
#
#   bench/run.sh [BUILD_DIR] [DATA_DIR] [RUNS]
#
# BUILD_DIR: a Release build of the project (default: build-perf beside this folder).
# DATA_DIR: where the archives are made (default /work/bench-data); removed afterwards.
# SIZES (environment): sizes in MB with entry counts, default "100:2500 1024:25000".
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-perf}
data=${2:-/work/bench-data}
runs=${3:-5}
sizes=${SIZES:-"100:2500 1024:25000"}

[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install -y time)" >&2; exit 2; }
cmake --build "$build" --target quorvane-cli quorvane-bench-make quorvane-bench-storm >/dev/null
cli=$build/cli/quorvane-cli
make=$build/bench/quorvane-bench-make
storm=$build/bench/quorvane-bench-storm

mkdir -p "$data"
cleanup() { rm -f "$data"/bench-*.mpq "$data"/bench-*.txt "$data"/bench-*.time "$data"/bench-*.times; }
trap cleanup EXIT

# Runs a command under /usr/bin/time and appends "seconds kilobytes" to a file. Every run
# starts with the disk's write cache emptied (sync), so that one run's writes do not slow the
# next.
measure() {
    out=$1
    shift
    sync
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$data/bench-last.time" "$@" >/dev/null 2>&1 ||
        { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')" \
        "$(cat "$data/bench-last.time")" >>"$out"
}

# Median of the first column, and the largest second column, of a file of measurements.
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak() { sort -n -k2 "$1" | tail -n 1 | awk '{ printf "%.1f", $2 / 1024 }'; }

printf 'Rename benchmark, %s runs each, warm cache, medians\n' "$runs"
for spec in $sizes; do
    mb=${spec%%:*}
    entries=${spec##*:}
    base=$data/bench-base.mpq
    "$make" "$base" "$mb" "$entries"
    bytes=$(wc -c <"$base")
    printf '\narchive: %s bytes, about %s entries\n' "$bytes" "$entries"
    echo "hello" >"$data/bench-source.txt"
    rm -f "$data"/bench-*.times
    cp "$base" "$data/bench-work.mpq"
    i=0
    while [ "$i" -lt "$runs" ]; do
        i=$((i + 1))
        measure "$data/bench-copy.times" cp "$data/bench-work.mpq" "$data/bench-copy.mpq"
        rm -f "$data/bench-copy.mpq"
        measure "$data/bench-flush.times" sh -c 'cp "$1" "$2" && sync "$2"' copy \
            "$data/bench-work.mpq" "$data/bench-copy.mpq"
        rm -f "$data/bench-copy.mpq"
        measure "$data/bench-cli.times" "$cli" set "$data/bench-work.mpq" "Bench game $i (%s)"
        cp "$base" "$data/bench-storm.mpq"
        measure "$data/bench-storm.times" "$storm" "$data/bench-storm.mpq" "$data/bench-source.txt"
        rm -f "$data/bench-storm.mpq"
    done
    copy=$(median "$data/bench-copy.times")
    printf '%-44s %9s %9s %12s\n' "way of renaming" "seconds" "x copy" "peak MB"
    for way in copy flush cli storm; do
        case $way in
            copy) label="plain copy (cp)" ;;
            flush) label="copy, then flush to disk (cp; sync FILE)" ;;
            cli) label="quorvane-cli set (all or nothing, flushed)" ;;
            storm) label="StormLib remove+add+compact, in place" ;;
        esac
        m=$(median "$data/bench-$way.times")
        ratio=$(awk -v a="$m" -v b="$copy" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
        printf '%-44s %9s %9s %12s\n' "$label" "$m" "$ratio" "$(peak "$data/bench-$way.times")"
    done
    rm -f "$data"/bench-*.mpq
done
