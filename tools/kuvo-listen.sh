# shellcheck shell=bash
# Shell functions for scripts that run `kuvo listen` in the background.
# Source it: . tools/kuvo-listen.sh

# Waits up to 60 s until the listener (process $2) has said on its standard
# error, redirected to file $1, that it listens; false if it ended first or
# never said so.
await_listening() {
  for _ in $(seq 600); do
    grep -q "listening on port" "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Waits up to $2 seconds for process $1 to end.
await_exit() {
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
