#!/usr/bin/env bash
# How soon the helper acts on a change in the network, in the sandbox with
# the stand-in kernel and network: a new DNS server on the primary service
# until the kernel runs with it (the reload of its "local" server), and a
# new service until it points at the kernel (the override). Ten rounds of
# each; prints the median and the slowest in milliseconds. The watcher polls
# every 3 s; a change the store announces is acted on at once.
# Usage: bench/netwatch.sh [BINDIR]   (default: the Release build; give
# another build's bin directory to measure that helper instead)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sandbox.sh
if [[ "${1:-}" != --inside ]]; then
  if (($#)); then exec unshare -m --propagation private bash "$0" --inside "$1"; fi
  sandbox_enter bench/netwatch.sh build/release/bin
fi
shift
sandbox_up "$1"
trap sandbox_down EXIT
sandbox_helper 2>"$BOX/helper.log"
ROUNDS=10

# The simulated Mac: Wi-Fi primary, offered `$1` by its network, and `$2`
# more services plugged in; the manual settings the helper made stay.
network() {
  python3 - "$1" "$2" "$QL_STANDIN_NET" > "$QL_STANDIN_NET.new" <<'PY'
import json, os, sys
dns, extra, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
manual = {}
if os.path.exists(path):
    manual = {s["id"]: s.get("manual_dns", []) for s in json.load(open(path))["services"]}
services = [{"id": "A1", "name": "Wi-Fi", "interface": "en0", "dhcp_dns": [dns]}]
services += [{"id": f"X{i}", "name": f"USB LAN {i}", "interface": f"en{10 + i}"}
             for i in range(extra)]
for s in services:
    s["manual_dns"] = manual.get(s["id"], [])
print(json.dumps({"services": services, "primary": "A1", "router": "192.168.1.1",
                  "order": [s["id"] for s in services]}))
PY
  # Replaced whole, as the stand-in tools do.
  mv "$QL_STANDIN_NET.new" "$QL_STANDIN_NET"
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Milliseconds until `$@` succeeds (checked every 5 ms, at most 20 s).
time_until() {
  local t0 end
  t0=$(now_ms); end=$((t0 + 20000))
  until "$@"; do
    (( $(now_ms) < end )) || { echo "timed out: $*" >&2; return 1; }
    sleep 0.005
  done
  echo $(( $(now_ms) - t0 ))
}

reloaded_with() { grep -q "\"$1\"" "$DATA/run/config.json" 2>/dev/null; }
overridden() { [[ $(/usr/sbin/networksetup -getdnsservers "$1") == 172.19.0.2 ]]; }

summary() {
  sort -n | awk -v what="$1" '{v[NR]=$1} END {
    printf "%s: median %d ms, slowest %d ms (%d rounds)\n", what, v[int((NR+1)/2)], v[NR], NR }'
}

network 10.77.0.1 0
config='{"dns":{"servers":[{"type":"local","tag":"local-dns"}]},
 "inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],
 "outbounds":[{"type":"direct","tag":"direct"}]}'
printf '{"cmd":"start","config":%s}\n' "$(tr -d '\n' <<<"$config")" |
  "$APP/quorlex-helper" ctl "$SOCK" | grep -q '"status":"running"' ||
  { echo "start failed" >&2; cat "$BOX/helper.log" >&2; exit 1; }

echo "== from a change in the network to the helper acting on it =="
for i in $(seq 2 $((ROUNDS + 1))); do
  network "10.77.0.$i" 0
  time_until reloaded_with "10.77.0.$i"
done | summary "network DNS changed -> kernel reloaded"
for i in $(seq 1 "$ROUNDS"); do
  network "10.77.0.$((ROUNDS + 1))" "$i"
  time_until overridden "USB LAN $((i - 1))"
done | summary "service added -> pointed at the kernel"
