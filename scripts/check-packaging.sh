#!/usr/bin/env bash
# The Mac packaging, checked as far as Linux can: the launchd property list,
# uninstall.sh (shellcheck, then runs against a fake root with a stub
# launchctl: a full removal, a second run, a half-done one), and the install
# layout that `cmake --install` stages from the build tree given as $1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-packaging.sh BUILD_DIR}
[[ -f $build/cmake_install.cmake ]] || { echo "$build: not a configured build tree" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packaging check: $*" >&2; exit 1; }

# ---- The property list ----
python3 - packaging/macos/com.quorlex.helper.plist <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)
def need(cond, what):
    if not cond:
        sys.exit("plist: " + what)
need(p.get("Label") == "com.quorlex.helper", "Label")
args = p.get("ProgramArguments", [])
need(args and args[0] == "/Library/PrivilegedHelperTools/com.quorlex.helper/quorlex-helper",
     "ProgramArguments[0] is the installed helper's absolute path")
need(args[1:] == ["-socket", "/var/run/quorlex-helper.sock",
                  "-dir", "/Library/Application Support/Quor-Lex"], "socket and data paths")
need(p.get("RunAtLoad") is True, "RunAtLoad")
need(p.get("KeepAlive") is True, "KeepAlive")
need(str(p.get("StandardErrorPath", "")).startswith("/Library/Logs/"), "StandardErrorPath")
# The kernel's grace (10 s) plus the DNS restore must fit before launchd's SIGKILL.
need(isinstance(p.get("ExitTimeOut"), int) and p["ExitTimeOut"] >= 30, "ExitTimeOut >= 30")
for limits in ("SoftResourceLimits", "HardResourceLimits"):
    need(p.get(limits, {}).get("NumberOfFiles", 0) >= 4096, limits + " NumberOfFiles")
PY
echo "plist: ok"

# ---- uninstall.sh ----
shellcheck -x packaging/macos/uninstall.sh packaging/macos/pkg-scripts/postinstall \
  packaging/macos/*.sh scripts/check-macos-*.sh
echo "shellcheck: ok"

label=com.quorlex.helper
fake_install() {  # $1: root
  local r=$1
  mkdir -p "$r/bin" "$r/Library/LaunchDaemons" "$r/Library/PrivilegedHelperTools/$label" "$r/Library/Logs" \
           "$r/Library/Application Support/Quor-Lex/run" "$r/var/run" "$r/state"
  cp packaging/macos/com.quorlex.helper.plist "$r/Library/LaunchDaemons/$label.plist"
  for f in quorlex-helper quorlex-core uninstall.sh; do
    echo x >"$r/Library/PrivilegedHelperTools/$label/$f"
  done
  echo '{}' >"$r/Library/Application Support/Quor-Lex/run/kernel.json"
  : >"$r/var/run/quorlex-helper.sock"
  echo "helper log" >"$r/Library/Logs/quorlex-helper.log"
  : >"$r/state/loaded"
  # launchctl: "print" answers whether the job is loaded, "bootout" unloads
  # it; every call is recorded.
  cat >"$r/bin/launchctl" <<STUB
#!/bin/sh
echo "\$*" >>"$r/state/calls"
case "\$1" in
  print) [ -e "$r/state/loaded" ] ;;
  bootout) rm -f "$r/state/loaded" ;;
  *) exit 64 ;;
esac
STUB
  chmod +x "$r/bin/launchctl"
}
gone() {  # $1: root; everything but the stub and its state is removed
  local left
  left=$(cd "$1" && find . -mindepth 1 -not -path './bin*' -not -path './state*' \
         -not -path ./Library -not -path ./Library/LaunchDaemons \
         -not -path ./Library/PrivilegedHelperTools -not -path './Library/Application Support' \
         -not -path ./Library/Logs \
         -not -path ./var -not -path ./var/run)
  [[ -z $left ]] || fail "left behind under $1: $left"
}

root="$work/root with space"
fake_install "$root"
sh packaging/macos/uninstall.sh "$root" >"$work/log1" 2>&1 || fail "first run failed: $(cat "$work/log1")"
gone "$root"
grep -q "stopped the helper" "$work/log1" || fail "no stop logged"
grep -q "removed $root/Library/PrivilegedHelperTools/$label" "$work/log1" || fail "no removal logged"
[[ $(grep -c '^bootout system/com.quorlex.helper$' "$root/state/calls") == 1 ]] || fail "bootout calls"

# Again, with everything already gone: nothing to do, and success.
sh packaging/macos/uninstall.sh "$root" >"$work/log2" 2>&1 || fail "second run failed: $(cat "$work/log2")"
grep -q "the helper was not loaded" "$work/log2" || fail "second run: no 'not loaded'"
[[ $(grep -c '^bootout' "$root/state/calls") == 1 ]] || fail "second run booted out again"

# Half done: the job is gone and so is the property list, the rest is not.
half="$work/half"
fake_install "$half"
rm -f "$half/state/loaded" "$half/Library/LaunchDaemons/$label.plist"
sh packaging/macos/uninstall.sh "$half" >"$work/log3" 2>&1 || fail "half-done run failed: $(cat "$work/log3")"
gone "$half"
grep -q "already gone: $half/Library/LaunchDaemons/$label.plist" "$work/log3" || fail "half-done log"
echo "uninstall.sh: ok"

# ---- The install layout ----
stage="$work/stage"
core="$work/quorlex-core"
printf '#!/bin/sh\n' >"$core"
chmod 755 "$core"
DESTDIR="$stage" cmake -DCMAKE_INSTALL_PREFIX=/ -DQL_CORE_BINARY="$core" \
  -P "$build/cmake_install.cmake" >/dev/null
tools="$stage/Library/PrivilegedHelperTools/$label"
for f in quorlex-helper quorlex-core uninstall.sh; do
  [[ -f $tools/$f && -x $tools/$f ]] || fail "missing executable $tools/$f"
  [[ $(stat -c %a "$tools/$f") == 755 ]] || fail "$tools/$f mode $(stat -c %a "$tools/$f")"
done
[[ $(stat -c %a "$stage/Library/LaunchDaemons/$label.plist") == 644 ]] || fail "plist mode"
ls "$stage"/jni/libquorlex-statusitem.* >/dev/null 2>&1 || fail "no JNI library staged"
# Nothing but the tools directory, the daemon's property list and the JNI
# library is laid out.
extra=$(cd "$stage" && find . -type f |
        { grep -v -e "^./Library/PrivilegedHelperTools/$label/" \
              -e "^./Library/LaunchDaemons/$label.plist$" -e '^./jni/libquorlex-statusitem\.' || true; })
[[ -z $extra ]] || fail "unexpected files staged: $extra"
echo "install layout: ok"
