#!/usr/bin/env bash
# The unit tests again, as root: the workflow runs this under sudo after
# build.sh has run them as the runner's user, where the tests that need root
# skip and say why (the trust walk's tree chowned to root and to another
# user; the kernel tests, as the helper runs a kernel only from root's own
# files and directories). The stand-in kernel is copied into a fresh
# root-owned directory for them, since the build tree is the user's.
#   sudo packaging/macos/test-as-root.sh [BUILD_DIR] [CTEST]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/macos}
ctest=${2:-ctest}
[[ $(id -u) == 0 ]] || { echo "test-as-root.sh: run it as root (sudo)" >&2; exit 1; }
standin=$(mktemp -d /tmp/quorlex-standin.XXXXXX)
trap 'rm -rf "$standin"' EXIT
install -o root -g wheel -m 0755 "$build/bin/standin-kernel" "$standin/standin-kernel"
QL_TEST_STANDIN_KERNEL=$standin/standin-kernel \
  "$ctest" --test-dir "$build" --output-on-failure -j "$(sysctl -n hw.ncpu)"
