#!/usr/bin/env bash
# Writes dist/kuvo-VERSION.tar.gz: Kuvo as a GNU Octave package, built on
# the user's machine by `pkg install` with mkoctfile alone.
#   DESCRIPTION, INDEX, COPYING   the package's metadata
#   inst/                         the help file of every plug-in, the self-test
#   src/Makefile, src/core/, src/codec/, src/gateways/   the sources the Makefile builds
# Every plug-in folder of gateways/ (one holding a source named after it) and
# every core source goes in.
# Usage: packaging/octave/dist.sh [OUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/packaging/octave
out=$(mkdir -p "${1:-$root/dist}" && cd "${1:-$root/dist}" && pwd)
version=$(head -n 1 "$root/VERSION")
name=kuvo-$version

cd "$root"
plugins=()
for folder in gateways/*/; do
  fn=$(basename "$folder")
  [ -f "gateways/$fn/$fn.cpp" ] && plugins+=("$fn")
done
[ ${#plugins[@]} -gt 0 ] || { echo "dist.sh: no plug-in found under gateways/" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/$name
mkdir -p "$pkg/inst" "$pkg/src"

# The date of the last commit, so that one tree gives one tarball.
date=$(git -C "$root" log -1 --format=%cs 2>/dev/null || date -u +%F)
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" "$here/DESCRIPTION.in" > "$pkg/DESCRIPTION"
{
  echo "kuvo >> Kuvo: values of any type and size over UDP"
  echo "Functions"
  printf ' %s\n' "${plugins[@]}"
} > "$pkg/INDEX"
cp COPYING "$pkg/COPYING"
cp "$here/kuvo_loopback-tst" "$pkg/inst/"
cp "$here/Makefile" "$pkg/src/Makefile"

# Sources only: no build products or editor files.
copy_sources() {
  find "$@" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.map' \) \
    -exec cp --parents {} "$pkg/src/" \;
}
copy_sources core gateways/common codec
for fn in "${plugins[@]}"; do
  copy_sources "gateways/$fn"
  [ -f "gateways/$fn/$fn.m" ] && cp "gateways/$fn/$fn.m" "$pkg/inst/"
done

tar -C "$stage" --owner=0 --group=0 --sort=name -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
