#!/usr/bin/env bash
# Figure 9's link rows: two network namespaces of this run joined by a veth
# pair whose sending end is limited by tbf, at 1 Gbit and at 10 Gbit; the
# sender runs in one namespace, its receiver in the other. Every datagram
# stays inside the pair. The namespaces are removed on every exit.
# Usage: bench/link.sh KUVO_BENCH LIMIT   (table rows to standard output)
set -euo pipefail

bench=${1:?usage: link.sh KUVO_BENCH LIMIT}
limit=${2:?usage: link.sh KUVO_BENCH LIMIT}
rates=(1000 10000)   # Mbit/s
sender=kuvo-bench-send-$$
receiver=kuvo-bench-recv-$$
# Link-local addresses: they exist only on this veth pair.
sender_ip=169.254.77.1
receiver_ip=169.254.77.2

cleanup() {
  ip netns del "$sender" 2>/dev/null || true
  ip netns del "$receiver" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

skip() {
  local rate
  for rate in "${rates[@]}"; do
    echo "| 9 | Link of $((rate / 1000)) Gbit (tbf, two namespaces), rmem_max $limit | - | - | - | every value intact | skipped: $1 |"
  done
  exit 0
}

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v tc >/dev/null || skip "no tc (iproute2)"
{ ip netns add "$sender" && ip netns add "$receiver"; } 2>/dev/null || skip "cannot make network namespaces"
ip -n "$sender" link add veth0 type veth peer name veth0 netns "$receiver"
ip -n "$sender" addr add "$sender_ip/30" dev veth0
ip -n "$receiver" addr add "$receiver_ip/30" dev veth0
for ns in "$sender" "$receiver"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set veth0 up
done

for rate in "${rates[@]}"; do
  # A bucket of 1 ms at the rate lets tbf reach it; 20 ms of queue.
  ip netns exec "$sender" tc qdisc replace dev veth0 root tbf rate "${rate}mbit" \
    burst $((rate * 125)) latency 20ms
  echo "figure 9: link of $rate Mbit/s, rmem_max $limit" >&2
  ip netns exec "$sender" "$bench" link rate_mbit="$rate" limit="$limit" peer="$receiver_ip" \
    netns="/run/netns/$receiver"
done
