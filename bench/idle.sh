#!/usr/bin/env bash
# The idle helper with the 2.4 MB, 5,000-outbound configuration running,
# beside redis-server idling with the same bytes stored as one value, in the
# same run (Release build, sandbox with the stand-in kernel and network):
#   - resident memory and private dirty memory (/proc/PID/smaps_rollup) of
#     both once idle, and the helper's peak during `start` (VmHWM, reset
#     through clear_refs just before);
#   - CPU time of both over the same window: clock ticks from /proc/PID/stat
#     (threads that ended included) and, finer, nanoseconds from the
#     schedstat of the threads alive at both ends;
#   - a network DNS change: the time from the change to the reload's log
#     line, and the helper's memory after it;
#   - the load average before and after.
#
#   bench/idle.sh                # 60 s window
#   WINDOW=30 bench/idle.sh
#   BIN=/other/build/release/bin bench/idle.sh   # another build's helper and stand-ins
# Needs redis-server, jq and the project's sandbox (root).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sandbox.sh
if [[ "${1:-}" != --inside ]]; then
  SANDBOX_EXTRA_TARGETS="vet_bench" sandbox_enter bench/idle.sh "$@"
fi
WINDOW=${WINDOW:-60}
sandbox_up "${BIN:-build/release/bin}"
REDIS=
trap 'sandbox_down; [[ -n $REDIS ]] && kill $REDIS 2>/dev/null; true' EXIT
sandbox_helper 2>"$BOX/helper.log"

mib() { awk -v k="$2" '$1 == k":" {printf "%.2f", $2/1024}' "$1"; }
memory() {
  echo "resident $(mib "/proc/$1/smaps_rollup" Rss) MiB, private dirty $(mib "/proc/$1/smaps_rollup" Private_Dirty) MiB"
}
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {print s}'; }

# The sandbox's network with router $1: Wi-Fi, the primary service, has no
# DNS servers of its own, so the network's DNS list is the router.
network_via() {
  jq -c --arg r "$1" '.router = $r' "$QL_STANDIN_NET" > "$QL_STANDIN_NET.tmp"
  mv "$QL_STANDIN_NET.tmp" "$QL_STANDIN_NET"
}

# The 2.4 MB configuration as the app would send it: vet_bench's output with
# an address list on its tun inbound, without local rule sets (so that it
# vets) and with a "local" DNS server (so that a network change reloads).
build/release/bin/vet_bench --write-config="$BOX/big-raw.json" >/dev/null
jq -c '.inbounds |= map(if .type == "tun" then .address = ["172.19.0.1/30"] else . end)
       | .route.rule_set |= map(select(.type != "local"))
       | .dns.servers |= [{"type":"local","tag":"local-dns"}] + map(select(.type != "local"))' \
  "$BOX/big-raw.json" > "$BOX/big.json"
rm -f "$BOX/big-raw.json"
SIZE=$(wc -c < "$BOX/big.json")

echo "== idle with the ${SIZE}-byte configuration running =="
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
network_via 192.168.1.1
echo 5 > "/proc/$HELPER/clear_refs"
answer=$(printf '{"cmd":"start","config":%s}\n' "$(cat "$BOX/big.json")" |
  "$APP/quorlex-helper" ctl "$SOCK")
[[ $answer == *'"status":"running"'* ]] || { echo "start failed: ${answer:0:300}" >&2; exit 1; }
PEAK=$(awk '/^VmHWM:/{printf "%.2f", $2/1024}' "/proc/$HELPER/status")

redis-server --port 0 --unixsocket "$BOX/redis.sock" --save '' --appendonly no \
  --daemonize no >/dev/null &
REDIS=$!
for _ in $(seq 100); do [[ -S $BOX/redis.sock ]] && break; sleep 0.05; done
redis-cli -s "$BOX/redis.sock" -x set config < "$BOX/big.json" >/dev/null
[[ $(redis-cli -s "$BOX/redis.sock" strlen config) == "$SIZE" ]] || { echo "redis did not store it" >&2; exit 1; }

sleep 2  # the start's and the SET's last tasks end
ticks=$(getconf CLK_TCK)
h0=$(cpu_ticks "$HELPER"); r0=$(cpu_ticks "$REDIS"); hn0=$(cpu_ns "$HELPER"); rn0=$(cpu_ns "$REDIS")
sleep "$WINDOW"
h1=$(cpu_ticks "$HELPER"); r1=$(cpu_ticks "$REDIS"); hn1=$(cpu_ns "$HELPER"); rn1=$(cpu_ns "$REDIS")
cpu() { awk -v a="$1" -v b="$2" -v na="$3" -v nb="$4" -v hz="$ticks" -v w="$WINDOW" \
  'BEGIN{printf "CPU %.3f s over %d s (%.3f%% of a core; schedstat %.1f ms, %.4f%%)",
         (b-a)/hz, w, (b-a)/hz/w*100, (nb-na)/1e6, (nb-na)/1e9/w*100}'; }
printf '%-16s %s; %s\n' quorlex-helper "$(memory "$HELPER")" "$(cpu "$h0" "$h1" "$hn0" "$hn1")"
printf '%-16s %s; %s\n' redis-server "$(memory "$REDIS")" "$(cpu "$r0" "$r1" "$rn0" "$rn1")"
echo "quorlex-helper peak during start: $PEAK MiB"
awk -v a="$(mib "/proc/$HELPER/smaps_rollup" Rss)" -v b="$(mib "/proc/$REDIS/smaps_rollup" Rss)" \
    -v c="$(mib "/proc/$HELPER/smaps_rollup" Private_Dirty)" -v d="$(mib "/proc/$REDIS/smaps_rollup" Private_Dirty)" \
  'BEGIN{printf "helper / redis: resident %.2fx, private dirty %.2fx\n", a/b, c/d}'

# A network change: the watcher reloads the kernel with the new DNS server.
before=$(grep -c ', reloading$' "$BOX/helper.log" || true)
t0=$(date +%s%N)
network_via 192.168.9.1
until (($(grep -c ', reloading$' "$BOX/helper.log" || true) > before)); do sleep 0.02; done
t1=$(date +%s%N)
for _ in $(seq 200); do
  grep -Eq '"server": *"192\.168\.9\.1"' "$DATA/run/config.json" && break
  sleep 0.05
done
grep -Eq '"server": *"192\.168\.9\.1"' "$DATA/run/config.json" ||
  { echo "reload did not reach config.json" >&2; tail -5 "$BOX/helper.log" >&2; exit 1; }
awk -v a="$t0" -v b="$t1" 'BEGIN{printf "network change to the reload'"'"'s log line: %.0f ms (the watcher polls every 3 s)\n", (b-a)/1e6}'
sleep 2
echo "quorlex-helper after the reload: $(memory "$HELPER")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo '{"cmd":"stop"}' | "$APP/quorlex-helper" ctl "$SOCK" >/dev/null
