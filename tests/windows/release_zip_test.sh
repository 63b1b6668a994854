#!/usr/bin/env bash
# The Windows release zip as a user unpacks it (packaging/windows/dist.sh on
# this build):
# - it holds Kuvo.dll, kuvo.exe, Kuvo.lib, kuvo.h, build_matlab.m and the
#   sources and help file of every plug-in of the tree;
# - a C program built against its kuvo.h and Kuvo.lib sends a message to
#   itself under Wine, through the zip's Kuvo.dll;
# - its build_matlab.m, run by Octave with a stand-in of mex that compiles
#   with MinGW-w64 against stand-ins of MATLAB's header and libraries, builds
#   every plug-in against the zip's Kuvo.dll; build_matlab.m of the source
#   tree builds Kuvo.dll from the core's sources and the plug-ins against it.
#   MATLAB itself is not run.
# Usage: release_zip_test.sh BUILD_DIR WINE_RUN CC CXX OBJDUMP STAND_IN_LIB
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: release_zip_test.sh BUILD_DIR WINE_RUN CC CXX OBJDUMP STAND_IN_LIB}
wine_run=$2 cc=$3 cxx=$4 objdump=$5 stand_in_lib=$6
. "$root/tests/tap.sh"

plugins=()
for folder in "$root"/gateways/*/; do
  fn=$(basename "$folder")
  [ -f "$folder/$fn.cpp" ] && plugins+=("$fn")
done

zip=$("$root/packaging/windows/dist.sh" "$build" "$WORK" | tail -n 1)
(cd "$WORK" && unzip -q "$zip")
pkg=$WORK/$(basename "$zip" .zip)

want=(bin/Kuvo.dll bin/kuvo.exe lib/Kuvo.lib include/kuvo.h gateways/build_matlab.m docs/building.md)
for fn in "${plugins[@]}"; do want+=("gateways/$fn/$fn.cpp" "gateways/$fn/$fn.m"); done
missing=()
for file in "${want[@]}"; do [ -f "$pkg/$file" ] || missing+=("$file"); done
if [ ${#missing[@]} -eq 0 ]; then ok "the zip holds what a MATLAB user needs (${#plugins[@]} plug-ins)"
else not_ok "the zip holds what a MATLAB user needs" "missing: ${missing[*]}"; fi

mkdir -p "$WORK/c"
cp "$pkg/bin/Kuvo.dll" "$WORK/c/"
if "$cc" -static -o "$WORK/c/hello_kuvo.exe" "$root/docs/example/hello_kuvo.c" \
     -I"$pkg/include" "$pkg/lib/Kuvo.lib" >"$WORK/c.out" 2>&1 &&
   timeout 120 "$wine_run" "$WORK/c/hello_kuvo.exe" >>"$WORK/c.out" 2>&1 &&
   grep -q "received 11 bytes: hello, Kuvo" "$WORK/c.out"; then
  ok "a C program on the zip's Kuvo.lib sends to itself under Wine"
else
  not_ok "a C program on the zip's Kuvo.lib sends to itself under Wine" "$(tail -n 20 "$WORK/c.out")"
fi

# Runs GATEWAYS_DIR/build_matlab.m into OUT_DIR under Octave with the mex
# stand-in, and checks that Kuvo.dll and every plug-in, linked to it, are
# there. NAME names the check.
check_build_matlab() {
  local name=$1 gateways=$2 out=$3
  KUVO_MINGW_CXX=$cxx KUVO_STAND_IN_DIR=$root/gateways/windows_check KUVO_STAND_IN_LIB=$stand_in_lib \
    timeout 900 octave-cli --norc --quiet --no-history --eval \
    "warning('off', 'Octave:shadowed-function'); addpath('$root/tests/windows/matlab_mex');
     addpath('$gateways'); build_matlab('$out')" >"$WORK/matlab.out" 2>&1
  local problems=() fn
  [ -f "$out/Kuvo.dll" ] || problems+=("no Kuvo.dll beside the plug-ins")
  for fn in "${plugins[@]}"; do
    if [ ! -f "$out/$fn.mexw64" ] || [ ! -f "$out/$fn.m" ]; then problems+=("$fn not built")
    elif ! "$objdump" -p "$out/$fn.mexw64" | grep -q "DLL Name: Kuvo.dll"; then problems+=("$fn does not load Kuvo.dll")
    fi
  done
  if [ ${#problems[@]} -eq 0 ]; then ok "$name"
  else not_ok "$name" "${problems[@]}" "$(tail -n 20 "$WORK/matlab.out")"; fi
}

if ! command -v octave-cli >/dev/null; then
  echo "ok - build_matlab.m # SKIP octave-cli not found"
else
  check_build_matlab "build_matlab.m from the zip builds every plug-in against its Kuvo.dll" \
    "$pkg/gateways" "$WORK/matlab-zip"
  check_build_matlab "build_matlab.m in the source tree builds Kuvo.dll and every plug-in" \
    "$root/gateways" "$WORK/matlab-source"
fi

tap_summary release_zip
