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

# The quit tests' device-list tool in flight: a stand-in for xcrun that only sleeps, put at
# /usr/bin/xcrun in a private mount namespace of the test, so nothing on the machine changes. Each
# road of a test has a folder of its own ($WAYFERRY_QUIT_ROAD_DIR), where the stand-in leaves its
# pid. These are used outside the X server as well.

# Runs `$1 ROAD` for each road of $WAYFERRY_QUIT_ROADS, each in a subshell; fails, naming those
# that failed, when any did.
each_road() {
  local failed=() road
  for road in $WAYFERRY_QUIT_ROADS; do
    if ("$1" "$road"); then :; else failed+=("$road"); fi
  done
  [ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}" >&2; return 1; }
}

# Starts a quit test of the app $2 on the roads after it (WAYFERRY_QUIT_APP, WAYFERRY_QUIT_ROADS).
# Its work folder ($work, WAYFERRY_QUIT_WORK), made in TMPDIR with a name that starts with $1, holds
# the stand-in at bin/xcrun and the roads' folders; end_quit_test removes it.
start_quit_test() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  mkdir "$work/bin"
  cat >"$work/bin/xcrun" <<'STAND_IN'
#!/bin/sh
echo $$ >"$WAYFERRY_QUIT_ROAD_DIR/stand-in.pid"
exec sleep 300
STAND_IN
  chmod 755 "$work/bin/xcrun"
  unset WAYFERRY_CLOUD_DATABASE
  export WAYFERRY_QUIT_WORK=$work WAYFERRY_QUIT_APP=$2
  shift 2
  export WAYFERRY_QUIT_ROADS="$*"
  # Under the leak checker, ignore what the desktop's system libraries keep (see the file).
  export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
}

# Ends the stand-ins that outlived their app and removes the work folder.
end_quit_test() {
  local file standIn
  for file in "$work"/*/stand-in.pid; do
    standIn=$(cat "$file" 2>/dev/null || true)
    if [ -n "$standIn" ] && [ "$(ps -o args= -p "$standIn" 2>/dev/null)" = "sleep 300" ]; then
      kill -KILL -- "-$standIn" "$standIn" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}

# Runs the command after $1 in a private mount namespace whose /usr/bin has the stand-in written to
# $1/bin on top.
with_stand_in() {
  unshare --mount --propagation private -- bash -c '
    set -eu
    mount -t overlay overlay -o "lowerdir=$1/bin:/usr/bin" /usr/bin
    shift
    exec "$@"' bash "$@"
}

# Gives the app of road folder $1 a home, settings, store and runtime folder of its own there, and
# $1/tmp for its TMPDIR.
road_world() {
  mkdir -p "$1/tmp" "$1/home" "$1/config" "$1/data"
  mkdir -m 700 "$1/runtime"
  export HOME=$1/home XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data XDG_RUNTIME_DIR=$1/runtime
}

# The host status record's change tag. Fails, saying why on standard error, when there is no store
# yet, the store cannot be read or its answer is not one change tag (no record yet, say).
host_status_tag() {
  local store answer
  for store in "$XDG_DATA_HOME"/wayferry/*.sqlite; do
    [ -e "$store" ] || break
    answer=$(sqlite3 -cmd ".timeout 10000" "$store" "SELECT change_tag FROM records WHERE record_type = 'HostStatus'" 2>&1) ||
      { echo "$answer" >&2; return 1; }
    [[ $answer =~ ^[0-9]+-[0-9]+$ ]] || { echo "not a change tag: '$answer'" >&2; return 1; }
    echo "$answer"
    return 0
  done
  echo "no store in $XDG_DATA_HOME/wayferry" >&2
  return 1
}

# Waits until the app of road folder $1 has its host status saved (`saved` is then its change tag)
# and its device-list tool in flight (the stand-in's pid in $1, its wayferry-command-* folder in
# $1/tmp), while the command after $1 says that the app may still get there. The wait ends as soon
# as all is there; its bound, 60 s, leaves room for a loaded machine.
tool_in_flight() {
  local dir=$1
  shift
  saved=
  for _ in $(seq 1 600); do
    saved=$(host_status_tag 2>/dev/null) || saved=
    if [ -s "$dir/stand-in.pid" ] && compgen -G "$dir/tmp/wayferry-command-*" >/dev/null && [ -n "$saved" ]; then
      return 0
    fi
    "$@" || break
    sleep 0.1
  done
  return 1
}

# After a quit: adds to `problems` what shows that the app of road folder $1, which ended with
# status $2, did not quit cleanly: a status other than 0, a sanitizer's report in $1/app.err, what is
# left of its device-list tool, or a host status still at the change tag $3 saved while it ran.
quit_problems() {
  local dir=$1 status=$2 saved=$3 last
  [ "$status" = 0 ] || problems+=("the app exited with status $status")
  ! grep -q -e "Sanitizer" -e "runtime error" "$dir/app.err" || problems+=("a sanitizer reported a fault")
  tool_leftovers "$(cat "$dir/stand-in.pid")" "$dir/tmp"
  if ! last=$(host_status_tag 2>"$dir/tag.err"); then
    problems+=("the last host status could not be read: $(cat "$dir/tag.err")")
  elif [ "$last" = "$saved" ]; then
    problems+=("the last host status was not saved (its record is still at change tag $saved)")
  fi
}
