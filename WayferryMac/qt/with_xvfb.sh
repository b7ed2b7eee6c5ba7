#!/usr/bin/env bash
# with_xvfb.sh WIDTHxHEIGHTxDEPTH COMMAND [ARGUMENTS...]
# Runs COMMAND with DISPLAY and XAUTHORITY set to a private X server of its own (Xvfb, one screen
# of that size; WAYFERRY_XVFB_PID is its process id), and stops the server, waiting for it to end,
# when COMMAND ends; exits with COMMAND's status. TERM, INT and HUP are passed on to COMMAND, which
# is then waited for, even when the signal came while COMMAND was being started; the server (and
# COMMAND, should it still run) is stopped and its folder removed on every road out of the script.
# The server runs in a session of its own, out of the terminal's reach: a Ctrl+C or a closing
# terminal signals the terminal's foreground jobs, and a server among them would end (or reset)
# under COMMAND, which would lose its display while it quits.
# The server picks its own display number (-displayfd) and passes over a number that another
# server still holds in part, such as one that is going away. "xvfb-run -a" chooses the number from
# the lock files alone, so with several tests at once its clients could reach a dying server of
# another test and fail to connect. The server does not reset when its last client leaves: a reset
# drops a client that is still connecting, as the app does while a test's short clients come and go.
set -euo pipefail
screen=${1:?usage: with_xvfb.sh WIDTHxHEIGHTxDEPTH COMMAND [ARGUMENTS...]}
shift
for tool in Xvfb xauth mcookie; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup installs xvfb)" >&2; exit 1; }
done
dir=
server=
command=
starting=
pending=
signalled=
# What runs in the background, from the shell's own list: a process that a signal's trap
# interrupted before its id was recorded from $! is on it too.
stop() {
  local running
  running=$(jobs -p)
  if [ -n "$running" ]; then
    kill $running 2>/dev/null || true
    wait $running 2>/dev/null || true
  fi
  [ -z "$dir" ] || rm -rf "$dir"
}
# A signal before COMMAND is started ends the script; once it is, COMMAND gets it (as soon as its
# process id is known) and is waited for.
pass_on() {
  signalled=$1
  if [ -n "$command" ]; then
    kill "-$1" "$command" 2>/dev/null || true
  elif [ -n "$starting" ]; then
    pending=$1
  else
    exit "$2"
  fi
}
trap stop EXIT
trap 'pass_on TERM 143' TERM
trap 'pass_on INT 130' INT
trap 'pass_on HUP 129' HUP
# Made once the traps are set, so that a signal while it is being made still removes it.
dir=$(mktemp -d "${TMPDIR:-/tmp}/wayferry-xvfb.XXXXXX")

# The server takes every cookie of its file whatever display the entry names; clients look theirs
# up by display, so the entry for the real number is added once it is known.
cookie=$(mcookie)
touch "$dir/server" "$dir/client"
xauth -q -f "$dir/server" add :0 . "$cookie"
setsid Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset -auth "$dir/server" 3>"$dir/display" >"$dir/log" 2>&1 &
server=$!
# The number arrives, ending in a line break, once the server accepts connections (within 60 s,
# which a loaded machine needs; the wait ends as soon as it is there).
for _ in $(seq 1 1200); do
  if grep -q . "$dir/display" 2>/dev/null && [ "$(tail -c 1 "$dir/display" | od -An -c | tr -d ' ')" = '\n' ]; then break; fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
number=$(head -n 1 "$dir/display" 2>/dev/null || true)
if [ -z "$number" ]; then
  echo "Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
xauth -q -f "$dir/client" add ":$number" . "$cookie"
# In the background, so that the script can take a signal while COMMAND runs; a background command
# of a script starts with INT ignored, so env puts it back to its default.
starting=1
DISPLAY=":$number" XAUTHORITY="$dir/client" WAYFERRY_XVFB_PID=$server env --default-signal=INT "$@" &
command=$!
[ -z "$pending" ] || kill "-$pending" "$command" 2>/dev/null || true
while :; do
  status=0
  wait "$command" || status=$?
  # A signal ends the wait early: wait again, for COMMAND itself, while it still runs. Once one has
  # come, so may a later wait end: bash can end it at once for a signal whose trap has already run
  # (signals that come close together, as a terminal's hangup sends them).
  [ -n "$signalled" ] && kill -0 "$command" 2>/dev/null || break
done
exit $status
