# Sourced inside `unshare -m --propagation private`: lays out the helper with
# the stand-in kernel beside it, puts the stand-in network tools at their
# macOS paths through an overlay on /usr/sbin, binds a console file over
# /dev/console and writes a simulated Mac with two services. Sets BOX, APP,
# SOCK, DATA, QL_STANDIN_NET, QL_STANDIN_LOG; `sandbox_down` undoes it.
# Outside the namespace: installs what is missing, builds the Release
# programs the sandbox needs (plus any named), and re-runs the calling script
# in a private mount namespace with "--inside" before its arguments.
sandbox_enter() {
  local script=$1; shift
  bash scripts/deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target quorlex-helper standin-kernel \
    standin-networksetup standin-scutil ${SANDBOX_EXTRA_TARGETS:-}
  exec unshare -m --propagation private bash "$script" --inside "$@"
}

sandbox_up() {
  local bin=$1
  BOX=$(mktemp -d /tmp/quorlex-sandbox-XXXXXX)
  mount -t tmpfs tmpfs "$BOX"
  mkdir -p "$BOX/upper" "$BOX/work" "$BOX/data"
  # The programs stay on disk, as installed ones are: a copy in tmpfs would
  # count every page it touches as the process's own memory.
  APP=$(mktemp -d /var/tmp/quorlex-app-XXXXXX)
  cp "$bin/quorlex-helper" "$APP/"
  cp "$bin/standin-kernel" "$APP/quorlex-core"
  sync -f "$APP/quorlex-helper"  # just-written pages would read as the process's dirty memory
  cp "$bin/standin-networksetup" "$BOX/upper/networksetup"
  cp "$bin/standin-scutil" "$BOX/upper/scutil"
  mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$BOX/upper,workdir=$BOX/work" /usr/sbin
  touch "$BOX/console" && mount --bind "$BOX/console" /dev/console
  SOCK=$BOX/helper.sock
  DATA=$BOX/data
  export QL_STANDIN_NET=$BOX/network.json QL_STANDIN_LOG=$BOX/network.log
  cat > "$QL_STANDIN_NET" <<'JSON'
{"services":[
  {"id":"A1","name":"Wi-Fi","interface":"en0","enabled":true,"manual_dns":[],"dhcp_dns":[]},
  {"id":"B2","name":"Thunderbolt Ethernet","interface":"en1","enabled":true,"manual_dns":["192.0.2.53"],"dhcp_dns":[]},
  {"id":"C3","name":"iPhone USB","interface":"en5","enabled":false,"manual_dns":[],"dhcp_dns":[]}],
 "primary":"A1","router":"192.168.1.1","order":["A1","B2","C3"]}
JSON
}

# Starts the helper in the background ($HELPER) and waits for its socket.
sandbox_helper() {
  "$APP/quorlex-helper" -socket "$SOCK" -dir "$DATA" "$@" &
  HELPER=$!
  for _ in $(seq 200); do [[ -S $SOCK ]] && return 0; sleep 0.05; done
  echo "helper did not come up" >&2
  return 1
}

sandbox_down() {
  [[ -n ${HELPER:-} ]] && { kill "$HELPER" 2>/dev/null; wait "$HELPER" 2>/dev/null || true; }
  umount /usr/sbin /dev/console 2>/dev/null || true
  umount -l "$BOX" 2>/dev/null || true
  rmdir "$BOX" 2>/dev/null || true
  rm -rf "$APP"
}

# A configuration the stand-in kernel starts with at once.
sandbox_config() {
  cat <<'JSON'
{"log":{"level":"info"},
 "dns":{"servers":[{"type":"local","tag":"local-dns"},{"type":"udp","tag":"remote","server":"1.1.1.1"}]},
 "inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"]}],
 "outbounds":[{"type":"direct","tag":"direct"}],
 "route":{"final":"direct"}}
JSON
}
