#!/usr/bin/env bash
# Signs what ships with the Developer ID, the hardened runtime and a secure
# timestamp, each with its entitlements file from entitlements/:
#   packaging/macos/sign.sh STAGE "Developer ID Application: NAME (TEAMID)"
# STAGE is a `cmake --install` staging directory (see README.md).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stage=${1:?usage: sign.sh STAGE IDENTITY}
identity=${2:?usage: sign.sh STAGE IDENTITY}
tools="$stage/Library/PrivilegedHelperTools/com.quorlex.helper"
sign() {  # file entitlements
  codesign --force --options runtime --timestamp --entitlements "$2" \
    --sign "$identity" "$1"
  codesign --verify --strict --verbose=2 "$1"
}
sign "$tools/quorlex-core" "$here/entitlements/core.entitlements"
sign "$tools/quorlex-helper" "$here/entitlements/helper.entitlements"
# A library has no entitlements of its own; it runs under the application's.
codesign --force --options runtime --timestamp --sign "$identity" \
  "$stage/jni/libquorlex-statusitem.dylib"
codesign --verify --strict --verbose=2 "$stage/jni/libquorlex-statusitem.dylib"
