#!/bin/sh
# Runs every fuzz target of a SVC_FUZZ build for FUZZ_SECONDS each, one after
# another, with its dictionary, on a working copy of its committed corpus
# (<build>/fuzz-corpus/<name>: new inputs stay there, the repository's corpus
# is left alone). Crash inputs land in <build>/fuzz-crashes/<name>/. Fails
# when any target fails.
#   scripts/fuzz.sh <build dir> [target...]
set -eu
build=$1
shift
seconds=${FUZZ_SECONDS:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
targets=${*:-"http_request resp_reply ini form accept_encoding path_range json_writer"}
failed=""
for name in $targets; do
    work="$build/fuzz-corpus/$name"
    crashes="$build/fuzz-crashes/$name"
    mkdir -p "$work" "$crashes"
    cp -n "$src/tests/fuzz/corpus/$name"/* "$work"/ 2>/dev/null || true
    dict=""
    [ -f "$src/tests/fuzz/dict/$name.dict" ] && dict="-dict=$src/tests/fuzz/dict/$name.dict"
    echo "== $name: ${seconds}s"
    # shellcheck disable=SC2086
    if ! "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$crashes/" $dict "$work" >"$build/fuzz-$name.log" 2>&1; then
        failed="$failed $name"
        tail -n 40 "$build/fuzz-$name.log"
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$build/fuzz-$name.log" || true
done
if [ -n "$failed" ]; then
    echo "fuzz: crashes in:$failed (inputs under $build/fuzz-crashes)"
    exit 1
fi
