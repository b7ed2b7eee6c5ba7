#!/usr/bin/env bash
# Starts the app under a private X server with a fixture, waits for its "Wayferry panel" capture
# window, asks it to quit (SIGTERM takes the Quit road) and expects a clean exit within bounds.
set -euo pipefail
app=${1:?usage: smoke_test.sh path/to/wayferry-mac}
command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/setup installs xvfb)" >&2; exit 1; }
export WAYFERRY_SMOKE_APP=$app
# Under the leak checker, ignore what the desktop's system libraries keep (see the file).
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
work=$(mktemp -d "${TMPDIR:-/tmp}/wayferry-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config"
mkdir -m 700 "$work/runtime"
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
"$(dirname "$0")/with_xvfb.sh" 1280x800x24 bash -c '
  set -u
  "$WAYFERRY_SMOKE_APP" --mac-state ready --open details &
  pid=$!
  shown=0
  for _ in $(seq 1 600); do
    if xwininfo -root -tree 2>/dev/null | grep -q "\"Wayferry panel\""; then shown=1; break; fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if [ $shown -ne 1 ]; then echo "the capture window never appeared" >&2; kill -KILL $pid 2>/dev/null; exit 1; fi
  kill -TERM $pid
  for _ in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then echo "the app did not quit" >&2; kill -KILL $pid; exit 1; fi
  wait $pid; status=$?
  if [ $status -ne 0 ]; then echo "the app exited with status $status" >&2; exit 1; fi
  echo "capture window shown; quit cleanly"
'
