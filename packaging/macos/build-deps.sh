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

fetch() {  # name tag-or-commit url
  [[ -d $src/$1 ]] && return
  git init --quiet "$src/$1"
  git -C "$src/$1" fetch --quiet --depth 1 "$3" "$2"
  git -C "$src/$1" checkout --quiet FETCH_HEAD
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
# Not the 1.1.0 release: its GenericStringRef::operator= assigns const
# members, which compilers from LLVM 19 on (Xcode 16.3 and later) and GCC 14
# reject. The later commit declares that operator private, without a body.
fetch rapidjson 24b5e7a8b27f42fa16b96fc70aade9106cf7102f https://github.com/Tencent/rapidjson.git
rsync -a --delete "$src/rapidjson/include/rapidjson/" "$prefix/include/rapidjson/"
echo "third-party libraries in $prefix"
