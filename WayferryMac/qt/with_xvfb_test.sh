#!/usr/bin/env bash
# with_xvfb.sh under a signal: TERM, INT and HUP sent to it while its command runs reach the command
# (a sleep that would otherwise run for a minute), and the script ends soon after with the command's
# status, its X server stopped and its folder removed; so too when the signal comes as the server or
# the command is being started, or as its folder is being made. And the server keeps its state when
# its last client leaves: a server that resets then drops a client that was still connecting.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wayferry-xvfb-test.XXXXXX")
wrapper=
cleanup() {
  set +e
  [ -n "$wrapper" ] && kill -KILL "$wrapper" 2>/dev/null
  pkill -KILL -f -- "-auth $work/" 2>/dev/null
  [ -s "$work/command" ] && kill -KILL "$(cat "$work/command")" 2>/dev/null
  [ -s "$work/started" ] && kill -KILL "$(cat "$work/started")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*" >&2; exit 1; }

for case in TERM:143 INT:130 HUP:129; do
  signal=${case%:*} expected=${case#*:}
  rm -rf "$work/tmp" "$work/command"
  mkdir "$work/tmp"
  # The script's own folder goes in tmp; the command records its process id, then sleeps.
  TMPDIR=$work/tmp env --default-signal=INT,HUP "$here/with_xvfb.sh" 320x240x24 \
    sh -c 'echo $$ > "$0.part" && mv "$0.part" "$0" && exec sleep 60' "$work/command" &
  wrapper=$!
  for _ in $(seq 1 1200); do [ -s "$work/command" ] && break; sleep 0.05; done
  [ -s "$work/command" ] || fail "$signal: the command never started"
  command=$(cat "$work/command")
  server=$(pgrep -f -- "-auth $work/tmp/" || true)
  [ -n "$server" ] || fail "$signal: no X server found"
  began=$(date +%s%N)
  kill "-$signal" "$wrapper"
  for _ in $(seq 1 100); do kill -0 "$wrapper" 2>/dev/null || break; sleep 0.05; done
  took_ms=$(( ($(date +%s%N) - began) / 1000000 ))
  kill -0 "$wrapper" 2>/dev/null && fail "$signal: with_xvfb.sh still ran ${took_ms} ms after the signal"
  status=0
  wait "$wrapper" || status=$?
  wrapper=
  [ "$status" -eq "$expected" ] || fail "$signal: exit status $status, expected $expected"
  kill -0 "$command" 2>/dev/null && fail "$signal: the command still runs"
  kill -0 "$server" 2>/dev/null && fail "$signal: the X server still runs"
  [ -z "$(ls -A "$work/tmp")" ] || fail "$signal: left behind: $(ls -A "$work/tmp")"
  echo "$signal: ended ${took_ms} ms after the signal with status $status; command, server and folder gone"
done

# A signal between the start of a background child and the line that records its process id:
# strace holds back the return of each of the script's forks for half a second, and the child, a
# stand-in server or the command, sends TERM to the script as it starts, within that time. The
# script must end the server it started, and pass the signal on to the command once it knows it:
# the command, which ends with status 7 on TERM, is waited for and its status is the script's.
command -v strace >/dev/null || fail "strace is missing (scripts/setup installs it)"
mkdir "$work/bin"
printf '#!/bin/sh\necho $$ >"%s"\nkill -TERM $PPID\nexec sleep 60\n' "$work/started" >"$work/bin/Xvfb"
chmod 755 "$work/bin/Xvfb"
for case in server:143 command:7; do
  child=${case%:*} expected=${case#*:}
  rm -rf "$work/tmp" "$work/started"
  mkdir "$work/tmp"
  path=$PATH
  [ $child = server ] && path=$work/bin:$PATH
  PATH=$path TMPDIR=$work/tmp strace -qq -o /dev/null -e trace=clone -e inject=clone:delay_exit=500000 \
    "$here/with_xvfb.sh" 320x240x24 sh -c 'trap "exit 7" TERM; echo $$ >"$0"; kill -TERM $PPID; while :; do sleep 0.1; done' "$work/started" &
  wrapper=$!
  for _ in $(seq 1 1800); do kill -0 "$wrapper" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$wrapper" 2>/dev/null && fail "$child: with_xvfb.sh still ran 90 s after its start"
  status=0
  wait "$wrapper" || status=$?
  wrapper=
  [ -s "$work/started" ] || fail "$child: the $child never started"
  started=$(cat "$work/started")
  [ "$status" -eq "$expected" ] || fail "$child: exit status $status, expected $expected"
  [ -z "$(ps -o args= -p "$started")" ] || fail "$child: left running: $(ps -o args= -p "$started")"
  [ -z "$(pgrep -f -- "-auth $work/tmp/" || true)" ] || fail "$child: the X server still runs"
  [ -z "$(ls -A "$work/tmp")" ] || fail "$child: left behind: $(ls -A "$work/tmp")"
  echo "TERM as the $child started: status $status; nothing left running or in its folder"
done

# A signal while the script makes its folder: a stand-in mktemp makes it, then sends TERM to the
# script before it answers with the folder's name. The script ends with TERM's status and the folder
# is gone.
mkdir "$work/mktemp-bin"
printf '#!/bin/sh\nmade=$("%s" "$@") || exit 1\necho "$made" >"%s"\nkill -TERM $PPID\necho "$made"\n' \
  "$(command -v mktemp)" "$work/made" >"$work/mktemp-bin/mktemp"
chmod 755 "$work/mktemp-bin/mktemp"
rm -rf "$work/tmp"
mkdir "$work/tmp"
status=0
PATH=$work/mktemp-bin:$PATH TMPDIR=$work/tmp "$here/with_xvfb.sh" 320x240x24 true || status=$?
[ -s "$work/made" ] || fail "folder: the stand-in mktemp never ran"
[ "$status" -eq 143 ] || fail "folder: exit status $status, expected 143"
[ -z "$(ls -A "$work/tmp")" ] || fail "folder: left behind: $(ls -A "$work/tmp")"
echo "TERM as the folder was made: status $status; the folder $(basename "$(cat "$work/made")") is gone"

# A property set on the root window by a client that then leaves is still there for the next one.
kept=$(TMPDIR=$work "$here/with_xvfb.sh" 320x240x24 sh -c \
  'xprop -root -f WAYFERRY_KEPT 8s -set WAYFERRY_KEPT kept && xprop -root WAYFERRY_KEPT' 2>&1) ||
  fail "the property check failed: $kept"
[ "$kept" = 'WAYFERRY_KEPT(STRING) = "kept"' ] ||
  fail "the server reset when its last client left (the next client read: $kept)"
echo "the server kept its root window's property when its only client left"
