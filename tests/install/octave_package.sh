#!/usr/bin/env bash
# The Octave package as a user meets it: `make dist`'s tarball installed with
# `pkg install -local` on a machine without CMake (a stand-in on PATH fails
# every call), then, each in a fresh Octave session without LD_LIBRARY_PATH:
# pkg load and a value round trip on loopback, help, pkg test, pkg uninstall.
# HOME and the global package list are in a scratch folder, so that neither
# the user's packages nor the machine's are touched (as root, pkg works on
# the global list by default).
# Usage: tests/install/octave_package.sh
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/tap.sh"
version=$(head -n 1 "$root/VERSION")

mkdir -p "$WORK/home" "$WORK/no-cmake"
printf '#!/bin/sh\necho "cmake was called: $*" >&2\nexit 127\n' > "$WORK/no-cmake/cmake"
chmod +x "$WORK/no-cmake/cmake"

# Runs Octave CODE in a fresh session; sets rc and leaves its output in
# $WORK/out.
octave() {
  (cd "$WORK" && HOME="$WORK/home" PATH="$WORK/no-cmake:$PATH" timeout 900 \
     env -u LD_LIBRARY_PATH octave-cli --norc --quiet --no-history \
     --eval "pkg ('global_list', '$WORK/global_packages'); $1") >"$WORK/out" 2>&1
  rc=$?
}
check() {  # NAME CONDITION...: ok when the condition holds, else the output
  local name=$1; shift
  if "$@"; then ok "$name"; else not_ok "$name" "exit $rc" "$(tail -n 20 "$WORK/out")"; fi
}

tarball=$("$root/packaging/octave/dist.sh" "$WORK/dist" | tail -n 1)
check "make dist writes kuvo-$version.tar.gz" test -f "$WORK/dist/kuvo-$version.tar.gz"

# What `pkg list` says of kuvo: "kuvo VERSION" per installed copy.
list_kuvo="p = pkg ('list'); p = p(cellfun (@(d) strcmp (d.name, 'kuvo'), p));
           cellfun (@(d) printf ('installed kuvo %s\\n', d.version), p); printf ('copies %d\\n', numel (p));"

octave "pkg install -local '$tarball'; $list_kuvo"
check "pkg install -local, without CMake" grep -q "^installed kuvo $version$" "$WORK/out"
check "the build called no cmake" bash -c "! grep -q 'cmake was called' '$WORK/out'"

octave "pkg load kuvo; h = Kuvoinit (0); s = Kuvostats (h);
        v = struct ('x', magic (4), 'note', 'hello');
        Kuvosend (h, '127.0.0.1', s.port, v); Kuvowait (h, 5); got = Kuvorecv (h, []); Kuvoclose (h);
        if isequal (got, {v}), disp ('round trip ok'), end"
check "pkg load kuvo, then a value round trip" grep -q "^round trip ok" "$WORK/out"

octave "pkg load kuvo; help Kuvosend"
check "help Kuvosend" grep -q "Send any value" "$WORK/out"

octave "pkg test kuvo"
check "pkg test kuvo" bash -c "grep -Eq 'PASS +[1-9]' '$WORK/out' && grep -Eq 'FAIL +0' '$WORK/out'"

# -local: as root pkg would uninstall from the global list.
octave "pkg uninstall -local kuvo; $list_kuvo"
check "pkg uninstall kuvo" bash -c "grep -q '^copies 0' '$WORK/out' && [ -z \"\$(find '$WORK/home' -name '*.mex')\" ]"

tap_summary octave_package
