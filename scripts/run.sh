#!/usr/bin/env bash
# Builds and starts the workbench.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

echo "The workbench's desktop window is not built yet; built so far:"
ls build/bin 2>/dev/null || true
