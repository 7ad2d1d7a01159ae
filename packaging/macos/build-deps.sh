#!/usr/bin/env bash
# Builds the third-party libraries the Mac build links, as universal
# (arm64 + x86_64) static archives for macOS 12, into one prefix:
#   packaging/macos/build-deps.sh [PREFIX]   (default: build/macos-deps)
# Package managers ship dynamic, single-architecture builds (and install
# them in a prefix an administrator can write), which a root daemon must not
# load; hence the build from pinned releases. Abseil is built as C++20, the
# standard of this project, so its string_view and optional are std's on
# both sides of the link.
set -euo pipefail
cd "$(dirname "$0")/../.."
prefix=$(mkdir -p "${1:-build/macos-deps}" && cd "${1:-build/macos-deps}" && pwd)
src="$prefix/src"
mkdir -p "$src"
jobs=$(sysctl -n hw.ncpu)

common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
        -DCMAKE_OSX_ARCHITECTURES="arm64;x86_64" -DCMAKE_OSX_DEPLOYMENT_TARGET=12.0
        -DCMAKE_CXX_STANDARD=20 -DCMAKE_POSITION_INDEPENDENT_CODE=ON
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix")

fetch() {  # name tag url
  [[ -d $src/$1 ]] || git clone --quiet --depth 1 --branch "$2" "$3" "$src/$1"
}
build() {  # name cmake-args...
  local name=$1
  shift
  cmake -S "$src/$name" -B "$src/$name/build" "${common[@]}" "$@"
  cmake --build "$src/$name/build" -j "$jobs"
  cmake --install "$src/$name/build"
}

fetch abseil 20240722.0 https://github.com/abseil/abseil-cpp.git
build abseil -DABSL_PROPAGATE_CXX_STD=ON -DABSL_BUILD_TESTING=OFF
fetch re2 2024-07-02 https://github.com/google/re2.git
build re2 -DRE2_BUILD_TESTING=OFF
fetch double-conversion v3.3.0 https://github.com/google/double-conversion.git
build double-conversion -DBUILD_TESTING=OFF
fetch googletest v1.15.2 https://github.com/google/googletest.git
build googletest -DINSTALL_GTEST=ON
# Header-only: installed as they are.
fetch asio asio-1-30-2 https://github.com/chriskohlhoff/asio.git
cp "$src/asio/asio/include/asio.hpp" "$prefix/include/"
rsync -a --delete "$src/asio/asio/include/asio/" "$prefix/include/asio/"
fetch rapidjson v1.1.0 https://github.com/Tencent/rapidjson.git
rsync -a --delete "$src/rapidjson/include/rapidjson/" "$prefix/include/rapidjson/"
echo "third-party libraries in $prefix"
