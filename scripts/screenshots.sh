#!/usr/bin/env bash
# Refreshes the README's pictures in docs/screenshots/: runs the browser
# tests, which screenshot every screen and dialog in each theme (and check
# each with axe), and copies the few the README shows.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target vqr_ui_dist vqr-devserver
ctest --test-dir build -R '^ui_e2e(_ledger|_screens|_settings)?$' --output-on-failure

out=build/ui/e2e-out
dest=docs/screenshots
mkdir -p "$dest"
# picture in the README <- the browser test's screenshot
for pair in \
  "login:run/login" \
  "ledger-banner:ledger/ledger-offline" \
  "conflict-dialog:ledger/conflict-dialog" \
  "elevator-detail:screens/elevator-basic" \
  "settings:settings/settings"; do
  name=${pair%%:*}
  from=${pair#*:}
  for theme in light dark contrast; do
    cp "$out/$from-$theme.png" "$dest/$name-$theme.png"
  done
done
echo "Screenshots in $dest"
