#!/usr/bin/env bash
# Compiles every *_darwin.cc with the project's warnings (as errors) against
# the declaration stubs of the Apple-only headers in
# packaging/macos/sdk-stubs, with GCC and with Clang: the Mac-only sources
# are otherwise never compiled on Linux.
set -euo pipefail
cd "$(dirname "$0")/.."
stubs=packaging/macos/sdk-stubs
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
       -Wcast-qual -Wformat=2 -Wimplicit-fallthrough -Werror -I. -isystem "$stubs")
mapfile -t sources < <(git ls-files '*_darwin.cc')
((${#sources[@]})) || { echo "no darwin sources found" >&2; exit 1; }
status=0
for cxx in g++ clang++; do
  for src in "${sources[@]}"; do
    if ! "$cxx" "${flags[@]}" "$src"; then
      echo "darwin syntax check failed: $cxx $src" >&2
      status=1
    fi
  done
done
((status == 0)) && echo "darwin syntax check: ${#sources[@]} files, g++ and clang++"
exit "$status"
