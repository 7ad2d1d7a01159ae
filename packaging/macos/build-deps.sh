#!/usr/bin/env bash
# Builds the third-party libraries the Mac build links, as universal
# (arm64 + x86_64) static archives for macOS 12, into one prefix:
#   packaging/macos/build-deps.sh [PREFIX]   (default: build/macos-deps)
# Package managers ship dynamic, single-architecture builds (and install
# them in a prefix an administrator can write), which a root daemon must not
# load; hence the build from upstream's releases. The releases are those of
# third-party.txt, the ones CI builds and tests (from Debian's packages and,
# for the Mac cross-build, Debian's sources of them).
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/third-party.sh
source scripts/third-party.sh
prefix=$(mkdir -p "${1:-build/macos-deps}" && cd "${1:-build/macos-deps}" && pwd)
src="$prefix/src"
mkdir -p "$src"
jobs=$(sysctl -n hw.ncpu)

common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
        -DCMAKE_OSX_ARCHITECTURES="arm64;x86_64" -DCMAKE_OSX_DEPLOYMENT_TARGET=12.0
        -DCMAKE_CXX_STANDARD=20 -DCMAKE_POSITION_INDEPENDENT_CODE=ON
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix")

fetch() {  # name: its upstream tag of third-party.txt
  local tag url
  tag=$(third_party "$1" 4)
  url=$(third_party "$1" 5)
  [[ -d $src/$1 ]] && return
  git init --quiet "$src/$1"
  git -C "$src/$1" fetch --quiet --depth 1 "$url" "refs/tags/$tag"
  git -C "$src/$1" checkout --quiet FETCH_HEAD
}
build() {  # name cmake-args...
  local name=$1
  shift
  cmake -S "$src/$name" -B "$src/$name/build" "${common[@]}" "$@"
  cmake --build "$src/$name/build" -j "$jobs"
  cmake --install "$src/$name/build"
}

# RE2 of 2022 needs no Abseil.
fetch re2
build re2 -DRE2_BUILD_TESTING=OFF
fetch double-conversion
build double-conversion -DBUILD_TESTING=OFF
fetch googletest
build googletest -DINSTALL_GTEST=ON
# Header-only: installed as they are.
fetch asio
mkdir -p "$prefix/include"
cp "$src/asio/asio/include/asio.hpp" "$prefix/include/"
rsync -a --delete "$src/asio/asio/include/asio/" "$prefix/include/asio/"
fetch rapidjson
rsync -a --delete "$src/rapidjson/include/rapidjson/" "$prefix/include/rapidjson/"
fix_rapidjson "$prefix/include"
echo "third-party libraries in $prefix"
