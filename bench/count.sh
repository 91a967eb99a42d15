#!/bin/sh
# The rename's counts, run by hand and never by CI: figures that the machine's load does not
# move. On made-up unsigned archives of several entry counts (by default 2,500, 25,000 and 50,000
# entries in about 1 GB each), it runs one `quorvane-cli set` and one `quorvane-cli show`, each on
# a fresh copy of the archive (making the copy is neither counted nor timed), and prints
#   - the instructions of one run, as callgrind counts them (its total Ir, the process's start
#     included), and of them those of StormLib's archive calls (for a set, the read-back of the
#     result, which stays);
#   - the page faults of a run (perf stat -e page-faults where perf can count them, else the
#     minor faults that /usr/bin/time -f %R reports), median of RUNS runs;
#   - beside them the wall-clock seconds, median (fastest, slowest) of RUNS runs, warm page cache,
#     with a sync before each run as bench/run.sh makes it;
# and, for each figure, a least-squares fit over the sizes: a fixed cost and a cost per 1,000
# entries, which is what the rename's cost grows with.
#
#   bench/count.sh [BUILD_DIR] [DATA_DIR] [RUNS]
#
# BUILD_DIR: a Release build of the project (default: build-perf beside this folder), made with
#   cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_APP=OFF
# DATA_DIR: where the archives are made (default /work/bench-data-perf); about 1.1 GB per size
#   plus one copy, 4.3 GB at the default sizes. The archives are removed afterwards.
# RUNS: timed runs of each command per size (default 5); each counted run is one.
# Environment:
#   SIZES     sizes in MB with entry counts, default "1024:2500 1024:25000 1024:50000"; two or
#             more sizes give the fit.
#   NAME      the name `set` writes, default "Counted (%s)".
#   KEEP=1    keep the made archives in DATA_DIR and use them again on the next run, and keep
#             callgrind's files there (count-SIZE-set.callgrind, count-SIZE-show.callgrind) for
#             `callgrind_annotate --inclusive=yes FILE`; for trying changes and profiling.
# Needs valgrind (apt-get install valgrind); perf (apt-get install linux-perf) where it works,
# else GNU time (apt-get install time).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/makers.sh
. "$here/makers.sh"
build=${1:-$here/../build-perf}
data=${2:-/work/bench-data-perf}
runs=${3:-5}
sizes=${SIZES:-"1024:2500 1024:25000 1024:50000"}
name=${NAME:-"Counted (%s)"}
keep=${KEEP:-0}

command -v valgrind >/dev/null 2>&1 ||
    { echo "valgrind is missing: apt-get install valgrind" >&2; exit 2; }
# Page faults: perf where it can count them here (a kernel or a container may not let it).
faults_by=""
if command -v perf >/dev/null 2>&1 &&
    perf stat -x , -e page-faults -o /dev/stdout true 2>/dev/null |
    awk -F , '$3 == "page-faults" && $1 ~ /^[0-9]+$/ { found = 1 } END { exit !found }'; then
    faults_by="perf"
elif [ -x /usr/bin/time ] && /usr/bin/time -f %R true >/dev/null 2>&1; then
    faults_by="time"
else
    echo "neither perf nor GNU time counts page faults here: apt-get install linux-perf time" >&2
    exit 2
fi

cmake --build "$build" --target quorvane-cli quorvane-bench-make quorvane-bench-measure >/dev/null
cli=$build/cli/quorvane-cli
make=$build/bench/quorvane-bench-make
meter=$build/bench/quorvane-bench-measure

mkdir -p "$data"
work=$data/count-work.mpq
pids=""
cleanup() {
    # Archive makers still running are stopped before their files go.
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    wait
    rm -f "$work" "$data"/count-*.times "$data"/count-*.faults "$data"/count-*.out \
        "$data"/count-summary.txt
    if [ "$keep" != 1 ]; then
        rm -f "$data"/count-base-*.mpq "$data"/count-base-*.info "$data"/count-*.callgrind
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cleanup

base_of() { echo "$data/count-base-$1-$2.mpq"; }

# Every base archive is made (unless KEEP finds it made) before anything is counted, side by side.
for one in $sizes; do
    base=$(base_of "${one%%:*}" "${one##*:}")
    if [ "$keep" = 1 ] && [ -s "$base" ] && [ -s "${base%.mpq}.info" ]; then continue; fi
    "$make" "$base" "${one%%:*}" "${one##*:}" >"${base%.mpq}.info" &
    pids="$pids $!"
done
wait_for_makers "cannot make the archives"

# Median of column $2 (default 1) of a file of figures, one run a line.
median() {
    awk -v c="${2:-1}" '{ print $c }' "$1" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
spread() { sort -g "$1" | awk 'NR == 1 { a = $1 } END { printf "(%.4f, %.4f)", a, $1 }'; }

# Runs a command under callgrind, keeping its file as $1.
count() {
    out=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$out.log" ||
        { echo "failed under callgrind: $*" >&2; cat "$out.log" >&2; exit 1; }
    rm -f "$out.log"
}
# The total instructions of a callgrind file.
total() { awk '/^summary:/ { print $2; exit }' "$1"; }
# The instructions of StormLib's archive calls (its SFile functions) made from outside StormLib,
# what they call in turn included: for a set, the read-back of the result, which stays. In
# callgrind's format a name is given once beside its number, "(12) name", and later by the number
# alone; a call's target object (cob=) is the caller's (ob=) unless given, and the line after
# calls= holds the call's inclusive cost.
storm_share() {
    awk '
        function named(text, kind,   id, rest) {
            if (match(text, /^\([0-9]+\)/)) {
                id = kind substr(text, RSTART, RLENGTH)
                rest = substr(text, RLENGTH + 1)
                sub(/^ +/, "", rest)
                if (rest != "") names[id] = rest
                return names[id]
            }
            return text
        }
        /^ob=/ { ob = named(substr($0, 4), "o"); cob = ob; next }
        /^fn=/ { named(substr($0, 4), "f"); cob = ob; next }
        /^cob=/ { cob = named(substr($0, 5), "o"); next }
        /^cfn=/ { cfn = named(substr($0, 5), "f"); next }
        /^calls=/ { incall = 1; next }
        incall {
            if (cob ~ /libstorm/ && ob !~ /libstorm/ && cfn ~ /^SFile/) sum += $2
            incall = 0
            cob = ob
        }
        END { printf "%.0f\n", sum }
    ' "$1"
}
faults() {
    out=$1
    shift
    sync
    if [ "$faults_by" = perf ]; then
        perf stat -x , -e page-faults -o "$out.one" -- "$@" >/dev/null 2>&1 ||
            { echo "failed under perf: $*" >&2; exit 1; }
        awk -F , '$3 == "page-faults" { print $1 }' "$out.one" >>"$out"
    else
        /usr/bin/time -o "$out.one" -f %R "$@" >/dev/null 2>&1 ||
            { echo "failed under time: $*" >&2; exit 1; }
        tail -n 1 "$out.one" >>"$out"
    fi
    rm -f "$out.one"
}
timed() {
    out=$1
    shift
    sync
    "$meter" "$out" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
}

printf 'Instruction and page-fault counts of quorvane-cli set and show, each on a fresh copy of an\n'
printf 'unsigned archive; %s timed runs of each, warm page cache, sync before each run.\n' "$runs"
printf 'Command: SIZES="%s" %s %s %s %s\n' "$sizes" "$0" "$build" "$data" "$runs"
printf 'Machine: %s, %s cores, %s; %s on %s; %s.\n' \
    "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)" \
    "$(uname -sr)" "$(df -T "$data" | awk 'NR == 2 { print $2 }')" "$data" \
    "$(valgrind --version)"
printf 'Load average at the start: %s (it moves the seconds, not the counts).\n' \
    "$(cut -d ' ' -f 1-3 /proc/loadavg)"
case $faults_by in
    perf) printf 'instructions: callgrind total Ir of one run; faults: perf stat -e page-faults,\n' ;;
    *) printf 'instructions: callgrind total Ir of one run; faults: minor page faults\n'
       printf '(/usr/bin/time -f %%R; perf cannot count here),\n' ;;
esac
printf 'median of the runs; seconds: wall clock, median (fastest, slowest); StormLib: the\n'
printf "instructions of the run's archive calls into StormLib (SFile...), what they call included.\n"

for one in $sizes; do
    mb=${one%%:*}
    base=$(base_of "$mb" "${one##*:}")
    read -r entries slots <"${base%.mpq}.info"
    rm -f "$data"/count-*.times "$data"/count-*.faults
    # The counted runs: a show, then a set on the same fresh copy (a show changes nothing).
    cp "$base" "$work"
    count "$data/count-$mb-${one##*:}-show.callgrind" "$cli" show "$work"
    count "$data/count-$mb-${one##*:}-set.callgrind" "$cli" set "$work" "$name"
    [ "$("$cli" show "$work")" = "$name" ] ||
        { echo "the counted set did not rename the archive" >&2; exit 1; }
    i=0
    while [ "$i" -lt "$runs" ]; do
        i=$((i + 1))
        cp "$base" "$work"
        timed "$data/count-show.times" "$cli" show "$work"
        faults "$data/count-show.faults" "$cli" show "$work"
        timed "$data/count-set.times" "$cli" set "$work" "$name"
        cp "$base" "$work"
        faults "$data/count-set.faults" "$cli" set "$work" "$name"
    done
    rm -f "$work"
    for what in set show; do
        file=$data/count-$mb-${one##*:}-$what.callgrind
        printf '%s %s %s %s %s %s %s %s %s\n' "$what" "$mb" "$entries" "$slots" "$(total "$file")" \
            "$(storm_share "$file")" "$(median "$data/count-$what.faults")" \
            "$(median "$data/count-$what.times")" "$(spread "$data/count-$what.times")" \
            >>"$data/count-summary.txt"
    done
done

for what in set show; do
    printf '\nquorvane-cli %s\n' "$what"
    printf '%6s %8s %8s %14s %14s %8s %9s %20s\n' "MB" "entries" "slots" "instructions" \
        "of it StormLib" "faults" "seconds" "(fastest, slowest)"
    awk -v w="$what" '$1 == w {
        printf "%6s %8s %8s %14s %14s %8s %9.4f %20s\n", $2, $3, $4, $5, $6, $7, $8, $9 " " $10
    }' "$data/count-summary.txt"
    # Least squares over the sizes: y = fixed + slope * entries.
    awk -v w="$what" '
        $1 == w { n++; x[n] = $3; y[1, n] = $5; y[2, n] = $6; y[3, n] = $7; y[4, n] = $8 }
        END {
            if (n < 2) { print "(one size: no fit)"; exit }
            split("instructions|of it StormLib|page faults|seconds", label, "|")
            for (k = 1; k <= 4; k++) {
                mx = 0; my = 0
                for (i = 1; i <= n; i++) { mx += x[i] / n; my += y[k, i] / n }
                sxx = 0; sxy = 0
                for (i = 1; i <= n; i++) { sxx += (x[i] - mx) ^ 2; sxy += (x[i] - mx) * (y[k, i] - my) }
                if (sxx == 0) { print "(one entry count: no fit)"; exit }
                b = sxy / sxx; a = my - b * mx
                if (k <= 2)
                    printf "fit, %-14s %8.2f M fixed, %6.3f M per 1,000 entries\n", label[k], a / 1e6, b * 1000 / 1e6
                else if (k == 3)
                    printf "fit, %-14s %8.0f fixed,   %6.1f per 1,000 entries\n", label[k], a, b * 1000
                else
                    printf "fit, %-14s %8.2f ms fixed, %5.3f ms per 1,000 entries\n", label[k], a * 1000, b * 1e6
            }
        }' "$data/count-summary.txt"
done
if [ "$keep" = 1 ]; then
    printf '\ncallgrind files kept: %s/count-*.callgrind\n' "$data"
fi
