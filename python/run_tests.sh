#!/usr/bin/env bash
# Installs the kuvo package, as a user would (pip, no download), into a fresh
# virtual environment that sees the system's NumPy and SciPy, and runs its
# tests against that install.
# Usage: python/run_tests.sh [BUILD_DIR] [pytest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true

# Debian's python3 carries python3-numpy; another python3 earlier on PATH
# (pyenv, for one) may not.
python=${KUVO_PYTHON:-}
if [ -z "$python" ]; then
  for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import numpy, pytest' 2>/dev/null; then python=$candidate; break; fi
  done
fi
[ -n "$python" ] || { echo "run_tests.sh: no python3 with numpy and pytest (tools/deps.sh test installs them)" >&2; exit 1; }

venv=$build/python-venv
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
KUVO_LIBRARY=$build/core/libKuvo.so.0 "$venv/bin/python" -m pip install --quiet --no-index \
  --disable-pip-version-check "$root/python"

# From the build folder, so that the tests import the installed package.
cd "$build"
export KUVO_MEX_DIR=${KUVO_MEX_DIR:-$build/mex}
export KUVO_OCTAVE=${KUVO_OCTAVE:-$(command -v octave-cli || true)}
export KUVO_RAW_PEER=${KUVO_RAW_PEER:-$build/tests/gateways/kuvo_raw_peer}
exec "$venv/bin/python" -m pytest -q -rs -p no:cacheprovider "$root/python/tests" "$@"
