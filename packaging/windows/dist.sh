#!/usr/bin/env bash
# Writes OUT_DIR/kuvo-VERSION-windows-x64.zip from the Windows cross-build:
#   bin/Kuvo.dll, bin/kuvo.exe
#   lib/Kuvo.lib       import library for Microsoft's linker and MinGW-w64
#   lib/libKuvo.dll.a, lib/cmake/Kuvo/, lib/pkgconfig/kuvo.pc   for MinGW-w64 users
#   include/kuvo.h
#   gateways/, codec/  build_matlab.m and the sources of every plug-in, for
#                      MATLAB's mex (docs/building.md says how)
#   docs/building.md, COPYING
# Usage: packaging/windows/dist.sh BUILD_WINDOWS_DIR [OUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: dist.sh BUILD_WINDOWS_DIR [OUT_DIR]}" && pwd)
out=$(mkdir -p "${2:-$root/dist}" && cd "${2:-$root/dist}" && pwd)
name=kuvo-$(head -n 1 "$root/VERSION")-windows-x64

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/$name
cmake --install "$build" --prefix "$pkg" --strip >/dev/null
for required in bin/Kuvo.dll bin/kuvo.exe lib/Kuvo.lib include/kuvo.h; do
  [ -f "$pkg/$required" ] || { echo "dist.sh: $build gave no $required" >&2; exit 1; }
done

cd "$root"
mkdir -p "$pkg/gateways" "$pkg/docs"
cp gateways/build_matlab.m "$pkg/gateways/"
# Every plug-in folder (one holding a source named after it) and common/.
for folder in gateways/*/; do
  fn=$(basename "$folder")
  [ "$fn" = common ] || [ -f "gateways/$fn/$fn.cpp" ] || continue
  find "gateways/$fn" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.m' \) \
    -exec cp --parents {} "$pkg/" \;
done
# The value codec the plug-ins share.
find codec -type f \( -name '*.cpp' -o -name '*.h' \) -exec cp --parents {} "$pkg/" \;
cp docs/building.md "$pkg/docs/"
cp COPYING "$pkg/"

rm -f "$out/$name.zip"
(cd "$stage" && zip -qrX "$out/$name.zip" "$name")
echo "$out/$name.zip"
