#!/usr/bin/env bash
# The real binary on a small screen (1024x600) of a private X server, with a fixture: the panel is
# opened with a click on the icon's stand-in, with Details open ("--open details") and then Manual
# address opened from the keyboard, so the panel wants more height than the screen has below the
# stand-in. Its window must stay within the screen, below the stand-in, with its height capped at
# that room (the middle scrolls), and it must have grown when Manual address opened.
set -euo pipefail
app=${1:?usage: small_screen_test.sh path/to/wayferry-mac}
for tool in Xvfb xwininfo xdotool; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/wayferry-small-screen.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/data"
mkdir -m 700 "$work/runtime"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
export WAYFERRY_SCREEN_APP=$app WAYFERRY_SCREEN_WORK=$work
export WAYFERRY_SCREEN_SUPPORT=$(cd "$(dirname "$0")" && pwd)/screen_test_support.sh
# Under the leak checker, ignore what the desktop's system libraries keep (see the file).
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$(dirname "$0")/with_xvfb.sh" 1024x600x24 bash -c '
  set -u
  screen_w=1024 screen_h=600
  source "$WAYFERRY_SCREEN_SUPPORT"
  fail() { echo "$1" >&2; cat "$WAYFERRY_SCREEN_WORK/app.err" >&2; kill -KILL $pid 2>/dev/null; exit 1; }
  "$WAYFERRY_SCREEN_APP" --mac-state ready --open details 2>"$WAYFERRY_SCREEN_WORK/app.err" &
  pid=$!
  open_panel_from_stand_in
  sleep 0.5
  panel=$(window 352)
  IFS="x+" read -r w h0 x y <<<"$panel"
  echo "panel with Details open: ${w}x${h0} at $x,$y (stand-in ${standIn}, screen ${screen_w}x${screen_h})"
  # Manual address: the fifth Tab stop from the panel on (switch, the scrolling Details part,
  # Details, peer picker, Manual address).
  for _ in 1 2 3 4 5; do xdotool key Tab; sleep 0.1; done
  xdotool key space
  grown=
  for _ in $(seq 1 600); do
    panel=$(window 352); IFS="x+" read -r w h x y <<<"$panel"
    [ "$h" -ne "$h0" ] && { grown=1; break; }
    sleep 0.1
  done
  sleep 0.5
  panel=$(window 352); IFS="x+" read -r w h x y <<<"$panel"
  echo "panel with Details and Manual address open: ${w}x${h} at $x,$y (bottom $((y + h)))"
  [ -n "$grown" ] || fail "the panel did not change when Manual address was opened"
  [ $x -ge 0 ] && [ $((x + w)) -le $screen_w ] && [ $y -ge 0 ] && [ $((y + h)) -le $screen_h ] ||
    fail "the panel ${w}x${h}+${x}+${y} leaves the ${screen_w}x${screen_h} screen"
  [ $y -ge $((sy + sh)) ] || fail "the panel covers the stand-in"
  quit_app
  echo "the panel stayed on the screen"
'
