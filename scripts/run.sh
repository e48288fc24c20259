#!/usr/bin/env bash
# Builds the UI, the host and the local development server, starts the server
# (seeded on first run, its data reused afterwards) and then the workbench
# built against it; stopping the workbench stops the server. Without a
# display it runs the workbench in a virtual display (Xvfb) long enough to
# save a screenshot of the login screen and one of the ledger after logging
# in as the demo agent, and says where they are.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/bootstrap.sh
cmake --preset dev >/dev/null
cmake --build build -j "$(nproc)" --target vqr_desktop vqr-devserver

app="$here/build/bin/vqr_desktop"
server_pid=
server_out=$(mktemp)
server_log=$(mktemp)
stop_server() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -f "$server_out" "$server_log"
}
trap stop_server EXIT

# The workbench's built-in API address is the local server on port 8080. Like
# every launcher, this one waits for the server's first line, a JSON object
# with its addresses; the human-readable lines after it are shown as they are.
"$here/build/bin/vqr-devserver" >"$server_out" 2>"$server_log" &
server_pid=$!
read_listening() {
  python3 -c 'import json, sys
line = json.loads(sys.stdin.readline())
if line.get("event") != "listening": sys.exit(1)
print(line["api"])' <"$server_out" 2>/dev/null
}
api=
for _ in $(seq 600); do
  if api=$(read_listening); then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "The local development server did not start:" >&2
    cat "$server_out" "$server_log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$api" ]; then
  echo "The local development server printed no listening line within a minute:" >&2
  cat "$server_out" "$server_log" >&2
  exit 1
fi
echo "devserver: API at $api"
tail -n +3 "$server_out" | sed 's/^/devserver: /'

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  status=0
  "$app" || status=$?
  exit "$status"
fi

echo "No display found: running the workbench in a virtual display (Xvfb) to take a screenshot."
shots="$here/build/screenshots"
mkdir -p "$shots"
dfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dfile" 2>/dev/null &
xvfb_pid=$!
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  kill "$xvfb_pid" 2>/dev/null || true
  stop_server
  rm -f "$dfile" "$shots/workbench.xwd"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$dfile" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$dfile")"
export WEBKIT_DISABLE_DMABUF_RENDERER=1

"$app" &
app_pid=$!
# The first start builds font and web caches; wait until the page is drawn.
for _ in $(seq 60); do
  sleep 1
  if ! kill -0 "$app_pid" 2>/dev/null; then
    status=0
    wait "$app_pid" || status=$?
    app_pid=
    echo "The workbench stopped early (exit status $status)." >&2
    exit 1
  fi
  xwd -root -silent > "$shots/workbench.xwd"
  if python3 desktop/shell/tools/xwd_to_png.py "$shots/workbench.xwd" "$shots/workbench.png"; then
    sleep 1
    xwd -root -silent > "$shots/workbench.xwd"
    python3 desktop/shell/tools/xwd_to_png.py "$shots/workbench.xwd" "$shots/workbench.png" || true
    echo "Screenshot of the workbench: $shots/workbench.png"
    # Then the workbench itself: the ledger after logging in as the demo agent.
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=
    if command -v WebKitWebDriver >/dev/null &&
      PYTHONPATH="$here/tests/python" python3 scripts/ledger_screenshot.py "$app" "$shots/ledger.png"; then
      echo "Screenshot of the ledger after logging in as demo: $shots/ledger.png"
    else
      echo "No screenshot of the ledger: the login could not be driven (WebKitWebDriver, automation build)." >&2
    fi
    exit 0
  fi
done
echo "The workbench drew nothing within a minute; last picture: $shots/workbench.png" >&2
exit 1
