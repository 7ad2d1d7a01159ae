#!/usr/bin/env bash
# The Mac build: Release, universal, macOS 12, third-party libraries static
# from the prefix build-deps.sh filled; then the unit tests and verify.sh.
# Run as a user, the tests that need root skip and say why; test-as-root.sh
# runs them all again under sudo.
#   packaging/macos/build.sh [DEPS_PREFIX] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
deps=$(cd "${1:-build/macos-deps}" && pwd)
build=${2:-build/macos}
# Only the private prefix is searched for packages: a Homebrew library found
# on the side would be linked dynamically from an admin-writable place. That
# also hides Homebrew's ninja from CMake, so the build program is named here,
# found on the shell's PATH.
ninja=$(command -v ninja) || { echo "ninja not found on PATH (brew install ninja)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$deps" -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF \
  -DCMAKE_IGNORE_PREFIX_PATH="/opt/homebrew;/usr/local"
cmake --build "$build" -j "$(sysctl -n hw.ncpu)"
ctest --test-dir "$build" --output-on-failure -j "$(sysctl -n hw.ncpu)"
bash packaging/macos/verify.sh "$build"
