#!/usr/bin/env bash
# The helper's main job, in a sandbox: a private mount namespace puts the
# stand-in network tools at /usr/sbin/networksetup and /usr/sbin/scutil and a
# console file at /dev/console; the stand-in kernel ships beside the helper.
# The demo starts the kernel through the control socket, shows every network
# service pointed at the kernel's DNS, joins another network (the kernel
# reloads with its DNS), stops, and shows the DNS given back.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" != --inside ]]; then
  bash scripts/deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target quorlex-helper standin-kernel \
    standin-networksetup standin-scutil
  exec unshare -m --propagation private bash "$0" --inside
fi

bin=build/release/bin
box=$(mktemp -d /tmp/quorlex-demo-XXXXXX)
mount -t tmpfs tmpfs "$box"
mkdir -p "$box/app" "$box/upper" "$box/work" "$box/data"
cp "$bin/quorlex-helper" "$box/app/"
cp "$bin/standin-kernel" "$box/app/quorlex-core"
cp "$bin/standin-networksetup" "$box/upper/networksetup"
cp "$bin/standin-scutil" "$box/upper/scutil"
mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$box/upper,workdir=$box/work" /usr/sbin
touch "$box/console" && mount --bind "$box/console" /dev/console
export QL_STANDIN_NET="$box/network.json" QL_STANDIN_LOG="$box/network.log"
cat > "$QL_STANDIN_NET" <<'JSON'
{"services":[
  {"id":"A1","name":"Wi-Fi","enabled":true,"manual_dns":["192.0.2.1","192.0.2.2"],"dhcp_dns":["192.168.1.1"]},
  {"id":"B2","name":"Thunderbolt Ethernet","enabled":true,"manual_dns":[],"dhcp_dns":[]},
  {"id":"C3","name":"iPhone USB","enabled":false,"manual_dns":[],"dhcp_dns":[]}],
 "primary":"A1","router":"192.168.1.1","order":["A1","B2","C3"]}
JSON
sock="$box/helper.sock"
say() { printf '\n\033[1m## %s\033[0m\n' "$*"; }
ctl() { printf '%s\n' "$1" | "$box/app/quorlex-helper" ctl "$sock"; }
dns() { for s in "Wi-Fi" "Thunderbolt Ethernet"; do printf '   %-22s %s\n' "$s" "$(/usr/sbin/networksetup -getdnsservers "$s" | tr '\n' ' ')"; done; }

say "helper starts (log below is its standard error)"
"$box/app/quorlex-helper" -socket "$sock" -dir "$box/data" 2> >(sed 's/^/   helper: /' >&2) &
helper=$!
trap 'kill $helper 2>/dev/null; wait $helper 2>/dev/null; umount /usr/sbin /dev/console; umount -l "$box"; rmdir "$box"' EXIT
for _ in $(seq 100); do [[ -S $sock ]] && break; sleep 0.1; done
ctl '{"cmd":"hello"}'

say "system DNS before"
dns

config='{"log":{"level":"warn","output":"/etc/evil.log"},
 "dns":{"servers":[{"type":"local","tag":"local-dns"},{"type":"udp","tag":"remote","server":"1.1.1.1","detour":"proxy"}]},
 "inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"]}],
 "outbounds":[{"type":"selector","tag":"proxy","outbounds":["node-a","node-b"],"default":"node-a"},
  {"type":"vless","tag":"node-a","server":"203.0.113.10","server_port":443,"standin_broken":true},
  {"type":"vless","tag":"node-b","server":"203.0.113.11","server_port":443},
  {"type":"direct","tag":"direct"}],
 "route":{"final":"proxy"},
 "experimental":{"cache_file":{"enabled":true,"path":"/tmp/elsewhere.db"}}}'
say "start: the kernel's check names a broken node, which is pruned"
ctl "{\"cmd\":\"attach\"}
{\"cmd\":\"start\",\"config\":$(tr -d '\n' <<<"$config")}" 
say "every enabled service now points at the kernel's TUN DNS"
dns
say "the kernel got the network's DNS as its \"local\" server"
grep -A3 '"local-dns"' "$box/data/run/config.json" | sed 's/^/   /'

say "join another network: the watcher reloads the kernel with its DNS"
sed -i 's/"192.0.2.1","192.0.2.2"/"198.51.100.53"/; s/"manual_dns":\["198/"manual_dns":["198/' "$QL_STANDIN_NET"
python3 - "$QL_STANDIN_NET" <<'PY' 2>/dev/null || true
import json,sys
p=sys.argv[1]; s=json.load(open(p))
s["services"][0]["dhcp_dns"]=["198.51.100.53"]
json.dump(s,open(p,"w"))
PY
sleep 4
ctl '{"cmd":"status"}'

say "stop: the DNS is given back"
ctl '{"cmd":"stop"}'
dns
say "logs"
ctl '{"cmd":"logs"}' | head -c 600; echo
