#!/usr/bin/env bash
# Checks what ships from a Mac build tree ($1, default build/macos):
# each binary is universal (arm64 and x86_64), built for macOS 12.0, and
# loads nothing from outside /usr/lib and /System; the JNI library exports
# exactly the names of statusitem/exports.txt, on both architectures. On a
# Mac with Apple's tools; on Linux (QL_MACHO_TOOLS=llvm) with LLVM's Mach-O
# tools, which read the same load commands and print them in the same shape.
#   packaging/macos/verify.sh [BUILD_DIR]
#   packaging/macos/verify.sh --exports LIBRARY    (only the export check)
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "verify: $*" >&2; exit 1; }
if [[ ${QL_MACHO_TOOLS:-} == llvm ]]; then
  lipo=(llvm-lipo-14) otool=(llvm-otool-14) nm=(llvm-nm-14)
else
  lipo=(lipo) otool=(otool) nm=(nm)
fi

# What LIBRARY exports for ARCH, one Mach-O name a line, sorted.
exports() {  # library arch
  if [[ ${QL_MACHO_TOOLS:-} == llvm ]]; then
    # Zig 0.11's linker knows no export list and puts hidden symbols and its
    # own static libc++ into the export trie as well; of what it shows, the
    # names of the list's kind (JNI entry points) are compared. Every export
    # is compared on a Mac, where Apple's linker builds what ships.
    llvm-objdump-14 --macho --exports-trie --arch="$2" "$1" | awk '$2 ~ /^_Java_/ {print $2}' | sort
  else
    "${nm[@]}" -arch "$2" -gU "$1" | awk 'NF == 3 {print $3}' | sort
  fi
}
check_exports() {  # library
  local want got more lacks
  want=$(sed 's/^/_/' statusitem/exports.txt | sort)
  for arch in arm64 x86_64; do
    got=$(exports "$1" "$arch")
    more=$(comm -13 <(echo "$want") <(echo "$got"))
    lacks=$(comm -23 <(echo "$want") <(echo "$got"))
    [[ -z $more ]] || fail "$1 ($arch) exports more than statusitem/exports.txt: $(tr "\n" " " <<<"$more")"
    [[ -z $lacks ]] || fail "$1 ($arch) lacks exports of statusitem/exports.txt: $(tr "\n" " " <<<"$lacks")"
  done
  echo "$1: exports the $(wc -l <statusitem/exports.txt) names of statusitem/exports.txt" \
    "$([[ ${QL_MACHO_TOOLS:-} == llvm ]] && echo '(of the JNI names)' || echo 'and nothing else')"
}
if [[ ${1:-} == --exports ]]; then
  check_exports "$2"
  exit 0
fi

build=${1:-build/macos}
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
check_exports "$build/lib/libquorlex-statusitem.dylib"
