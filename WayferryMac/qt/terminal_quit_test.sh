#!/usr/bin/env bash
# Quitting the live app from the terminal it was started in, on a machine without a display: an
# interactive shell on a pseudo-terminal runs with_xvfb.sh with the app in the terminal's foreground,
# as a user's command runs, and the app is quit by a typed Ctrl+C (ctrl-c) or by the terminal
# closing (terminal-closed: the terminal's program is killed, so the terminal hangs up). The X
# server must not go down with the app: each road must end the app with status 0, with no line about
# a broken X11 connection and no sanitizer report, end its device-list tool (the stand-in of the
# quit tests) and remove the tool's folder, save the last host status, and leave nothing of the
# road running, the X server included.
set -euo pipefail
app=${1:?usage: terminal_quit_test.sh path/to/wayferry-mac [ROAD...]}
shift
roads=("$@")
[ ${#roads[@]} -gt 0 ] || roads=(ctrl-c terminal-closed)
for tool in Xvfb script unshare mount sqlite3; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
export WAYFERRY_QUIT_SUPPORT=$here/screen_test_support.sh
source "$WAYFERRY_QUIT_SUPPORT"

# What runs of a road: every process started in its terminal has WAYFERRY_TERMINAL_ROAD=<the road's
# folder> in its environment ($1 may be the start of that folder's name); a zombie, whose
# environment reads empty, has ended.
road_processes() { grep -lzsF "WAYFERRY_TERMINAL_ROAD=$1" /proc/[0-9]*/environ | cut -d/ -f3 || true; }

start_quit_test wayferry-terminal-quit "$app" "${roads[@]}"
cleanup() {
  local left
  left=$(road_processes "$work/")
  [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
  end_quit_test
}
trap cleanup EXIT
export WAYFERRY_QUIT_WITH_XVFB=$here/with_xvfb.sh

# Inside the namespace: for each road, a terminal of its own.
terminal_roads() {
  set -u
  source "$WAYFERRY_QUIT_SUPPORT"
  each_road quit_from_terminal
}

quit_from_terminal() {
  local road=$1
  export WAYFERRY_QUIT_ROAD_DIR=$WAYFERRY_QUIT_WORK/$road
  local dir=$WAYFERRY_QUIT_ROAD_DIR
  road_world "$dir"
  export TMPDIR=$dir/tmp QT_QPA_PLATFORM=xcb
  fail() {
    echo "$road: $1" >&2
    echo "-- the app's standard error:" >&2
    cat "$dir/app.err" >&2 2>/dev/null
    echo "-- the terminal:" >&2
    cat "$dir/terminal" >&2
    echo >&2
    local left
    left=$(road_processes "$dir")
    if [ -n "$left" ]; then
      echo "-- still running:" >&2
      ps -o pid=,pgid=,stat=,args= -p "$(echo $left | tr ' ' ,)" >&2
      kill -KILL $left 2>/dev/null
    fi
    exit 1
  }
  # The terminal's keyboard, held open here so that the terminal never sees its input end.
  mkfifo "$dir/keys"
  local keys
  exec {keys}<>"$dir/keys"
  WAYFERRY_TERMINAL_ROAD=$dir script -q -f -c "bash --norc --noprofile -i" /dev/null <"$dir/keys" >"$dir/terminal" 2>&1 &
  local terminal=$!
  # Closing it ends its program, so that the kernel hangs the terminal up.
  close_terminal() { kill -KILL $terminal 2>/dev/null; wait $terminal 2>/dev/null; }
  # The command typed into the shell. What with_xvfb.sh runs only records the app's exit status,
  # which the shell cannot tell once its terminal is gone: it ignores INT and HUP itself, and env
  # gives them back their default, so that the app takes them as a command in the foreground does.
  local line
  printf -v line '%q ' "$WAYFERRY_QUIT_WITH_XVFB" 1280x800x24 \
    sh -c 'trap "" INT HUP; env --default-signal=INT,HUP "$0" 2>"$1"; echo $? >"$2"' \
    "$WAYFERRY_QUIT_APP" "$dir/app.err" "$dir/status"
  printf '%s\n' "$line" >&"$keys"
  running() { [ ! -e "$dir/status" ] && kill -0 $terminal 2>/dev/null; }
  local saved
  tool_in_flight "$dir" running || fail "the app never had its host status saved and its device-list tool in flight"
  # The tool's parent is the app; it must be in the terminal's foreground process group.
  local app group foreground
  app=$(ps -o ppid= -p "$(cat "$dir/stand-in.pid")" | tr -d ' ')
  read -r group foreground < <(ps -o pgid=,tpgid= -p "$app")
  [ -n "$group" ] && [ "$group" = "$foreground" ] || fail "the app (pid $app) is not in its terminal's foreground process group"

  local what
  if [ "$road" = ctrl-c ]; then
    what="a typed Ctrl+C"
    printf '\003' >&"$keys"
  else
    what="the terminal closing"
    close_terminal
  fi
  for _ in $(seq 1 300); do [ -s "$dir/status" ] && break; sleep 0.1; done
  [ -s "$dir/status" ] ||
    fail "no exit status of the app 30 s after $what: it still ran, or what ran it was ended before it"
  local problems=()
  quit_problems "$dir" "$(cat "$dir/status")" "$saved"
  ! grep -q "X11 connection" "$dir/app.err" || problems+=("the app lost its display: $(grep "X11 connection" "$dir/app.err")")
  # with_xvfb.sh stops its server once the app has ended, whether the terminal is still open or not.
  for _ in $(seq 1 300); do pgrep -f -- "-auth $dir/tmp/" >/dev/null || break; sleep 0.1; done
  ! pgrep -f -- "-auth $dir/tmp/" >/dev/null || problems+=("the X server still ran 30 s after the app ended")
  # Then the terminal closes, if it is still open, and nothing of the road may be left.
  close_terminal
  exec {keys}>&-
  local left
  for _ in $(seq 1 300); do left=$(road_processes "$dir"); [ -z "$left" ] && break; sleep 0.1; done
  [ -z "$left" ] || problems+=("left running after the terminal closed: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")")
  [ ${#problems[@]} -eq 0 ] || fail "$(printf '%s\n' "${problems[@]}")"
  echo "$road: the app in the terminal's foreground, quit by $what: status 0, no line about the X11" \
    "connection, tool ended, folder removed, host status saved ($saved to $(host_status_tag)), nothing left running"
}
export -f terminal_roads quit_from_terminal road_processes

with_stand_in "$work" bash -c terminal_roads
