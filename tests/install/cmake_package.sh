#!/usr/bin/env bash
# Kuvo as a C or C++ user installs it: `cmake --install` of a build into a
# scratch prefix, then the consumer example of docs/example built against it
# with find_package(Kuvo) and with pkg-config, and run: each sends a message
# to itself over loopback. The same again for a static libKuvo (KUVO_STATIC),
# whose programs must not need libKuvo.so.
# Usage: tests/install/cmake_package.sh BUILD_DIR [JOBS]
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: cmake_package.sh BUILD_DIR [JOBS]}" && pwd)
jobs=${2:-2}
. "$root/tests/tap.sh"
version=$(head -n 1 "$root/VERSION")

# Runs a command with its output in $WORK/out; sets rc.
run() { timeout 600 "$@" >"$WORK/out" 2>&1; rc=$?; }
check() {  # NAME CONDITION...
  local name=$1; shift
  if "$@"; then ok "$name"; else not_ok "$name" "exit $rc" "$(tail -n 20 "$WORK/out")"; fi
}

# Installs BUILD into PREFIX, then builds and runs the example both ways.
# LABEL names the variant in the test lines.
check_prefix() {
  local label=$1 build=$2 prefix=$3
  run cmake --install "$build" --prefix "$prefix"
  check "$label: cmake --install" test "$rc" -eq 0 -a -f "$prefix/include/kuvo.h" \
    -a -f "$prefix/lib/cmake/Kuvo/KuvoConfig.cmake" -a -f "$prefix/lib/pkgconfig/kuvo.pc"

  run "$prefix/bin/kuvo" --version
  check "$label: installed kuvo --version" grep -qx "kuvo $version" "$WORK/out"

  run bash -c "cmake -S '$root/docs/example' -B '$WORK/$label-example' -DCMAKE_PREFIX_PATH='$prefix' &&
               cmake --build '$WORK/$label-example' && '$WORK/$label-example/hello_kuvo'"
  check "$label: find_package(Kuvo) example sends to itself" grep -q "received 11 bytes: hello, Kuvo" "$WORK/out"

  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  run pkg-config --modversion kuvo
  check "$label: pkg-config --modversion kuvo" grep -qx "$version" "$WORK/out"
  run bash -c "cc '$root/docs/example/hello_kuvo.c' -o '$WORK/$label-hello' \
                 \$(pkg-config --static --cflags --libs kuvo) -Wl,-rpath,'$prefix/lib' && '$WORK/$label-hello'"
  check "$label: pkg-config example sends to itself" grep -q "received 11 bytes: hello, Kuvo" "$WORK/out"
  unset PKG_CONFIG_PATH
}

check_prefix shared "$build" "$WORK/shared"

run bash -c "cmake -S '$root' -B '$WORK/static-build' -DKUVO_STATIC=ON &&
             cmake --build '$WORK/static-build' -j '$jobs'"
check "static: build with KUVO_STATIC" test "$rc" -eq 0
check_prefix static "$WORK/static-build" "$WORK/static"
run readelf -d "$WORK/static-example/hello_kuvo"
check "static: the example needs no libKuvo.so" bash -c "! grep -q libKuvo '$WORK/out'"

tap_summary cmake_package
