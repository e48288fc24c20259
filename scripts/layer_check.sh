#!/usr/bin/env bash
# Keeps the layers: fails when a UI module crosses a layer (screens import
# each other, core/ imports screens/, kit/ imports core/ or screens/) or
# exports what nobody uses (ui/tooling/checkLayers.mjs), or when a C++ file
# includes another component's src/ (scripts/include_check.py, which reads
# what the compiler included from the built Ninja trees given as arguments,
# default build/).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -gt 0 ] || set -- "$here/build"
status=0
node "$here/ui/tooling/checkLayers.mjs" || status=1
python3 "$here/scripts/include_check.py" "$@" || status=1
exit "$status"
