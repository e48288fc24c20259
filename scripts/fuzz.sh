#!/usr/bin/env bash
# A longer fuzzing campaign: builds the sanitizer tree's libFuzzer targets and
# runs each one for SECONDS (default 300) with its seed corpus and dictionary.
#
#   scripts/fuzz.sh [seconds-per-target] [target ...]
#
# A target's seeds live beside its source: <folder>/corpus/<name>/ and
# <folder>/<name>.dict, where <name> is the source's base name (fuzz_router.cpp
# gives fuzz_router). Inputs found in the campaign are kept in
# build/fuzz/<target>/corpus; a crash input lands in build/fuzz/<target>/ and
# the command ends with status 1. Copy a crash input into the seed corpus so
# that ctest replays it from then on.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

seconds=${1:-300}
shift || true
asan_dir=build/asan
out_dir=build/fuzz
jobs=${VQR_JOBS:-2}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVQR_SANITIZE=ON -DVQR_UNIT_ONLY=ON -DVQR_FUZZ=ON -DVQR_BUILD_UI=OFF "${launcher[@]}" >/dev/null

# Every executable whose name holds "fuzz_" is a libFuzzer target.
mapfile -t targets < <(ninja -C "$asan_dir" -t targets all |
  sed -n 's|^bin/\([A-Za-z0-9_]*fuzz_[A-Za-z0-9_]*\): .*|\1|p' | sort -u)
if (($# > 0)); then targets=("$@"); fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in $asan_dir" >&2
  exit 1
fi
cmake --build "$asan_dir" -j "$jobs" --target "${targets[@]}"

found=0
summary=()
for target in "${targets[@]}"; do
  name=fuzz_${target#*fuzz_}
  source=$(git ls-files "*/$name.cpp" | head -n 1)
  if [[ -z "$source" ]]; then
    echo "$target: no source $name.cpp found" >&2
    exit 1
  fi
  folder="$here/$(dirname "$source")"
  work="$here/$out_dir/$target"
  mkdir -p "$work/corpus"
  args=(-max_total_time="$seconds" -max_len=65536 -timeout=30 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus")
  [[ -d "$folder/corpus/$name" ]] && args+=("$folder/corpus/$name")
  [[ -f "$folder/$name.dict" ]] && args=(-dict="$folder/$name.dict" "${args[@]}")
  echo "== $target: $seconds s, seeds from ${folder#"$here"/}"
  status=0
  touch "$work/.started"
  # libFuzzer writes its scratch files into the working directory.
  (cd "$work" && "$here/$asan_dir/bin/$target" "${args[@]}") \
    >"$work/run.log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/run.log" | tail -n 1)
  units=$(find "$work/corpus" -type f | wc -l)
  crashes=$(find "$work" -maxdepth 1 -type f -newer "$work/.started" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if ((status != 0 || crashes > 0)); then
    found=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$work/run.log" | head -n 8 || true
  fi
  summary+=("$(printf '%-36s %12s execs %6s corpus %3s findings (exit %s)' \
    "$target" "${execs:-?}" "$units" "$crashes" "$status")")
done

echo
printf '%s\n' "${summary[@]}"
exit "$found"
