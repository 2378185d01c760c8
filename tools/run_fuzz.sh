#!/bin/sh
# Runs every fuzz target of a build folder for a bounded time over its seed
# corpus, up to JOBS targets at once, so the targets share the cores instead of
# queueing for one. Each target prints its block (its name and libFuzzer's
# count of executed inputs) when it ends; a finding prints the end of that
# target's log, the other targets still finish, and the run fails.
#
#   tools/run_fuzz.sh BUILD_DIR SECONDS JOBS
set -eu
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."

if [ "${1:-}" = "--one" ]; then
    build=$2 seconds=$3 target=$4
    name=$(basename "$target")
    work=$build/corpus/$name
    log=$build/$name.log
    mkdir -p "$work"
    seeds=fuzz/corpus/$name
    [ -d "$seeds" ] || seeds=""
    # shellcheck disable=SC2086 # an empty $seeds is no argument at all
    if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$target" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/" \
        "$work" $seeds 2>"$log"; then
        # One printf per block, so blocks of targets that end together do not mix.
        printf '== %s (%s s)\n%s\n' "$name" "$seconds" \
            "$(grep -E '^stat::number_of_executed_units' "$log" || true)"
        exit 0
    fi
    printf '== %s (%s s): FAILED; the end of %s:\n%s\n' "$name" "$seconds" "$log" "$(tail -50 "$log")"
    exit 1
fi

build=$1 seconds=$2 jobs=$3
# The folder also holds each target's log (fuzz_*.log); only the programs run.
targets=$(for t in "$build"/fuzz_*; do if [ -f "$t" ] && [ -x "$t" ]; then echo "$t"; fi; done)
[ -n "$targets" ] || { echo "no fuzz targets in $build" >&2; exit 1; }
echo "Fuzzing $(echo "$targets" | wc -l) targets, $jobs at a time, $seconds s each"
# xargs runs every target even after one has failed and then exits non-zero.
if ! echo "$targets" | xargs -n 1 -P "$jobs" sh "$self" --one "$build" "$seconds"; then
    echo "fuzz: a target found something (its log is shown above)" >&2
    exit 1
fi
