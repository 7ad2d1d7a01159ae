#!/usr/bin/env bash
# Builds the installer package from a signed STAGE, signs it with the
# Developer ID Installer identity, notarises it and staples the ticket:
#   packaging/macos/package.sh STAGE "Developer ID Installer: NAME (TEAMID)" \
#     KEYCHAIN_PROFILE OUT.pkg
# KEYCHAIN_PROFILE is stored once with `xcrun notarytool store-credentials`.
# Only the helper's files go into the package (the JNI library goes into the
# application bundle, which is signed and notarised with the application).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stage=${1:?usage}; identity=${2:?usage}; profile=${3:?usage}; out=${4:?usage}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# ditto keeps the signatures; ownership is set by the package (root:wheel).
ditto "$stage/Library" "$root/Library"
pkgbuild --root "$root" --identifier com.quorlex.helper --version "${VERSION:-1}" \
  --ownership recommended --scripts "$here/pkg-scripts" --install-location / \
  "$out.unsigned"
productsign --sign "$identity" --timestamp "$out.unsigned" "$out"
rm -f "$out.unsigned"
xcrun notarytool submit "$out" --keychain-profile "$profile" --wait
xcrun stapler staple "$out"
xcrun stapler validate "$out"
