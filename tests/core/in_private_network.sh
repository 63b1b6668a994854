#!/bin/sh
# Runs a Windows test program under Wine inside a network namespace of its
# own, set up as tests/core/private_network.h describes, with a Wine server
# started in that namespace (Wine's server makes the program's sockets).
# Exits 0 with a note where no namespace can be made.
# Usage: in_private_network.sh WINEPREFIX EMULATOR PROGRAM [ARGS...]
prefix=$1 emulator=$2
shift 2
if ! unshare -n true 2>/dev/null; then
  echo "no network namespace can be made here: not run"
  exit 0
fi
export WINEPREFIX="$prefix"
# The Wine server of the other tests runs outside; it must not serve this run.
wineserver -k 2>/dev/null
unshare -n sh -c '
  ip link set lo up && ip link add kv0 type veth peer name kv1 && ip link set kv0 up &&
  ip addr add 10.77.0.1/24 dev kv0 && ip -6 addr add fd00:77::1/64 dev kv0 nodad &&
  ip route add default dev kv0 && ip -6 route add default dev kv0 || exit 1
  KUVO_PRIVATE_NETWORK=1 "$@"
  status=$?
  wineserver -k 2>/dev/null
  exit $status
' sh "$emulator" "$@"
