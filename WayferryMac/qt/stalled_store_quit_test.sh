#!/usr/bin/env bash
# Quit with a stalled store, on the real binary under a private X server: the app's store is a
# PostgreSQL address on loopback where a server accepts connections and never answers (a store
# call there would wait 10 minutes), so its first sync is stuck in the store's client library.
# SIGTERM (the Quit road) must still end the process within the quit bound (two stop steps of 3 s
# each, and a margin), with a line on standard error saying what it gave up on, and with the
# settings written.
set -euo pipefail
app=${1:?usage: stalled_store_quit_test.sh path/to/wayferry-mac}
for tool in Xvfb xwininfo socat setsid; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
bound_ms=9000

work=$(mktemp -d "${TMPDIR:-/tmp}/wayferry-stalled-quit.XXXXXX")
server=
cleanup() {
  # The server runs in a process group of its own, with one child per connection.
  if [ -n "$server" ]; then
    kill -TERM -- "-$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The silent server: accepts on loopback, reads what the client sends and never writes back.
port=
for _ in $(seq 1 20); do
  candidate=$((20000 + RANDOM % 30000))
  setsid socat -d -d -u "TCP-LISTEN:$candidate,bind=127.0.0.1,reuseaddr,fork" OPEN:/dev/null 2>"$work/server.log" &
  server=$!
  for _ in $(seq 1 50); do
    # This socat says it listens (a listener of another program on the port does not count).
    if grep -qs "listening on" "$work/server.log"; then port=$candidate; break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  # Not listening (the port was taken, say): stop what is left of it and try another port.
  kill -TERM -- "-$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
done
if [ -z "$port" ]; then
  echo "could not start the silent server on any of 20 random loopback ports; the last attempt said:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

mkdir -p "$work/home" "$work/config" "$work/data"
mkdir -m 700 "$work/runtime"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
export WAYFERRY_CLOUD_DATABASE="host=127.0.0.1 port=$port dbname=wayferry user=wayferry sslmode=disable connect_timeout=600"
export WAYFERRY_QUIT_APP=$app WAYFERRY_QUIT_WORK=$work WAYFERRY_QUIT_BOUND_MS=$bound_ms
# Under the leak checker, ignore what the desktop's system libraries keep (see the file).
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$(dirname "$0")/with_xvfb.sh" 1280x800x24 bash -c '
  set -u
  "$WAYFERRY_QUIT_APP" 2>"$WAYFERRY_QUIT_WORK/app.err" &
  pid=$!
  # Up, with its first store call out at the server.
  ready=0
  for _ in $(seq 1 600); do
    if xwininfo -root -tree 2>/dev/null | grep -q "\"Wayferry\"" &&
       grep -q "accepting connection" "$WAYFERRY_QUIT_WORK/server.log"; then ready=1; break; fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if [ $ready -ne 1 ]; then
    echo "the app never showed its window with a store call out" >&2
    cat "$WAYFERRY_QUIT_WORK/app.err" >&2
    kill -KILL $pid 2>/dev/null; exit 1
  fi
  sleep 1
  began=$(date +%s%N)
  kill -TERM $pid
  for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  took_ms=$(( ($(date +%s%N) - began) / 1000000 ))
  if kill -0 $pid 2>/dev/null; then
    echo "the app was still running ${took_ms} ms after SIGTERM" >&2
    kill -KILL $pid; exit 1
  fi
  wait $pid; status=$?
  cat "$WAYFERRY_QUIT_WORK/app.err" >&2
  if [ $status -ne 0 ]; then echo "the app exited with status $status" >&2; exit 1; fi
  if [ $took_ms -ge $WAYFERRY_QUIT_BOUND_MS ]; then
    echo "the app took ${took_ms} ms to quit (bound ${WAYFERRY_QUIT_BOUND_MS} ms)" >&2; exit 1
  fi
  if ! grep -q "quit without waiting for a sync.s store call (still unanswered)" "$WAYFERRY_QUIT_WORK/app.err"; then
    echo "the app did not say that it gave up on the stuck sync" >&2; exit 1
  fi
  if ! grep -q "Wayferry.hostID=" "$XDG_CONFIG_HOME/Wayferry/Wayferry.conf" 2>/dev/null; then
    echo "the settings were not written before the app ended" >&2; exit 1
  fi
  echo "quit ${took_ms} ms after SIGTERM with the store call still stuck (bound ${WAYFERRY_QUIT_BOUND_MS} ms)"
'
