#!/usr/bin/env bash
# Checks what ships from a Mac build tree ($1, default build/macos):
# each binary is universal (arm64 and x86_64), built for macOS 12.0, and
# loads nothing from outside /usr/lib and /System; the JNI library exports
# exactly the eight JNI entry points. On a Mac with Apple's tools; on Linux
# (QL_MACHO_TOOLS=llvm) with LLVM's Mach-O tools, which read the same load
# commands and print them in the same shape.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/macos}
fail() { echo "verify: $*" >&2; exit 1; }
if [[ ${QL_MACHO_TOOLS:-} == llvm ]]; then
  lipo=(llvm-lipo-14) otool=(llvm-otool-14) nm=(llvm-nm-14)
else
  lipo=(lipo) otool=(otool) nm=(nm)
fi
binaries=("$build/bin/quorlex-helper" "$build/lib/libquorlex-statusitem.dylib")
for b in "${binaries[@]}"; do
  [[ -f $b ]] || fail "missing $b"
  archs=$("${lipo[@]}" -archs "$b")
  [[ $archs == *arm64* && $archs == *x86_64* ]] || fail "$b: architectures '$archs'"
  for arch in arm64 x86_64; do
    # The build-version load command: its minos is the oldest macOS.
    minos=$("${otool[@]}" -arch "$arch" -l "$b" |
            awk '$2 == "LC_BUILD_VERSION" {found = 1} found && $1 == "minos" {print $2; exit}')
    [[ $minos == 12.0 ]] || fail "$b ($arch): minos '$minos'"
    # The first line names the file itself; a dylib's second its own id.
    bad=$("${otool[@]}" -arch "$arch" -L "$b" | tail -n +2 | awk '{print $1}' |
          grep -v -e '^/usr/lib/' -e '^/System/' -e '@rpath/libquorlex-statusitem' || true)
    [[ -z $bad ]] || fail "$b ($arch) loads from outside the system: $bad"
  done
  echo "$b: $archs, macOS 12.0, system libraries only"
done
lib="$build/lib/libquorlex-statusitem.dylib"
for arch in arm64 x86_64; do
  if [[ ${QL_MACHO_TOOLS:-} == llvm ]]; then
    # Zig 0.11's linker puts hidden symbols and its own static libc++ into
    # the export trie as well, so only the JNI entry points are counted
    # here; "nothing else" is checked on a Mac, where Apple's linker builds.
    java=$(llvm-objdump-14 --macho --exports-trie --arch="$arch" "$lib" | grep -c ' _Java_' || true)
    [[ $java == 8 ]] || fail "$lib ($arch): $java JNI exports, want 8"
    continue
  fi
  symbols=$("${nm[@]}" -arch "$arch" -gU "$lib" | awk 'NF == 3 {print $3}')
  java=$(grep -c '^_Java_' <<<"$symbols" || true)
  others=$(grep -v '^_Java_' <<<"$symbols" || true)
  [[ $java == 8 ]] || fail "$lib ($arch): $java JNI exports, want 8"
  [[ -z $others ]] || fail "$lib ($arch) exports more than JNI: $others"
done
if [[ ${QL_MACHO_TOOLS:-} == llvm ]]; then
  echo "JNI library: the eight JNI exports"
else
  echo "JNI library: the eight exports and nothing else"
fi
