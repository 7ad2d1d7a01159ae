#!/bin/sh
# Removes Quor-Lex's helper from this Mac. The helper starts this script
# (as root, in a session of its own, its output in the log file it made)
# and is then stopped by it; each step may already have been done by an
# earlier, interrupted run, so every step tolerates finding nothing.
#
# Usage: uninstall.sh [ROOT]   ROOT prefixes every path (a staging or test
# directory); the helper passes none.
set -u

root=${1:-}
label=com.quorlex.helper
plist="$root/Library/LaunchDaemons/$label.plist"
tools="$root/Library/PrivilegedHelperTools/$label"
data="$root/Library/Application Support/Quor-Lex"
socket="$root/var/run/quorlex-helper.sock"
helper_log="$root/Library/Logs/quorlex-helper.log"  # launchd's, for the job
launchctl="$root/bin/launchctl"

log() {
  printf '%s uninstall: %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" "$*"
}

log "started (root ${root:-/})"

# bootout sends the helper SIGTERM; its shutdown gives the system DNS back
# and stops the kernel before it exits. The script lives in a session of its
# own, so launchd's clean-up of the job's process group does not reach it.
if "$launchctl" print "system/$label" >/dev/null 2>&1; then
  if "$launchctl" bootout "system/$label"; then
    log "stopped the helper"
  else
    log "launchctl bootout failed (status $?); going on"
  fi
  # bootout may return before the job has gone; wait for it, within reason.
  tries=0
  while "$launchctl" print "system/$label" >/dev/null 2>&1 && [ "$tries" -lt 60 ]; do
    sleep 1
    tries=$((tries + 1))
  done
else
  log "the helper was not loaded"
fi

remove() {
  if [ -e "$1" ] || [ -L "$1" ]; then
    if rm -rf -- "$1"; then
      log "removed $1"
    else
      log "could not remove $1"
      failed=1
    fi
  else
    log "already gone: $1"
  fi
}

failed=0
remove "$plist"
remove "$tools"
remove "$data"
remove "$socket"
remove "$helper_log"

if [ "$failed" -ne 0 ]; then
  log "finished with errors"
  exit 1
fi
log "finished"
