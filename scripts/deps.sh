#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  rapidjson-dev libre2-dev libssl-dev libasio-dev libdouble-conversion-dev unicode-data
  libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk-headless
  util-linux iproute2 procps python3
  bind9-dnsutils dnsmasq-base dnsperf redis-server redis-tools jq
  shellcheck
  # The model of the kernel's reader (CTest kernel_model): Go's encoding/json.
  golang-go
  # The Mac cross-build (scripts/check-macos-cross.sh): LLVM's Mach-O tools
  # check its output; dpkg-dev unpacks the Debian sources it builds.
  llvm-14 dpkg-dev
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches Zig for the Mac cross-build; a Node.js of another origin may
# bring its own npm, which the Debian package would conflict with.
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
