#!/usr/bin/env bash
# Kuvo on Windows and on Linux speak to each other: kuvo.exe under Wine and
# the Linux kuvo exchange a large file and a few small messages over loopback
# (port 24220), in both directions; every message must arrive whole.
#
# Windows to Linux carries 5 MB. Linux to Windows carries 2 MB: under Wine a
# socket read costs about 35 us and a readiness wait about 85 us (each a
# round trip to the Wine server; a few us on Windows), so a Wine receiver
# reads a few hundred fragments while a full-speed Linux sender puts out
# thousands, and a burst larger than the socket buffer (about 3600 fragments
# with an 8 MiB buffer) is lost there. On Windows the 5 MB burst is no
# larger a test than the 2 MB one is under Wine.
# Usage: interop_test.sh WINE_RUN KUVO_EXE KUVO_LINUX
set -u

WINE_RUN=${1:?usage: interop_test.sh WINE_RUN KUVO_EXE KUVO_LINUX}
KUVO_EXE=${2:?}
KUVO_LINUX=${3:?}
PORT=24220
. "$(dirname "$0")/../tap.sh"
. "$(dirname "$0")/../../tools/kuvo-listen.sh"

if [ ! -x "$KUVO_LINUX" ]; then
  not_ok "the Linux kuvo exists" "missing: $KUVO_LINUX (make build first)"
  echo "interop: $passed passed, $failed failed"
  exit 1
fi

# The command of each side's kuvo.
side() { if [ "$1" = windows ]; then echo "$WINE_RUN $KUVO_EXE"; else echo "$KUVO_LINUX"; fi; }

# The messages: a large file in fragments, a text, a value-like message with
# its two-byte ending, one datagram at the 1000-byte limit, and one byte more.
head -c 5000000 /dev/urandom >"$WORK/big5M"
head -c 2000000 /dev/urandom >"$WORK/big2M"
printf 'hello across systems' >"$WORK/text"
{ printf '\001\002\003\004'; printf '\0008'; } >"$WORK/int8"
head -c 1000 /dev/urandom >"$WORK/limit"
head -c 1001 /dev/urandom >"$WORK/over"

# Runs one direction: LISTENER receives every file that SENDER sends.
# Usage: exchange NAME LISTENER SENDER FILE...
exchange() {
  local name=$1 listener_side=$2 sender_side=$3
  shift 3
  local files=("$@")
  local got="$WORK/got-$name"
  (cd "$WORK" && md5sum "${files[@]}" | cut -d' ' -f1 | sort) >"$WORK/$name.md5"
  # shellcheck disable=SC2046  # the command is a word list
  $(side "$listener_side") listen "$PORT" --count "${#files[@]}" --timeout 120 --out "$got" \
    >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
  listener=$!
  if ! await_listening "$WORK/$name.err" "$listener"; then
    not_ok "$name: listener starts" "$(cat "$WORK/$name.err")"
    return
  fi
  local sent_ok=1 file count
  for file in "${files[@]}"; do
    # shellcheck disable=SC2046
    count=$(timeout 120 $(side "$sender_side") send 127.0.0.1 "$PORT" "$WORK/$file" 2>"$WORK/$name.send.err" </dev/null)
    if [ "$count" != "$(wc -c <"$WORK/$file" | tr -d ' ')" ]; then
      sent_ok=0
      not_ok "$name: send $file" "printed '$count'" "$(cat "$WORK/$name.send.err")"
    fi
  done
  [ "$sent_ok" -eq 1 ] && ok "$name: every send reports its byte count"
  local rc
  await_exit "$listener" 180
  kill "$listener" 2>/dev/null
  wait "$listener"
  rc=$?
  listener=
  if [ "$rc" -eq 0 ]; then ok "$name: the listener received ${#files[@]} messages"
  else not_ok "$name: the listener received ${#files[@]} messages" "exit $rc" "$(cat "$WORK/$name.err")"; fi
  if [ -d "$got" ] && (cd "$got" && md5sum ./* | cut -d' ' -f1 | sort) | cmp -s - "$WORK/$name.md5"; then
    ok "$name: every message arrived with its checksum"
  else
    not_ok "$name: every message arrived with its checksum" "$(cat "$WORK/$name.out")"
  fi
}

exchange linux-to-windows windows linux big2M text int8 limit over
exchange windows-to-linux linux windows big5M text int8 limit over

tap_summary interop
