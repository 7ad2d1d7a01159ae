#!/usr/bin/env bash
# The helper's main job, in a sandbox: a private mount namespace puts the
# stand-in network tools at /usr/sbin/networksetup and /usr/sbin/scutil and a
# console file at /dev/console; the stand-in kernel ships beside the helper.
# The demo starts the kernel through the control socket (a broken node gets
# pruned), shows every network service pointed at the kernel's DNS, joins
# another network (the kernel reloads with its DNS), plugs in an adapter
# (it gets the override too), stops, and shows the DNS given back.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sandbox.sh
[[ "${1:-}" == --inside ]] || sandbox_enter scripts/demo.sh
sandbox_up build/release/bin
trap sandbox_down EXIT

say() { printf '\n\033[1m## %s\033[0m\n' "$*"; }
ctl() { "$APP/quorlex-helper" ctl "$SOCK"; }
dns() {
  for s in "Wi-Fi" "Thunderbolt Ethernet" "USB LAN"; do
    /usr/sbin/networksetup -getdnsservers "$s" >/dev/null 2>&1 || continue
    printf '   %-22s %s\n' "$s" "$(/usr/sbin/networksetup -getdnsservers "$s" | paste -sd' ')"
  done
}
local_server() {  # the "local" DNS server the kernel was given
  python3 -c 'import json,sys; print("   ", json.dumps(json.load(open(sys.argv[1]))["dns"]["servers"][0]))' \
    "$DATA/run/config.json"
}
net() {  # rewrites the simulated Mac
  python3 - "$QL_STANDIN_NET" "$1" <<'PY'
import json, sys
p = sys.argv[1]; s = json.load(open(p)); exec(sys.argv[2]); json.dump(s, open(p, "w"))
PY
}

say "the helper starts (its log lines are prefixed 'helper:')"
sandbox_helper 2> >(sed -u 's/^/   helper: /' >&2)
echo '{"cmd":"hello"}' | ctl

say "system DNS before"
dns

config='{"log":{"level":"warn","output":"/etc/evil.log"},
 "dns":{"servers":[{"type":"local","tag":"local-dns"},{"type":"udp","tag":"remote","server":"1.1.1.1","detour":"proxy"}]},
 "inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],
 "outbounds":[{"type":"selector","tag":"proxy","outbounds":["node-a","node-b"],"default":"node-a"},
  {"type":"vless","tag":"node-a","server":"203.0.113.10","server_port":443,"standin_broken":true,"standin_reason":"bad reality key"},
  {"type":"vless","tag":"node-b","server":"203.0.113.11","server_port":443},
  {"type":"direct","tag":"direct"}],
 "route":{"final":"proxy"},
 "experimental":{"cache_file":{"enabled":true,"path":"/tmp/elsewhere.db"}}}'
say "start (the application attaches first; the kernel's check names node-a, which is pruned)"
coproc APPCONN { "$APP/quorlex-helper" ctl "$SOCK"; }
# Bash forgets APPCONN_PID once the coprocess has ended.
app_pid=$APPCONN_PID
echo '{"cmd":"attach"}' >&"${APPCONN[1]}"; read -r line <&"${APPCONN[0]}"; echo "$line"
echo "{\"cmd\":\"start\",\"config\":$(tr -d '\n' <<<"$config")}" >&"${APPCONN[1]}"
read -r line <&"${APPCONN[0]}"; echo "$line"

say "every enabled service now points at the kernel's TUN DNS; the backup keeps the old settings"
dns
echo "   dns-backup.json: $(cat "$DATA/run/dns-backup.json")"
say "the kernel got the network's DNS (the router here) as its \"local\" server"
local_server

say "join another network: within 3 s the watcher reloads the kernel with its DNS"
net 's["router"] = "10.20.30.1"'
for _ in $(seq 50); do grep -q '10.20.30.1' "$DATA/run/config.json" && break; sleep 0.2; done
local_server

say "plug in an adapter: it gets the override too"
net 's["services"].append({"id":"D4","name":"USB LAN","enabled":True,"manual_dns":["198.51.100.7"]}); s["order"].insert(1, "D4")'
for _ in $(seq 50); do [[ $(/usr/sbin/networksetup -getdnsservers "USB LAN") == 172.19.0.2 ]] && break; sleep 0.2; done
dns

say "the application quits: its connection closes, the DNS is given back, the kernel stops"
eval "exec ${APPCONN[1]}>&-"
wait "$app_pid" 2>/dev/null || true
for _ in $(seq 50); do [[ ! -e $DATA/run/dns-backup.json ]] && break; sleep 0.1; done
dns
echo '{"cmd":"status"}' | ctl
say "the kernel's log"
echo '{"cmd":"logs"}' | ctl | python3 -c 'import json,sys; print(json.load(sys.stdin)["log"])' | sed 's/^/   /'
