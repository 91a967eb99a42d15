#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for SECONDS (default 60) on a scratch copy of the committed seed corpus, so
# that the runs do not grow it. Fails when a target finds a crash, a leak, a time-out or a
# broken promise; the input that did it is kept in the scratch folder and printed.
#
#   bash fuzz/run.sh 60                      # what CI runs
#   JOBS=8 bash fuzz/run.sh 3600             # a long run, 8 processes per target
#   FUZZ_KEEP=/some/folder bash fuzz/run.sh  # keep the grown corpora there
#   SEED=1 bash fuzz/run.sh 60               # the same inputs in the same order on every run:
#                                            # a shorter run tries a prefix of a longer one
#   RUNS=150000 bash fuzz/run.sh 60          # stop each target after that many inputs too
#   TARGETS="apply show" bash fuzz/run.sh    # only these targets (gamename, apply, show)
#   PARALLEL=1 JOBS=4 bash fuzz/run.sh 1200  # the targets side by side, 4 processes each
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
jobs=${JOBS:-1}
seed=()
[ -n "${SEED:-}" ] && seed=(-seed="$SEED")
[ -n "${RUNS:-}" ] && seed+=(-runs="$RUNS")

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y clang libclang-rt-14-dev
    else
        echo "fuzz/run.sh needs clang and libclang-rt-14-dev" >&2
        exit 1
    fi
fi

# The libraries get coverage instrumentation too, so that the fuzzer is guided through the
# archive checks and the rename; StormLib itself is the system's and is not instrumented.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVANE_FUZZ=ON -DQUORVANE_BUILD_APP=OFF -DQUORVANE_BUILD_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
    "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
targets=${TARGETS:-gamename apply show}
cmake --build "$build" --target $(printf 'fuzz_%s ' $targets)

scratch=${FUZZ_KEEP:-$(mktemp -d)}
mkdir -p "$scratch"

# Runs one target; its summary goes to $scratch/<target>/summary. Fails when it found anything.
fuzz_one() {
    local target=$1 corpus=archives work
    [ "$target" = gamename ] && corpus=gamename
    work="$scratch/$target"
    mkdir -p "$work/corpus" "$work/crashes"
    cp -n "$root/fuzz/corpus/$corpus/"* "$work/corpus/"
    local ok=0
    (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
        "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -max_len=16384 -print_final_stats=1 -artifact_prefix="$work/crashes/" \
        -jobs="$jobs" -workers="$jobs" "${seed[@]}" "$work/corpus" > "$work/log" 2>&1) || ok=1
    if [ "$jobs" -gt 1 ]; then cat "$work"/fuzz-*.log >> "$work/log" 2>/dev/null || true; fi
    {
        echo "=== fuzz_$target for ${seconds}s"
        grep -E '^(stat::|#[0-9]+ +DONE)|ERROR|SUMMARY|Test unit written' "$work/log" || true
        if ls "$work/crashes/"* >/dev/null 2>&1; then
            ok=1
            echo "fuzz_$target found inputs that fail: $work/crashes/"
            ls -l "$work/crashes/"
        fi
    } > "$work/summary"
    return $ok
}

# PARALLEL=1 runs the targets side by side (each with its JOBS processes), else one after another.
status=0
pids=()
for target in $targets; do
    if [ -n "${PARALLEL:-}" ]; then
        fuzz_one "$target" &
        pids+=($!)
    else
        fuzz_one "$target" || status=1
        cat "$scratch/$target/summary"
    fi
done
if [ -n "${PARALLEL:-}" ]; then
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    for target in $targets; do cat "$scratch/$target/summary"; done
fi
[ -z "${FUZZ_KEEP:-}" ] && [ $status = 0 ] && rm -rf "$scratch"
exit $status
