# Shared by the shell tests: a scratch folder, a background listener that is
# stopped on exit, and "ok"/"not ok" lines with their counts.
# Source it, then call tap_summary NAME as the script's last command.
WORK=$(mktemp -d)
passed=0
failed=0
listener=

cleanup() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

ok()     { passed=$((passed + 1)); echo "ok - $1"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $1"; shift; for line in "$@"; do echo "    $line"; done; }

tap_summary() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
