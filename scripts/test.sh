#!/usr/bin/env bash
# Builds everything and runs every test three times: GCC (Debug), then Clang
# with AddressSanitizer+UndefinedBehaviorSanitizer (which also replays the
# fuzz seeds and fuzzes each target for a few seconds), then Clang with
# ThreadSanitizer; -Werror holds in all three, so both compilers must stay
# warning-free. Needs root: the helper's end-to-end tests run it in a private
# mount namespace. Then the checks of the Mac build that Linux can make, and
# the Release build of the whole tree (built, not tested again).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
for preset in debug asan tsan; do
  printf '\n== %s: build ==\n' "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  printf '\n== %s: tests ==\n' "$preset"
  ctest --preset "$preset" -j "$jobs"
done
printf '\n== macOS: darwin sources and packaging ==\n'
bash scripts/check-macos-cross.sh build/macos-cross
bash scripts/check-packaging.sh build/debug
printf '\n== release: build ==\n'
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
