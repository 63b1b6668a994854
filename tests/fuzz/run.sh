#!/usr/bin/env bash
# Runs every fuzz target of a KUVO_FUZZ build for a set time each.
# Usage: tests/fuzz/run.sh BUILD_DIR [SECONDS]
# Each target starts from its seeds in tests/fuzz/<target>/seeds and a working
# corpus in BUILD_DIR/corpus/<target> (kept between runs). A failure leaves
# its input in BUILD_DIR/findings/<target>; keep it as a reproducer in
# tests/fuzz/<target>/reproducers once the fault is fixed.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in datagrams value_stream; do
  binary=$build/tests/fuzz/${target}_fuzz
  [ -x "$binary" ] || { echo "fuzz: $target not built, skipped"; continue; }
  corpus=$build/corpus/$target findings=$build/findings/$target
  mkdir -p "$corpus" "$findings"
  inputs=("$here/$target/seeds")
  [ -d "$here/$target/reproducers" ] && inputs+=("$here/$target/reproducers")
  echo "fuzz: $target for ${seconds}s"
  log=$build/findings/$target.log
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "${inputs[@]}" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | sed "s/^/fuzz: $target /"
  else
    echo "fuzz: $target FAILED; the end of $log:"
    tail -40 "$log"
    status=1
  fi
done
exit $status
