#!/bin/sh
# The rename benchmark: a program that prints figures, never a test. On made-up archives of about
# 100 MB and 1 GB, unsigned and weak-signed, it times
#   - a plain copy (cp), and the same copy flushed to disk (cp; sync FILE): the floor for any
#     rename that writes the archive anew and must survive a crash;
#   - quorvane-cli set on a fresh copy of the archive (making the copy is not timed), and again
#     on the same copy: a rename of an archive renamed before may reuse the space the last one
#     left, or, for a signed archive, find that space grown too large and write the archive anew;
#   - StormLib's own remove + add + compact, in place, on a fresh copy;
#   - StormLib's read-only open and close of the renamed copy, as the rename's read-back makes
#     it: the share of a rename's cost that is StormLib's, which a rename keeps.
# It prints for each the median seconds over RUNS runs with the fastest and slowest run, the
# ratio to cp, the peak memory (the largest resident set, as /usr/bin/time -f %M gives it) and the
# median bytes read and written (the kernel's count of the bytes passed to read and write calls,
# /proc/<pid>/io), and at the end what one rename cost on each archive, so that what the cost
# grows with can be read off: entries or archive size.
#
#   bench/run.sh [BUILD_DIR] [DATA_DIR] [RUNS]
#
# BUILD_DIR: a Release build of the project (default: build-perf beside this folder).
# DATA_DIR: where the archives are made (default /work/bench-data); about 7 GB free at the
#   default sizes. The archives are removed afterwards.
# Environment:
#   SIZES     sizes in MB with entry counts, default "100:2500 1024:25000 1024:2500"; the third
#             has the entry count of the first at the size of the second.
#   KINDS     "unsigned", "weak" (a weak-signed archive) or both (the default).
#   RENAMES   renames timed one after the other on each fresh copy, default 3.
#   REUSE=1   keep the made archives in DATA_DIR and use them again on the next run (they are
#             made again when missing); for trying changes, not for published figures.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/makers.sh
. "$here/makers.sh"
build=${1:-$here/../build-perf}
data=${2:-/work/bench-data}
runs=${3:-5}
sizes=${SIZES:-"100:2500 1024:25000 1024:2500"}
kinds=${KINDS:-"unsigned weak"}
renames=${RENAMES:-3}
reuse=${REUSE:-0}

cmake --build "$build" --target quorvane-cli quorvane-bench-make quorvane-bench-storm \
    quorvane-bench-storm-open quorvane-bench-measure >/dev/null
cli=$build/cli/quorvane-cli
make=$build/bench/quorvane-bench-make
storm=$build/bench/quorvane-bench-storm
open=$build/bench/quorvane-bench-storm-open
meter=$build/bench/quorvane-bench-measure

mkdir -p "$data"
work=$data/bench-work.mpq
copy=$data/bench-copy.mpq
pids=""
cleanup() {
    # Archive makers still running are stopped before their files go.
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    wait
    rm -f "$work" "$copy" "$data"/bench-*.times "$data"/bench-summary.txt \
        "$data"/bench-source.txt
    [ "$reuse" = 1 ] || rm -f "$data"/bench-base-*.mpq "$data"/bench-base-*.info
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cleanup

# Runs a command and appends to a file of measurements one line:
#   seconds rchar wchar read_bytes write_bytes cancelled_write_bytes peak_kilobytes
# Every run starts after a sync has put on the disk what earlier ones wrote, so that one run's
# writes do not slow the next. The files read stay in the page cache: the figures are for a warm
# cache.
measure() {
    out=$1
    shift
    sync
    "$meter" "$out" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
}

# Median of column $2 (default 1) of a file of measurements, and the largest value of a column.
median() {
    awk -v c="${2:-1}" '{ print $c }' "$1" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
largest() { awk -v c="$2" '{ print $c }' "$1" | sort -g | tail -n 1; }
mib() { awk -v b="$1" 'BEGIN { printf "%.3f", b / 1048576 }'; }

# The base archive of a size, entry count and kind. Its .info file holds the entries made and
# the hash table's slots.
base_of() { echo "$data/bench-base-$1-$2-$3.mpq"; }

# Makes every base archive (unless REUSE finds it made) before anything is timed: the sizes one
# after the other, the kinds of a size side by side. `pids` holds the makers not yet waited for.
for spec in $sizes; do
    for kind in $kinds; do
        base=$(base_of "${spec%%:*}" "${spec##*:}" "$kind")
        if [ "$reuse" = 1 ] && [ -s "$base" ] && [ -s "${base%.mpq}.info" ]; then continue; fi
        sign=""
        if [ "$kind" = weak ]; then sign=weak; fi
        "$make" "$base" "${spec%%:*}" "${spec##*:}" ${sign:+"$sign"} >"${base%.mpq}.info" &
        pids="$pids $!"
    done
    wait_for_makers "cannot make the $spec archives"
done

echo "hello" >"$data/bench-source.txt"
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    measure "$data/bench-start.times" true
done
printf 'Rename benchmark: %s runs of each way, medians; warm page cache, sync before each run.\n' \
    "$runs"
printf 'Command: SIZES="%s" KINDS="%s" RENAMES=%s %s %s %s %s\n' "$sizes" "$kinds" "$renames" "$0" \
    "$build" "$data" "$runs"
printf 'Machine: %s, %s cores, %s; %s on %s.\n' \
    "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)" \
    "$(uname -sr)" "$(df -T "$data" | awk 'NR == 2 { print $2 }')" "$data"
printf 'Load average at the start: %s (other work on the machine makes the figures spread).\n' \
    "$(cut -d ' ' -f 1-3 /proc/loadavg)"
printf 'Starting a program that does nothing (true) takes %.4f s here; every figure holds it.\n' \
    "$(median "$data/bench-start.times")"
printf 'seconds: wall clock, median (fastest, slowest); x cp: to the plain copy of the same\n'
printf 'archive; peak MB: largest resident set of the runs; read, written MB: bytes passed to\n'
printf 'read and write calls (rchar, wchar in /proc/<pid>/io); MB = 2^20 bytes.\n'

for spec in $sizes; do
    mb=${spec%%:*}
    wanted=${spec##*:}
    for kind in $kinds; do
        base=$(base_of "$mb" "$wanted" "$kind")
        bytes=$(wc -c <"$base")
        read -r entries slots <"${base%.mpq}.info"
        tables=$((16 * (entries + slots)))
        rm -f "$data"/bench-*.times
        i=0
        while [ "$i" -lt "$runs" ]; do
            i=$((i + 1))
            measure "$data/bench-copy.times" cp "$base" "$copy"
            rm -f "$copy"
            # shellcheck disable=SC2016 # the inner shell expands its own arguments
            measure "$data/bench-flush.times" sh -c 'cp "$1" "$2" && sync "$2"' copy "$base" "$copy"
            rm -f "$copy"
            cp "$base" "$work"
            r=0
            while [ "$r" -lt "$renames" ]; do
                r=$((r + 1))
                measure "$data/bench-set$r.times" "$cli" set "$work" "Bench $i.$r (%s)"
            done
            # What was timed must have been a rename.
            [ "$renames" -eq 0 ] || [ "$("$cli" show "$work")" = "Bench $i.$renames (%s)" ] ||
                { echo "the renamed archive does not read as renamed" >&2; exit 1; }
            measure "$data/bench-open.times" "$open" "$work"
            cp "$base" "$work"
            measure "$data/bench-storm.times" "$storm" "$work" "$data/bench-source.txt"
            rm -f "$work"
        done

        case $kind in
            weak) what="weak-signed" ;;
            *) what="unsigned" ;;
        esac
        printf '\n%s MB archive, %s: %s bytes, %s entries, hash table of %s slots\n' \
            "$mb" "$what" "$bytes" "$entries" "$slots"
        printf '%-46s %8s %16s %7s %8s %10s %10s\n' "way of renaming" "seconds" \
            "(fastest, slowest)" "x cp" "peak MB" "read MB" "written MB"
        cp_median=$(median "$data/bench-copy.times")
        ways="copy flush"
        r=0
        while [ "$r" -lt "$renames" ]; do r=$((r + 1)); ways="$ways set$r"; done
        anew=0
        for way in $ways storm open; do
            case $way in
                copy) label="plain copy (cp)" ;;
                flush) label="copy, then flush to disk (cp; sync FILE)" ;;
                set1) label="quorvane-cli set, first rename of a fresh copy" ;;
                set2) label="quorvane-cli set, second rename, same copy" ;;
                set3) label="quorvane-cli set, third rename, same copy" ;;
                set*) label="quorvane-cli set, rename ${way#set}, same copy" ;;
                storm) label="StormLib remove+add+compact, in place" ;;
                open) label="StormLib open+close (a rename's read-back)" ;;
            esac
            f=$data/bench-$way.times
            m=$(median "$f")
            written=$(median "$f" 3)
            case $way in
                set*) if [ "$((2 * written >= bytes))" = 1 ]; then label="$label *" anew=1; fi ;;
            esac
            printf '%-46s %8.3f %16s %7.3f %8.1f %10s %10s\n' "$label" "$m" \
                "$(sort -g "$f" | awk 'NR == 1 { a = $1 } END { printf "(%.3f, %.3f)", a, $1 }')" \
                "$(awk -v a="$m" -v b="$cp_median" 'BEGIN { print (b > 0) ? a / b : 0 }')" \
                "$(awk -v k="$(largest "$f" 7)" 'BEGIN { print k / 1024 }')" \
                "$(mib "$(median "$f" 2)")" "$(mib "$written")"
        done
        [ "$anew" = 0 ] ||
            printf '* wrote the whole archive anew: the space that earlier renames left had grown\n  beyond its bound, and a compacted copy replaced the archive.\n'
        if [ "$renames" -gt 0 ]; then
            printf '%s %s %s %s %s %s %s %s %s\n' "$mb" "$what" "$entries" "$tables" \
                "$(median "$data/bench-set1.times")" "$cp_median" \
                "$(median "$data/bench-set1.times" 2)" "$(median "$data/bench-set1.times" 3)" \
                "$(median "$data/bench-open.times")" >>"$data/bench-summary.txt"
        fi
    done
done

if [ -s "$data/bench-summary.txt" ]; then
    printf '\nWhat the first rename of a fresh copy costs, by archive (medians):\n'
    printf '%8s %-12s %8s %10s %9s %7s %10s %11s %11s\n' "MB" "kind" "entries" "tables MB" \
        "seconds" "x cp" "read MB" "written MB" "StormLib s"
    while read -r mb what entries tables s c rd wr o; do
        printf '%8s %-12s %8s %10s %9.4f %7.3f %10s %11s %11.4f\n' "$mb" "$what" "$entries" \
            "$(mib "$tables")" "$s" "$(awk -v a="$s" -v b="$c" 'BEGIN { print (b > 0) ? a / b : 0 }')" \
            "$(mib "$rd")" "$(mib "$wr")" "$o"
    done <"$data/bench-summary.txt"
    printf 'StormLib s: its open and close of the result alone, in a process of its own (which\n'
    printf 'holds a start, as every figure does); the rename keeps that read.\n'
    printf 'tables MB: the hash and block tables (16 bytes per slot and per entry); the rename\n'
    printf 'also rewrites the (attributes) entry, about 28 bytes per entry before compression.\n'
fi
