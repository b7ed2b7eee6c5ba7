#!/usr/bin/env bash
# Quitting the live app while a tool runs, on the real binary under a private X server, by each road
# out: SIGTERM, SIGINT, SIGHUP (a closing terminal) and the panel's Quit button; started under nohup
# (SIGHUP ignored) or as a script's background job (SIGINT ignored), that signal stays ignored and
# leaves the app, its tool and its host status as they were, and SIGTERM then quits it. The device-list
# tool in flight is a stand-in for xcrun that only sleeps, put at /usr/bin/xcrun in a private mount
# namespace of this test, so nothing on the machine changes. Each road must end the app with status
# 0 and no sanitizer report, end the tool, remove its wayferry-command-* folder from TMPDIR, and
# save the last host status (its record moves on from the one saved while the app ran).
set -euo pipefail
app=${1:?usage: quit_with_tool_test.sh path/to/wayferry-mac [ROAD...]}
shift
roads=("$@")
[ ${#roads[@]} -gt 0 ] || roads=(TERM INT HUP button nohup INT-ignored)
for tool in Xvfb xwininfo xdotool unshare mount sqlite3; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

export WAYFERRY_QUIT_SUPPORT="$(cd "$(dirname "$0")" && pwd)/screen_test_support.sh"
source "$WAYFERRY_QUIT_SUPPORT"

start_quit_test wayferry-quit-tool "$app" "${roads[@]}"
trap end_quit_test EXIT

# Inside the namespace, on the private X server: for each road, the live app on a store and settings
# of its own until its tool is in flight, then the quit.
quit_roads() {
  set -u
  source "$WAYFERRY_QUIT_SUPPORT"
  each_road quit_by
}

# How process $1 takes signal $2: ignored, caught or default, as its status in /proc says.
disposition() {
  local bit=$((1 << ($(kill -l "$2") - 1))) ignored caught
  ignored=$(awk '$1 == "SigIgn:" { print $2 }' "/proc/$1/status")
  caught=$(awk '$1 == "SigCgt:" { print $2 }' "/proc/$1/status")
  if (((0x$ignored & bit) != 0)); then echo ignored; elif (((0x$caught & bit) != 0)); then echo caught; else echo default; fi
}

quit_by() {
  local road=$1
  export WAYFERRY_QUIT_ROAD_DIR=$WAYFERRY_QUIT_WORK/$road
  local dir=$WAYFERRY_QUIT_ROAD_DIR
  road_world "$dir"
  fail() { echo "$road: $1" >&2; cat "$dir/app.err" >&2; [ -n "${pid:-}" ] && kill -KILL $pid 2>/dev/null; exit 1; }
  # Whatever this test was started with (and a background job of a script starts with SIGINT
  # ignored), SIGHUP and SIGINT are the default, or one is ignored, as nohup and a script do.
  local ignored=
  [ "$road" = nohup ] && ignored=HUP
  [ "$road" = INT-ignored ] && ignored=INT
  QT_QPA_PLATFORM=xcb TMPDIR=$dir/tmp env --default-signal=HUP,INT ${ignored:+--ignore-signal=$ignored} \
    "$WAYFERRY_QUIT_APP" 2>"$dir/app.err" &
  pid=$!
  # Waits end as soon as what they wait for is there; their bounds leave room for a loaded machine.
  local saved
  tool_in_flight "$dir" kill -0 $pid 2>/dev/null ||
    fail "the app never had its host status saved and its device-list tool in flight"
  # (open_panel_from_stand_in sets standIn to the icon stand-in's geometry.)
  local tool
  tool=$(cat "$dir/stand-in.pid")
  if [ "$road" = button ]; then
    open_panel_from_stand_in
    # Focus on the panel itself (a click on its title takes no action); Quit ends its focus chain.
    local x y
    IFS="x+" read -r _ _ x y <<<"$(window 352)"
    xdotool mousemove $((x + 30)) $((y + 16)) click 1
    sleep 0.2
    xdotool key shift+Tab
    sleep 0.1
    # The tool must still be in flight when Quit is pressed.
    kill -0 "$tool" 2>/dev/null || fail "the device-list tool ended before Quit was pressed"
    xdotool key space
  elif [ -n "$ignored" ]; then
    # The signal stays ignored, so the kernel drops it: a handler of the app's would catch it.
    local taken
    taken=$(disposition $pid $ignored)
    [ "$taken" = ignored ] || fail "started with SIG$ignored ignored, the app has it $taken"
    kill -$ignored $pid
    # A quit would end the tool and save the host status at once; a second leaves room to see it.
    sleep 1
    kill -0 $pid 2>/dev/null || fail "started with SIG$ignored ignored, the app ended on SIG$ignored"
    kill -0 "$tool" 2>/dev/null || fail "started with SIG$ignored ignored, the app ended its device-list tool on SIG$ignored"
    local now
    now=$(host_status_tag 2>"$dir/tag.err") || fail "the host status could not be read after SIG$ignored: $(cat "$dir/tag.err")"
    [ "$now" = "$saved" ] || fail "started with SIG$ignored ignored, the app saved its host status on SIG$ignored (change tag $saved, then $now)"
    kill -TERM $pid
  else
    kill -"$road" $pid
  fi
  for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && fail "the app still ran 30 s after the quit"
  local status=0
  wait $pid || status=$?
  pid=
  local problems=()
  quit_problems "$dir" "$status" "$saved"
  [ ${#problems[@]} -eq 0 ] || fail "$(printf '%s\n' "${problems[@]}")"
  echo "$road with the device-list tool in flight: status 0, tool ended, folder removed, last host status saved"
}
export -f quit_roads disposition quit_by

with_stand_in "$work" "$(cd "$(dirname "$0")" && pwd)/with_xvfb.sh" 1280x800x24 bash -c quit_roads
