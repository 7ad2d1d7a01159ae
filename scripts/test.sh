#!/usr/bin/env bash
# Builds everything and runs every test: GCC (Debug), a Clang build that must
# be warning-free too, AddressSanitizer+UndefinedBehaviorSanitizer over the
# whole suite, and ThreadSanitizer where threads meet. Needs root (the
# helper's end-to-end tests run it in a private mount namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

step() { printf '\n== %s ==\n' "$*"; }

step "GCC debug build and tests"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

step "Clang build (warnings are errors)"
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

step "ThreadSanitizer (threaded units)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" -L threads
