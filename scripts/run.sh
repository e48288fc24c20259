#!/usr/bin/env bash
# Builds the UI and the host and starts the workbench. Without a display it
# runs the workbench in a virtual display (Xvfb) long enough to save a
# screenshot, and says where that is.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target vqr_desktop

app="$here/build/bin/vqr_desktop"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app"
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
    exit 0
  fi
done
echo "The workbench drew nothing within a minute; last picture: $shots/workbench.png" >&2
exit 1
