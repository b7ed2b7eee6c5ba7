#!/usr/bin/env bash
# The X server going away under the live app, on the real binary: Qt ends the process with status
# 1 when its connection breaks. The device-list tool then in flight (a stand-in for xcrun that only
# sleeps, put at /usr/bin/xcrun in a private mount namespace of this test, so nothing on the machine
# changes) must be ended and its wayferry-command-* folder in TMPDIR removed, as on Quit, and the
# store must stay intact.
set -euo pipefail
app=${1:?usage: display_lost_test.sh path/to/wayferry-mac}
for tool in Xvfb unshare mount sqlite3; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wayferry-display-lost.XXXXXX")
cleanup() {
  # The stand-in, should it have outlived the app.
  local standIn
  standIn=$(cat "$work/stand-in.pid" 2>/dev/null || true)
  if [ -n "$standIn" ] && [ "$(ps -o args= -p "$standIn" 2>/dev/null)" = "sleep 300" ]; then
    kill -KILL -- "-$standIn" "$standIn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/tmp" "$work/home" "$work/config" "$work/data"
cat >"$work/bin/xcrun" <<EOF
#!/bin/sh
echo \$\$ >"$work/stand-in.pid"
exec sleep 300
EOF
chmod 755 "$work/bin/xcrun"

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
unset WAYFERRY_CLOUD_DATABASE
export WAYFERRY_LOST_APP=$app WAYFERRY_LOST_WORK=$work
export WAYFERRY_LOST_SUPPORT="$(cd "$(dirname "$0")" && pwd)/screen_test_support.sh"
# Under the leak checker, ignore what the desktop's system libraries keep (see the file).
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Inside the namespace, on the private X server: the live app until its store is open and its tool
# in flight, then the server ends.
display_lost() {
  set -u
  source "$WAYFERRY_LOST_SUPPORT"
  local work=$WAYFERRY_LOST_WORK
  fail() { echo "$1" >&2; cat "$work/app.err" >&2; [ -n "${pid:-}" ] && kill -KILL $pid 2>/dev/null; exit 1; }
  QT_QPA_PLATFORM=xcb TMPDIR=$work/tmp "$WAYFERRY_LOST_APP" 2>"$work/app.err" &
  pid=$!
  local ready=0
  for _ in $(seq 1 600); do
    if [ -s "$work/stand-in.pid" ] && compgen -G "$work/tmp/wayferry-command-*" >/dev/null &&
       compgen -G "$XDG_DATA_HOME/wayferry/*.sqlite" >/dev/null; then ready=1; break; fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  [ $ready -eq 1 ] || fail "the app never had its store open and its device-list tool in flight"
  local standIn
  standIn=$(cat "$work/stand-in.pid")
  kill -TERM "$WAYFERRY_XVFB_PID"
  for _ in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && fail "the app still ran 10 s after its X server ended"
  local status=0
  wait $pid || status=$?
  pid=
  grep -q "The X11 connection broke" "$work/app.err" || fail "Qt did not say that the X11 connection broke"
  local problems=()
  [ $status -eq 1 ] || problems+=("the app exited with status $status")
  tool_leftovers "$standIn" "$work/tmp"
  local store
  for store in "$XDG_DATA_HOME"/wayferry/*.sqlite; do
    [ "$(sqlite3 "$store" 'PRAGMA integrity_check')" = ok ] || problems+=("the store $store is damaged")
  done
  [ ${#problems[@]} -eq 0 ] || fail "$(printf '%s\n' "${problems[@]}")"
  echo "X server ended with the device-list tool in flight: status 1, tool ended, folder removed, store intact"
}
export -f display_lost

unshare --mount --propagation private -- bash -c '
  set -eu
  # /usr/bin with the stand-in on top, for this namespace only.
  mount -t overlay overlay -o "lowerdir=$WAYFERRY_LOST_WORK/bin:/usr/bin" /usr/bin
  exec "$1" 1280x800x24 bash -c display_lost' bash "$(cd "$(dirname "$0")" && pwd)/with_xvfb.sh"
