#!/usr/bin/env bash
# The real binary live (no fixture) on a 1366x768 screen of a private X server, on its SQLite store,
# while a second process (the device side, through the same store library) writes the selected
# device's records into that file. The panel is opened from the icon's stand-in and Details and
# Manual address are opened from the keyboard; then the device saves its two records and, once a
# second, a record with more tunnel candidates, and the panel's Check Now reads each change. At
# every step the panel window must stay within the screen, below the stand-in, so its footer stays
# on screen; once the records want more room than that, the panel fills the room and scrolls.
set -euo pipefail
app=${1:?usage: live_small_screen_test.sh path/to/wayferry-mac path/to/live_records_writer}
writer=${2:?usage: live_small_screen_test.sh path/to/wayferry-mac path/to/live_records_writer}
for tool in Xvfb xwininfo xdotool; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/wayferry-live-screen.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config/Wayferry" "$work/data"
mkdir -m 700 "$work/runtime"
# Both processes use the same fresh store file and key: two devices of one account.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
unset WAYFERRY_CLOUD_DATABASE
# The device the panel shows, chosen before (the store is still empty when the app starts).
printf '[General]\nWayferry.selectedDevice=device-1\n' >"$work/config/Wayferry/Wayferry.conf"
export WAYFERRY_SCREEN_APP=$app WAYFERRY_SCREEN_WRITER=$writer WAYFERRY_SCREEN_WORK=$work
export WAYFERRY_SCREEN_SUPPORT=$(cd "$(dirname "$0")" && pwd)/screen_test_support.sh
# Under the leak checker, ignore what the desktop's system libraries keep (see the file).
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$(dirname "$0")/with_xvfb.sh" 1366x768x24 bash -c '
  set -u
  screen_w=1366 screen_h=768 steps=6
  pid= writerPid=
  trap "kill -KILL \$pid \$writerPid 2>/dev/null; wait 2>/dev/null" EXIT
  source "$WAYFERRY_SCREEN_SUPPORT"
  # Whether a window of the app other than the panel and the stand-in is shown (the list of a picker).
  popup_shown() {
    local id
    for id in $(app_windows | grep -v " 352x\| ${sw}x${sh}+" | grep -o "^ *0x[0-9a-f]*"); do
      xwininfo -id $id 2>/dev/null | grep -q "Map State: IsViewable" && return 0
    done
    return 1
  }
  # The panel once its geometry has stayed the same for 0.5 s (at most 5 s).
  settled() {
    local last= now=
    for _ in $(seq 1 25); do
      now=$(window 352)
      [ -n "$now" ] && [ "$now" = "$last" ] && break
      last=$now
      sleep 0.5
    done
    IFS="x+" read -r w h x y <<<"$now"
  }
  fail() {
    echo "$1" >&2
    echo "--- app" >&2; cat "$WAYFERRY_SCREEN_WORK/app.err" >&2
    echo "--- device side" >&2; cat "$WAYFERRY_SCREEN_WORK/writer.out" "$WAYFERRY_SCREEN_WORK/writer.err" >&2 2>/dev/null
    exit 1
  }
  # Focus on the panel itself (a click on its title takes no action), then Shift+Tab from the end
  # of the focus chain: Quit, Send Mac app link, Check Now, then Details (with Details closed).
  from_footer() {
    xdotool mousemove $((x + 30)) $((y + 16)) click 1
    sleep 0.2
    for _ in $(seq 1 $1); do xdotool key shift+Tab; sleep 0.1; done
  }
  bad=
  check() {
    settled
    echo "$1: panel ${w}x${h} at $x,$y (bottom $((y + h)), stand-in ${standIn}, screen ${screen_w}x${screen_h})"
    kill -0 $pid 2>/dev/null || fail "the app is gone"
    if ! { [ $x -ge 0 ] && [ $((x + w)) -le $screen_w ] && [ $y -ge 0 ] && [ $((y + h)) -le $screen_h ]; }; then
      echo "  the panel leaves the screen: its footer is $((y + h - screen_h)) px below the bottom" >&2; bad=1
    fi
    [ $y -ge $((sy + sh)) ] || { echo "  the panel covers the stand-in" >&2; bad=1; }
  }

  "$WAYFERRY_SCREEN_APP" 2>"$WAYFERRY_SCREEN_WORK/app.err" &
  pid=$!
  open_panel_from_stand_in
  settled
  closed=$h
  echo "panel opened: ${w}x${h} at $x,$y"

  # Details, from the keyboard.
  from_footer 4
  xdotool key space
  settled
  [ $h -gt $closed ] || fail "Details did not open (the panel stayed ${w}x${h})"
  details=$h
  echo "Details open: ${w}x${h} at $x,$y"
  # Manual address: the next control after Details that opens something, passing the pickers
  # before it (each opens its list, which Return closes on the entry it already shows).
  opened=
  for _ in 1 2 3; do
    xdotool key Tab; sleep 0.1; xdotool key space
    popup=
    for _ in $(seq 1 600); do
      sleep 0.1
      popup_shown && { popup=1; break; }
      [ "$(window 352)" != "${w}x${details}+${x}+${y}" ] && break
    done
    if [ -n "$popup" ]; then xdotool key Return; sleep 0.2; continue; fi
    settled
    [ $h -gt $details ] && { opened=1; break; }
  done
  [ -n "$opened" ] || fail "Manual address did not open"
  check "Details and Manual address open, no records yet"
  empty=$h

  # The device side: two records, then one growing record a second, for $steps steps.
  "$WAYFERRY_SCREEN_WRITER" device-1 $steps >"$WAYFERRY_SCREEN_WORK/writer.out" 2>"$WAYFERRY_SCREEN_WORK/writer.err" &
  writerPid=$!
  for step in $(seq 0 $steps); do
    for _ in $(seq 1 600); do
      grep -qx "saved $step" "$WAYFERRY_SCREEN_WORK/writer.out" && break
      kill -0 $writerPid 2>/dev/null || break
      sleep 0.1
    done
    grep -qx "saved $step" "$WAYFERRY_SCREEN_WORK/writer.out" || fail "the device side did not save step $step"
    # Check Now reads the store again.
    from_footer 3
    xdotool key space
    sleep 0.5
    check "device records saved, step $step ($((step * 40 + 1)) tunnel candidates)"
  done
  wait $writerPid || fail "the device side failed"
  writerPid=
  [ -z "$bad" ] || fail "the panel did not stay on the screen"
  [ $h -gt $empty ] || fail "the records never showed in the panel (it stayed ${h} high)"
  [ $((y + h)) -eq $screen_h ] || fail "the grown records did not fill the room below the stand-in"

  quit_app
  echo "the panel stayed on the screen while the records grew"
'
