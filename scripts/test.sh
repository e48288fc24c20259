#!/usr/bin/env bash
# Builds everything from scratch when needed and runs every test through ctest:
# the main tree (unit, command, browser and desktop tests), the sanitizer tree
# (unit tests and fuzz targets under ASan+UBSan, built with clang) and the
# ThreadSanitizer tree (the host core's and the store's unit tests).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/bootstrap.sh

jobs=${VQR_JOBS:-$(nproc)}
asan_dir="$here/build/asan"
tsan_dir="$here/build/tsan"

# ccache with paths taken relative to the checkout, so a fresh clone in
# another folder reuses what earlier builds on this machine compiled.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
launch=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVQR_WERROR=ON \
  -DVQR_SANITIZE=ON -DVQR_UNIT_ONLY=ON -DVQR_FUZZ=ON -DVQR_BUILD_UI=OFF "${launch[@]}" >/dev/null
cmake --build build/asan -j "$jobs"

# Only the test binaries the ThreadSanitizer tree registers.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVQR_WERROR=ON \
  -DVQR_TSAN=ON -DVQR_UNIT_ONLY=ON -DVQR_BUILD_UI=OFF "${launch[@]}" >/dev/null
cmake --build build/tsan -j "$jobs" --target vqr_tsan_tests

cmake --preset dev -DVQR_ASAN_BUILD_DIR="$asan_dir" -DVQR_TSAN_BUILD_DIR="$tsan_dir" \
  "${launch[@]}" >/dev/null
cmake --build build -j "$jobs"

# Tests that share a fixed port or the display declare it with RESOURCE_LOCK,
# so two can run at once safely.
exec ctest --test-dir build --output-on-failure -j 2 --timeout 900 "$@"
