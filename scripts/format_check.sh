#!/usr/bin/env bash
# Fails when a tracked C++ file is not as clang-format leaves it (the
# repository's .clang-format) or a UI file is not as Prettier leaves it.
# Fix with: git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i; (cd ui && npx prettier --write .)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run -Werror
(cd ui && npx prettier --check . >/dev/null) || { echo "UI files are not formatted: run 'npx prettier --write .' in ui/" >&2; exit 1; }
echo "formatting: clean"
