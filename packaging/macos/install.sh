#!/usr/bin/env bash
# Installs from a staging directory by hand (development Macs; users get the
# package), then loads the daemon. Run as root:
#   sudo packaging/macos/install.sh STAGE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stage=${1:?usage: install.sh STAGE}
[[ $(id -u) == 0 ]] || { echo "install.sh: run as root" >&2; exit 1; }
tools=/Library/PrivilegedHelperTools/com.quorlex.helper
install -d -o root -g wheel -m 755 "$tools"
for f in quorlex-helper quorlex-core uninstall.sh; do
  install -o root -g wheel -m 755 "$stage$tools/$f" "$tools/$f"
done
install -o root -g wheel -m 644 "$stage/Library/LaunchDaemons/com.quorlex.helper.plist" \
  /Library/LaunchDaemons/com.quorlex.helper.plist
sh "$here/pkg-scripts/postinstall"
