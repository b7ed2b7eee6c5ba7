# Sourced by the screen tests inside their private X server, once the app runs as $pid. They
# define `fail MESSAGE` (print, end the app, exit 1) before calling these.

# The app's windows, as xwininfo lists them.
app_windows() { xwininfo -root -tree 2>/dev/null | grep "\"Wayferry\": (\"wayferry-mac\""; }

# Geometry "WxH+X+Y" of the app window whose width matches $1.
window() { app_windows | grep -o " $1x[0-9]*+[0-9]*+[0-9]*" | head -1 | tr -d " "; }

# Waits for the icon's stand-in (its geometry in standIn, sw, sh, sx, sy) and clicks it, then waits
# for the panel, 352 wide, to open. The wait for the stand-in ends as soon as it shows; its bound,
# 60 s, fits the start of the sanitized app on a loaded machine.
open_panel_from_stand_in() {
  standIn=
  for _ in $(seq 1 600); do
    standIn=$(window "[0-9][0-9]"); [ -n "$standIn" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$standIn" ]; then
    local app=ended x
    kill -0 $pid 2>/dev/null && app="still runs"
    x=$(xwininfo -root -tree 2>&1 | grep -e "wayferry-mac" -e "rror" -e "nable" | head -5 || true)
    fail "the stand-in never appeared (the app ${app}; the X server's app windows or xwininfo's error: ${x:-none})"
  fi
  IFS="x+" read -r sw sh sx sy <<<"$standIn"
  xdotool mousemove $((sx + sw / 2)) $((sy + sh / 2)) click 1
  for _ in $(seq 1 100); do [ -n "$(window 352)" ] && break; sleep 0.1; done
  [ -n "$(window 352)" ] || fail "the panel never opened"
}

# Asks the app to quit (SIGTERM takes the Quit road) and expects it to end cleanly within 10 s.
quit_app() {
  kill -TERM $pid
  for _ in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then fail "the app did not quit"; fi
  local status=0
  wait $pid || status=$?
  pid=
  [ $status -eq 0 ] || fail "the app exited with status $status"
}

# After a quit: adds to `problems` what is left of the device-list tool that had process id $1 and
# TMPDIR $2, the tool still running (it may take a while to end on a loaded machine; a zombie until
# whoever inherited it collects it counts as ended) or its wayferry-command-* folder.
tool_leftovers() {
  local state= left
  for _ in $(seq 1 600); do
    state=$(ps -o stat= -p "$1" 2>/dev/null || true)
    [ -z "$state" ] || [[ $state == Z* ]] && break
    sleep 0.1
  done
  [ -z "$state" ] || [[ $state == Z* ]] || problems+=("the device-list tool (pid $1) still runs")
  left=$(compgen -G "$2/wayferry-command-*" || true)
  [ -z "$left" ] || problems+=("the tool's folder is left in TMPDIR: $left")
}
