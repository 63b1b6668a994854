#!/usr/bin/env bash
# Tests of the kuvo command-line tool: argument handling and exit codes, and
# messages sent and received over loopback (ports 24210-24219).
# Usage: cli_test.sh PATH_TO_KUVO
set -u

KUVO=${1:?usage: cli_test.sh PATH_TO_KUVO}
PORT=24210          # listener
FROM_PORT=24211     # fixed sender port, to check the reported port
. "$(dirname "$0")/../tap.sh"

# Runs kuvo with a time bound; sets rc, and leaves its output in $WORK/out
# and $WORK/err.
run() {
  timeout 20 "$KUVO" "$@" >"$WORK/out" 2>"$WORK/err" </dev/null
  rc=$?
}

# Waits (at most 10 s) until FILE holds a line matching PATTERN.
wait_for_line() {
  local i
  for i in $(seq 100); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts `kuvo listen ARGS...` in the background with its output in
# $WORK/listen.out and .err, and waits until its socket is open.
start_listener() {
  # A report left by an earlier listener must not pass for this one's.
  rm -f "$WORK/listen.out" "$WORK/listen.err"
  "$KUVO" listen "$@" >"$WORK/listen.out" 2>"$WORK/listen.err" </dev/null &
  listener=$!
  wait_for_line "$WORK/listen.err" "listening on port"
}

# Waits (at most 20 s) for the listener to end; sets listen_rc, 124 when it
# had to be killed.
finish_listener() {
  local i
  for i in $(seq 200); do
    kill -0 "$listener" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$listener" 2>/dev/null; then kill -KILL "$listener"; fi
  wait "$listener"
  listen_rc=$?
  listener=
}

# --- Usage errors: exit 2 and a pointer to --help -----------------------------
usage_cases=(
  ""
  "frobnicate"
  "listen"
  "listen 0"
  "listen 65536"
  "listen 12ab"
  "listen -- -5"
  "listen 24210 24211"
  "listen 24210 --count"
  "listen 24210 --count 0"
  "listen 24210 --count -3"
  "listen 24210 --count 18446744073709551616"
  "listen 24210 --timeout 0"
  "listen 24210 --timeout -1"
  "listen 24210 --timeout soon"
  "listen 24210 --timeout inf"
  "listen 24210 --out d --stdout"
  "listen 24210 --out="
  "listen 24210 --stdout=yes"
  "listen 24210 --show=yes"
  "listen 24210 --count 1 --count 2"
  "listen 24210 --verbose"
  "listen 24210 -x"
  "send"
  "send 127.0.0.1"
  "send 127.0.0.1 0"
  "send 127.0.0.1 70000"
  "send 127.0.0.1 port"
  "send 127.0.0.1 24210 a b"
  "send 127.0.0.1 24210 --from-port 65536"
  "send 127.0.0.1 24210 --from-port"
  "send 127.0.0.1 24210 --raw=yes"
  "listen 24210 --join"
  "listen 24210 --join="
  "listen 24210 --share=yes"
)
for args in "${usage_cases[@]}"; do
  # shellcheck disable=SC2086  # the cases are word lists
  run $args
  if [ "$rc" -eq 2 ] && grep -q "kuvo --help" "$WORK/err" && [ ! -s "$WORK/out" ]; then
    ok "usage error: kuvo $args"
  else
    not_ok "usage error: kuvo $args" "exit $rc, expected 2" "stderr: $(head -c 300 "$WORK/err")"
  fi
done

# --- Help: exit 0, usage on stdout --------------------------------------------
for args in "--help" "-h" "listen --help" "send 127.0.0.1 24210 -h"; do
  # shellcheck disable=SC2086
  run $args
  if [ "$rc" -eq 0 ] && grep -q "^Usage: kuvo listen PORT" "$WORK/out" && grep -q "Exit status" "$WORK/out"; then
    ok "help: kuvo $args"
  else
    not_ok "help: kuvo $args" "exit $rc" "stdout: $(head -c 200 "$WORK/out")"
  fi
done

# --- Version: the one in VERSION ----------------------------------------------
run --version
expected="kuvo $(head -n 1 "$(dirname "$0")/../../VERSION")"
if [ "$rc" -eq 0 ] && [ "$(cat "$WORK/out")" = "$expected" ]; then
  ok "version: $expected"
else
  not_ok "version" "exit $rc" "stdout: $(head -c 200 "$WORK/out")" "expected: $expected"
fi

# --- Runtime failures: exit 1 with a reason ------------------------------------
touch "$WORK/plain-file"
head -c 65508 /dev/zero >"$WORK/too-long-datagram"
runtime_cases=(
  "cannot open|send 127.0.0.1 $PORT $WORK/no-such-file"
  "is a folder|send 127.0.0.1 $PORT $WORK"
  "output folder|listen $PORT --out $WORK/plain-file --timeout 5"
  "at most 65507 bytes|send 127.0.0.1 $PORT --raw $WORK/too-long-datagram"
  "cannot join group '10.0.0.1'|listen $PORT --join 10.0.0.1 --timeout 5"
)
for entry in "${runtime_cases[@]}"; do
  reason=${entry%%|*}
  # shellcheck disable=SC2086
  run ${entry#*|}
  if [ "$rc" -eq 1 ] && grep -q "$reason" "$WORK/err"; then
    ok "runtime failure: ${entry#*|}"
  else
    not_ok "runtime failure: ${entry#*|}" "exit $rc, expected 1 with '$reason'" "stderr: $(head -c 300 "$WORK/err")"
  fi
done

# --- Timeout: exit 3 when fewer than --count messages came ---------------------
run listen "$PORT" --count 1 --timeout 0.3
if [ "$rc" -eq 3 ] && grep -q "timed out" "$WORK/err" && [ ! -s "$WORK/out" ]; then
  ok "listen times out with exit 3"
else
  not_ok "listen times out with exit 3" "exit $rc" "stderr: $(cat "$WORK/err")"
fi

# --- Round trip: what is sent arrives whole, reported line by line -------------
# Messages: plain text, an int8 value and a serialized value (with
# their two-byte endings), one over IPv6, and one that travels in fragments.
printf 'hello kuvo' >"$WORK/m1"
{ printf '\001\002\003'; printf '\0008'; } >"$WORK/m2"
{ printf 'serialized value'; printf '\000S'; } >"$WORK/m3"
head -c 3001 /dev/urandom >"$WORK/m4"
{ printf 'not a marker'; printf '\000X'; } >"$WORK/m5"
# host, file, expected report fields after the index: address port length marker
sends=(
  "127.0.0.1 m1 127.0.0.1 $FROM_PORT 10 none"
  "127.0.0.1 m2 127.0.0.1 $FROM_PORT 5 int8"
  "::1 m3 ::1 $FROM_PORT 18 serialized"
  "127.0.0.1 m4 127.0.0.1 $FROM_PORT 3001 none"
  "::1 m5 ::1 $FROM_PORT 14 none"
)
if start_listener "$PORT" --count "${#sends[@]}" --timeout 20 --out "$WORK/got" --stats; then
  send_ok=1
  for entry in "${sends[@]}"; do
    read -r host file _ <<<"$entry"
    sent=$(timeout 20 "$KUVO" send "$host" "$PORT" "$WORK/$file" --from-port "$FROM_PORT" 2>"$WORK/send.err")
    if [ $? -ne 0 ] || [ "$sent" != "$(wc -c <"$WORK/$file" | tr -d ' ')" ]; then
      send_ok=0
      not_ok "send $file" "printed '$sent'" "$(cat "$WORK/send.err")"
    fi
  done
  [ "$send_ok" -eq 1 ] && ok "send prints the byte count of every message"
  finish_listener
  if [ "$listen_rc" -eq 0 ]; then ok "listen ends with exit 0 after --count messages"
  else not_ok "listen ends with exit 0 after --count messages" "exit $listen_rc" "$(cat "$WORK/listen.err")"; fi
  n=0
  for entry in "${sends[@]}"; do
    n=$((n + 1))
    read -r _ file fields <<<"$entry"
    want="$n $fields $WORK/got/msg-$n.bin"
    have=$(sed -n "${n}p" "$WORK/listen.out")
    if [ "$have" = "$want" ] && cmp -s "$WORK/$file" "$WORK/got/msg-$n.bin"; then
      ok "message $n ($file) reported and written intact"
    else
      not_ok "message $n ($file) reported and written intact" "want: $want" "have: $have"
    fi
  done
  # --stats: the socket's counters on exit; m4 travelled in 4 fragments,
  # besides which the socket read only control from the Kuvo sender.
  counter() { sed -n "s/^  $1 *//p" "$WORK/listen.err"; }
  if [ "$(counter messagesReceived)" = 5 ] && [ "$(counter datagramsDropped)" = 0 ] \
     && [ $(( $(counter datagramsReceived) - $(counter controlReceived) )) -eq 8 ] \
     && [ "$(counter controlRejected)" = 0 ]; then
    ok "listen --stats prints the counters on exit"
  else
    not_ok "listen --stats prints the counters on exit" "$(cat "$WORK/listen.err")"
  fi
else
  not_ok "listener starts" "$(cat "$WORK/listen.err")"
  finish_listener
fi

# --- --show: each value described on its line, from the stream alone ----------
# Streams as Octave's Kuvosend and MATLAB write them (hex), then broken ones.
# The first value is a 1000x8 double of zeros: its 64000 data bytes follow
# the hex.
show_cases=(
  "0001494d000000000e00000030fa0000060000000800000006000000000000000500000008000000e80300000800000001000000000000000900000000fa0000|double 1000x8"
  "0001494d000000000e0000003800000006000000080000000400000000000000050000000800000001000000050000000100000000000000100000000500000068656c6c6f000000|char 1x5 'hello'"
  "0001494d000000000e0000001001000006000000080000000200000000000000050000000800000001000000010000000100000000000000050004000600000001000000120000007400000000006461746100006c6162656c000000000000000e00000038000000060000000800000006000000000000000500000008000000010000000100000001000000000000000900000008000000000000000000f03f0e00000040000000060000000800000006000000000000000500000008000000010000000200000001000000000000000900000010000000000000000000f03f00000000000000400e00000030000000060000000800000004000000000000000500000008000000010000000100000001000000000000001000010078000000|struct 1x1 {t, data, label}"
  "0001494d000000000e000000700000000600000008000000051000000200000005000000080000000300000004000000010000000000000005000000080000000200000000000000050000001400000000000000010000000100000002000000020000000000000009000000100000000000000000000040000000000000f03f|sparse double 3x4 nnz 2"
  "0001494d000000000e000000d0000000060000000800000001000000000000000500000008000000010000000300000001000000000000000e00000038000000060000000800000006000000000000000500000008000000010000000100000001000000000000000900000008000000000000000000f03f0e000000300000000600000008000000040000000000000005000000080000000100000002000000010000000000000010000200616200000e0000002800000006000000080000000100000000000000050000000800000000000000000000000100000000000000|cell 1x3 {double 1x1, char 1x2, cell 0x0}"
  "0001494d000000000e0000004000000006000000080000000c00000000000000050000000800000001000000030000000100000000000000050000000c000000ffffffff020000000300000000000000|int32 1x3 [-1 2 3]"
  "0001494d000000000e000000300000000600000008000000070000000000000005000000080000000100000001000000010000000000000007000400db0f4940|single 1x1 3.14159"
  "0001494d000000000e0000003800000006000000080000000f000000000000000500000008000000010000000100000001000000000000000d00000008000000ffffffffffffffff|uint64 1x1 18446744073709551615"
  "0001494d000000000e00000030000000060000000800000009020000000000000500000008000000010000000300000001000000000000000200030001010100|logical 1x3 [1 1 1]"
  "0001494d000000000e00000030000000060000000800000004000000000000000500000008000000010000000400000001000000000000001000040069742773|char 1x4 'it''s'"
  "0001494d000000000e0000003800000006000000080000000400000000000000050000000800000001000000050000000100000000000000100000000600000068c3a96c6c6f0000|char 1x5 'héllo'"
  "0001494d000000000e00000048000000060000000800000006080000000000000500000008000000010000000100000001000000000000000900000008000000000000000000084009000000080000000000000000001040|complex double 1x1 3+4i"
  "0001494d000000000e0000004800000006000000080000000400000000000000050000000c000000020000000300000002000000000000000100000000000000100000000c0000006162636465666768696a6b6c00000000|char 2x3x2"
  "0001494d000000000e0000004000000006000000080000000902000000000000050000000c00000002000000020000000200000000000000010000000000000002000000080000000100010100000100|logical 2x2x2 [1 0 1 1 0 0 1 0]"
  "0001494d000000000e0000005800000006000000080000000510000001000000050000000800000001000000030000000100000000000000050004000000000005000000100000000000000000000000000000000100000009000000080000000000000000002240|sparse double 1x3 nnz 1"
  # cut short; a MATLAB object (class 17); no miMATRIX; nothing at all
  "0001494d000000000e000000380000000600000008000000|unreadable stream (24 bytes)"
  "0001494d000000000e0000002800000006000000080000001100000000000000050000000800000001000000010000000100000000000000|unreadable stream (56 bytes)"
  "0900000008000000000000000000f03f|unreadable stream (16 bytes)"
  "|unreadable stream (0 bytes)"
)
hex_to_file() {  # HEX FILE: the bytes of HEX
  printf "$(sed 's/../\\x&/g' <<<"$1")" >"$2"
}
n=0
for entry in "${show_cases[@]}"; do
  n=$((n + 1))
  hex_to_file "${entry%%|*}" "$WORK/show$n"
  [ "$n" -eq 1 ] && head -c 64000 /dev/zero >>"$WORK/show$n"
  printf '\000S' >>"$WORK/show$n"
done
n=$((n + 1)); printf '\001\002\377\0008' >"$WORK/show$n"; show_cases+=("|int8 1x3 [1 2 -1]")
n=$((n + 1)); printf 'plain' >"$WORK/show$n"; show_cases+=("|")
if start_listener "$PORT" --count "$n" --timeout 20 --show; then
  for i in $(seq "$n"); do
    timeout 20 "$KUVO" send 127.0.0.1 "$PORT" "$WORK/show$i" >/dev/null 2>"$WORK/send.err" \
      || not_ok "send show$i" "$(cat "$WORK/send.err")"
  done
  finish_listener
  i=0
  for entry in "${show_cases[@]}"; do
    i=$((i + 1))
    want=${entry#*|}
    have=$(sed -n "${i}p" "$WORK/listen.out" | cut -d' ' -f6-)
    if [ "$have" = "$want" ]; then ok "--show: ${want:-no description for a plain message}"
    else not_ok "--show line $i" "want: $want" "have: $(sed -n "${i}p" "$WORK/listen.out")"; fi
  done
  [ "$listen_rc" -eq 0 ] || not_ok "--show listener ends with exit 0" "exit $listen_rc" "$(cat "$WORK/listen.err")"
else
  not_ok "listener starts (--show)" "$(cat "$WORK/listen.err")"
  finish_listener
fi

# --- An empty message is sent (Kuvo receivers drop it, so kuvo warns) --------
timeout 20 "$KUVO" send 127.0.0.1 "$PORT" - </dev/null >"$WORK/out" 2>"$WORK/err"
rc=$?
if [ "$rc" -eq 0 ] && [ "$(cat "$WORK/out")" = 0 ] && grep -q "empty" "$WORK/err"; then
  ok "an empty message is sent with a warning"
else
  not_ok "an empty message is sent with a warning" "exit $rc" "stdout: $(cat "$WORK/out")" "stderr: $(cat "$WORK/err")"
fi

# --- --stdout: bytes on stdout, the report on stderr ---------------------------
head -c 20000 /dev/urandom >"$WORK/big"
if start_listener "$PORT" --count 1 --timeout 20 --stdout; then
  sent=$(timeout 20 "$KUVO" send 127.0.0.1 "$PORT" - <"$WORK/big" 2>"$WORK/send.err")
  finish_listener
  if [ "$sent" = 20000 ] && [ "$listen_rc" -eq 0 ] && cmp -s "$WORK/big" "$WORK/listen.out" \
     && grep -Eq '^1 127\.0\.0\.1 [0-9]+ 20000 none$' "$WORK/listen.err"; then
    ok "stdin to --stdout round trip"
  else
    not_ok "stdin to --stdout round trip" "sent '$sent', listen exit $listen_rc" "$(cat "$WORK/listen.err" "$WORK/send.err")"
  fi
else
  not_ok "listener starts (--stdout)" "$(cat "$WORK/listen.err")"
  finish_listener
fi

# --- --raw: exactly the bytes, one datagram of a length Kuvo does not use -------
head -c 1600 /dev/urandom >"$WORK/raw1"
printf 'ends like a value\0008' >"$WORK/raw2"
start_listener "$PORT" --count 2 --timeout 20 --out "$WORK/raw-got" \
  || not_ok "listener starts (--raw)" "$(cat "$WORK/listen.err")"
for f in raw1 raw2; do
  timeout 20 "$KUVO" send 127.0.0.1 "$PORT" "$WORK/$f" --raw >/dev/null 2>"$WORK/send.err" \
    || not_ok "send --raw $f" "$(cat "$WORK/send.err")"
done
finish_listener
if [ "$listen_rc" -eq 0 ] && cmp -s "$WORK/raw1" "$WORK/raw-got/msg-1.bin" && cmp -s "$WORK/raw2" "$WORK/raw-got/msg-2.bin" \
   && grep -Eq '^1 127\.0\.0\.1 [0-9]+ 1600 none ' "$WORK/listen.out"; then
  ok "send --raw arrives as exactly its bytes"
else
  not_ok "send --raw arrives as exactly its bytes" "listen exit $listen_rc" "$(cat "$WORK/listen.out" "$WORK/listen.err")"
fi

# --- --join and --share, in a network namespace of the test's own --------------
# Two listeners share one port and both receive a group; only where
# namespaces can be made (root), so that nothing leaves the machine.
if unshare -n true 2>/dev/null; then
  printf 'to the group' >"$WORK/group-message"
  unshare -n bash -c '
    ip link set lo up && ip link add kv0 type veth peer name kv1 && ip link set kv0 up &&
    ip addr add 10.77.0.1/24 dev kv0 && ip route add default dev kv0 || exit 9
    for i in 1 2; do
      "$0" listen "$1" --join 239.255.42.99 --share --count 1 --timeout 20 --out "$2/group$i" \
        >"$2/group$i.out" 2>"$2/group$i.err" </dev/null &
    done
    for i in $(seq 100); do
      [ "$(grep -l "listening on port" "$2"/group?.err 2>/dev/null | wc -l)" -eq 2 ] && break
      sleep 0.1
    done
    "$0" send 239.255.42.99 "$1" "$2/group-message" >/dev/null || exit 8
    wait
    cmp -s "$2/group-message" "$2/group1/msg-1.bin" && cmp -s "$2/group-message" "$2/group2/msg-1.bin"
  ' "$KUVO" "$PORT" "$WORK"
  rc=$?
  if [ "$rc" -eq 0 ]; then ok "two listeners sharing a port both receive a joined group"
  else not_ok "two listeners sharing a port both receive a joined group" "exit $rc" "$(cat "$WORK"/group?.err 2>/dev/null)"; fi
else
  echo "ok - # SKIP --join: no network namespace can be made here"
fi

# --- Signals: a clean stop with 128 + the signal number ------------------------
for sig in INT TERM; do
  want=$((128 + $(kill -l "$sig")))
  if start_listener "$PORT" --timeout 20; then
    kill -"$sig" "$listener"
    finish_listener
    if [ "$listen_rc" -eq "$want" ] && grep -q "interrupted" "$WORK/listen.err"; then
      ok "SIG$sig stops listen with exit $want"
    else
      not_ok "SIG$sig stops listen with exit $want" "exit $listen_rc" "$(cat "$WORK/listen.err")"
    fi
  else
    not_ok "listener starts (SIG$sig)" "$(cat "$WORK/listen.err")"
    finish_listener
  fi
done

tap_summary cli
