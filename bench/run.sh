#!/usr/bin/env bash
# Runs Kuvo's benchmark against its baselines and prints one Markdown table.
# Usage: bench/run.sh [BUILD_DIR] [FIGURE...]   (default: build-bench, all)
# The table is also written to BUILD_DIR/bench/performance-table.md; progress
# goes to standard error.
set -euo pipefail

build=${1:-build-bench}
shift || true
figures=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
bin=$build/bench
work=$build/bench/results
mkdir -p "$work"
rows=$work/rows.md
: > "$rows"

wants() {
  [ ${#figures[@]} -eq 0 ] && return 0
  local f
  for f in "${figures[@]}"; do [ "$f" = "$1" ] && return 0; done
  return 1
}

started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
if wants 1; then
  echo "figure 1: MD5" >&2
  "$bin/kuvo_md5_bench" >> "$rows"
fi

# The figures kuvo_bench runs by itself, as its registry lists them.
library=()
for f in $("$bin/kuvo_bench" list); do wants "$f" && library+=("$f"); done
if [ ${#library[@]} -gt 0 ]; then
  echo "figures ${library[*]}: the library against plain UDP" >&2
  "$bin/kuvo_bench" figures "${library[@]}" >> "$rows"
fi

# Figure 7 needs the gateways in BUILD_DIR/mex.
octave_figure() {
  local mexdir=$build/mex
  local gateways
  shopt -s nullglob
  gateways=("$mexdir"/*.mex)
  shopt -u nullglob
  if [ ${#gateways[@]} -lt 7 ] || ! command -v octave >/dev/null; then
    echo "| 7 | From Octave: 10 MB double matrix, 1000-element struct array | - | - | - | faster than udpport, gateway overhead < 25% | skipped: $(basename "$build") has no mex folder with the gateways |" >> "$rows"
    return
  fi
  local ports
  ports=$("$bin/kuvo_bench" ports 4 | tr '\n' ' ')
  local results=$work/octave-results.txt
  rm -f "$results"
  local call="addpath('$root/bench/octave'); values_bench"
  local args="'$mexdir', '$results', [$ports], 5, '$bin/kuvo_bench'"
  echo "figure 7: Octave on ports $ports" >&2
  timeout 400 octave --no-gui --norc --quiet --eval "$call('receive', $args)" \
    > "$work/octave-receive.log" 2>&1 &
  local receiver=$!
  if ! timeout 400 octave --no-gui --norc --quiet --eval "$call('send', $args)" \
      > "$work/octave-send.log" 2>&1; then
    echo "the sending Octave failed; see $work/octave-send.log" >&2
  fi
  wait "$receiver" || echo "the receiving Octave failed; see $work/octave-receive.log" >&2
  if [ -s "$results" ]; then
    "$bin/kuvo_bench" octave-rows "$results" >> "$rows"
  else
    echo "| 7 | From Octave | - | - | - | faster than udpport, gateway overhead < 25% | not measured: the Octave runs gave no results (see $work/octave-*.log) |" >> "$rows"
  fi
}
wants 7 && octave_figure

# Figure 8: the Python package against the C level (bench/python/).
if wants 8; then
  echo "figure 8: Python" >&2
  "${KUVO_PYTHON:-/usr/bin/python3}" "$root/bench/python/python_bench.py" "$build" >> "$rows" ||
    echo "| 8 | Python | - | - | - | - | not measured: bench/python/python_bench.py failed |" >> "$rows"
fi

# Figure 9: delivery when the receiver falls behind (bench/delivery.sh sets
# and restores the receive buffer limit, makes the cgroup and namespaces).
if wants 9; then
  echo "figure 9: delivery between Kuvo peers" >&2
  "$root/bench/delivery.sh" "$build" >> "$rows" ||
    echo "| 9 | Delivery between Kuvo peers | - | - | - | - | not measured: bench/delivery.sh failed |" >> "$rows"
fi

table=$build/bench/performance-table.md
{
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), kernel $(uname -r), net.core.rmem_max $(cat /proc/sys/net/core/rmem_max), Kuvo socket receive buffer $("$bin/kuvo_bench" buffer) bytes."
  echo "Run: $(date -u '+%Y-%m-%d %H:%M UTC'), bench/run.sh $(basename "$build") ${figures[*]:-} in $(( $(date +%s) - started )) s, load average $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo
  echo "| Figure | What | Kuvo | Baseline | Ratio | Target | Met |"
  echo "| --- | --- | --- | --- | --- | --- | --- |"
  cat "$rows"
} > "$table"
cat "$table"
