#!/usr/bin/env bash
# Figure 9 of the benchmark: does every value arrive between Kuvo peers when
# the receiver falls behind? Runs under Linux's stock receive buffer limit
# (net.core.rmem_max 212992) and under 4 MiB, each with recovery on and off:
# values from 100 kB to 200 MB (kuvo_bench delivery), a receiver held to 30%
# of one CPU by a cgroup, a rate-limited link between two network namespaces
# (bench/link.sh), Octave to Octave, and kuvo to kuvo.exe under Wine.
# rmem_max is restored and the cgroup removed on every exit, interrupts
# included. Needs root for all but the plain rows; what it cannot set up is
# reported as skipped.
# Usage: bench/delivery.sh BUILD_DIR   (table rows to standard output)
set -euo pipefail

build=$(cd "${1:?usage: delivery.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bench
work=$build/bench/results
mkdir -p "$work"
limits=(212992 4194304)
share=30
. "$root/tools/kuvo-listen.sh"

rmem=/proc/sys/net/core/rmem_max
saved_rmem=
cgroup=

remove_cgroup() {
  [ -n "$cgroup" ] && [ -d "$cgroup" ] || return 0
  local pid
  # A receiver still running leaves for the parent group first.
  while read -r pid; do
    echo "$pid" >"$(dirname "$cgroup")/cgroup.procs" 2>/dev/null || true
  done <"$cgroup/cgroup.procs"
  rmdir "$cgroup" 2>/dev/null || echo "delivery: could not remove $cgroup" >&2
  cgroup=
}

cleanup() {
  if [ -n "$saved_rmem" ]; then
    echo "$saved_rmem" >"$rmem" 2>/dev/null || echo "delivery: could not restore rmem_max $saved_rmem" >&2
  fi
  remove_cgroup
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# True when rmem_max is $1 now; the first change saves the value to restore.
set_limit() {
  [ "$(cat "$rmem")" = "$1" ] && return 0
  [ -n "$saved_rmem" ] || saved_rmem=$(cat "$rmem")
  { echo "$1" >"$rmem"; } 2>/dev/null || true
  [ "$(cat "$rmem")" = "$1" ]
}

# A CPU cgroup holding its members to $share% of one CPU: cgroup v1's cpu
# controller, or v2's cpu.max. Leaves $cgroup empty when neither works.
make_cgroup() {
  local v1=/sys/fs/cgroup/cpu v2=/sys/fs/cgroup quota=$((share * 1000))
  if [ -w "$v1/cpu.cfs_quota_us" ] && mkdir "$v1/kuvo-bench-$$" 2>/dev/null; then
    cgroup=$v1/kuvo-bench-$$
    { echo 100000 >"$cgroup/cpu.cfs_period_us" && echo "$quota" >"$cgroup/cpu.cfs_quota_us"; } 2>/dev/null ||
      remove_cgroup
  elif [ -f "$v2/cgroup.controllers" ] && grep -qw cpu "$v2/cgroup.controllers" &&
    { echo +cpu >"$v2/cgroup.subtree_control"; } 2>/dev/null && mkdir "$v2/kuvo-bench-$$" 2>/dev/null; then
    cgroup=$v2/kuvo-bench-$$
    { echo "$quota 100000" >"$cgroup/cpu.max"; } 2>/dev/null || remove_cgroup
  fi
  [ -n "$cgroup" ] || echo "delivery: no writable CPU cgroup; the throttled rows are skipped" >&2
}

limit_name() {
  case $1 in
    212992) echo "stock limit (rmem_max 212992)" ;;
    4194304) echo "4 MiB limit (rmem_max 4194304)" ;;
    *) echo "rmem_max $1" ;;
  esac
}

# Ten 200 MB matrices between two Octave processes. Usage: octave_rows LIMIT
octave_rows() {
  local limit=$1 recovery ports results
  local call="sigterm_dumps_octave_core(false); addpath('$root/bench/octave'); values_bench"
  if [ "$(find "$build/mex" -name '*.mex' 2>/dev/null | wc -l)" -lt 7 ] || ! command -v octave >/dev/null; then
    echo "| 9 | Octave to Octave, 200 MB double matrix, $(limit_name "$limit") | - | - | - | 10 of 10 intact | skipped: no mex folder with the gateways |"
    return
  fi
  for recovery in 1 0; do
    ports=$("$bin/kuvo_bench" ports 4 | tr '\n' ' ')
    results=$work/octave-large-$limit-$recovery.txt
    rm -f "$results"
    local args="'$build/mex', '$results', [$ports], 0, '', $recovery"
    echo "figure 9: Octave, $(limit_name "$limit"), recovery $recovery, ports $ports" >&2
    timeout 400 octave --no-gui --norc --quiet --eval "$call('receive', $args)" \
      >"$work/octave-large-receive.log" 2>&1 &
    local receiver=$!
    timeout 400 octave --no-gui --norc --quiet --eval "$call('send', $args)" \
      >"$work/octave-large-send.log" 2>&1 || echo "the sending Octave failed; see $work/octave-large-send.log" >&2
    wait "$receiver" || echo "the receiving Octave failed; see $work/octave-large-receive.log" >&2
    "$bin/kuvo_bench" octave-large file="$results" limit="$limit" recovery="$recovery"
  done
}

# One 5 MB file from kuvo on side $1 to kuvo on side $2 (linux or windows),
# both with the options that follow. True when it arrived intact.
wine_once() {
  local from=$1 to=$2 dir=$work/wine-$1-$2 port listener
  shift 2
  local -A run=([linux]="$build/tools/kuvo/kuvo" [windows]="$build/windows/wine-run.sh $build/windows/bin/kuvo.exe")
  rm -rf "$dir" && mkdir -p "$dir"
  port=$("$bin/kuvo_bench" ports 1)
  ${run[$to]} listen "$port" --count 1 --timeout 60 --out "$dir/got" "$@" \
    >"$dir/listen.out" 2>"$dir/listen.err" </dev/null &
  listener=$!
  await_listening "$dir/listen.err" "$listener" || true
  timeout 60 ${run[$from]} send 127.0.0.1 "$port" "$work/wine-5MB" "$@" >/dev/null 2>"$dir/send.err" </dev/null || true
  # What has not arrived 10 s after the send returned is lost.
  await_exit "$listener" 10 || true
  kill "$listener" 2>/dev/null || true
  wait "$listener" 2>/dev/null || true
  [ "$(cat "$dir"/got/* 2>/dev/null | md5sum)" = "$(md5sum <"$work/wine-5MB")" ]
}

# Three 5 MB files each way between kuvo and kuvo.exe. Usage: wine_direction
# FROM TO WHAT RECOVERY [KUVO OPTION]
wine_direction() {
  local from=$1 to=$2 what=$3 recovery=$4 intact=0 runs=3 i met
  shift 4
  for i in $(seq "$runs"); do
    wine_once "$from" "$to" "$@" && intact=$((intact + 1))
    echo "figure 9: Wine, $from to $to, recovery $recovery #$i: $intact intact so far" >&2
  done
  met="not met"
  [ "$intact" -eq "$runs" ] && met="**met**"
  [ "$recovery" = off ] && met="-"
  echo "| 9 | kuvo send from $from to kuvo listen on $to (kuvo.exe under Wine), $what, recovery $recovery | $intact/$runs intact | - | - | $([ "$recovery" = off ] && echo "- (fire and forget)" || echo "every file intact") | $met |"
}

# kuvo to kuvo.exe under Wine and back, recovery on and (where kuvo has
# --no-recovery) off. Usage: wine_rows LIMIT
wine_rows() {
  local what from to
  what="5 MB files (x3), $(limit_name "$1")"
  if [ ! -x "$build/windows/wine-run.sh" ] || [ ! -f "$build/windows/bin/kuvo.exe" ] || [ ! -x "$build/tools/kuvo/kuvo" ]; then
    echo "| 9 | kuvo and kuvo.exe under Wine, $what | - | - | - | every file intact | skipped: no $(basename "$build")/windows build (make bench makes it) |"
    return
  fi
  [ -f "$work/wine-5MB" ] || head -c 5000000 /dev/urandom >"$work/wine-5MB"
  "$build/windows/wine-run.sh"
  for from in linux windows; do
    to=$([ "$from" = linux ] && echo windows || echo linux)
    wine_direction "$from" "$to" "$what" on
    if "$build/tools/kuvo/kuvo" --help 2>&1 | grep -q -- --no-recovery; then
      wine_direction "$from" "$to" "$what" off --no-recovery
    fi
  done
}

make_cgroup
for limit in "${limits[@]}"; do
  if ! set_limit "$limit"; then
    echo "| 9 | Delivery between Kuvo peers, $(limit_name "$limit") | - | - | - | - | skipped: net.core.rmem_max cannot be set here (needs root) |"
    continue
  fi
  echo "figure 9: $(limit_name "$limit")" >&2
  onoff=0
  [ "$limit" = 4194304 ] && onoff=1
  "$bin/kuvo_bench" delivery limit="$limit" cgroup="$cgroup" share="$share%" onoff="$onoff"
  "$root/bench/link.sh" "$bin/kuvo_bench" "$limit"
  octave_rows "$limit"
  wine_rows "$limit"
done
