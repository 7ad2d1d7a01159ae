#!/usr/bin/env bash
# Google CN responder against the everyday local forwarder, side by side.
#
# One upstream dnsmasq answers the two generic hosts (and, so that a plain
# forwarder gets answers too, the two China hosts) on loopback. In front of it:
#   responder  the Google CN responder (google_cn_bench_main), asking upstream
#   forwarder  dnsmasq with its cache off, forwarding to the same upstream
# dnsperf sends the same queries to each, 64 outstanding, and the script
# prints queries per second and the 99th-percentile latency of each run and
# their medians. Each round measures both, the first alternating, so that
# drift in a shared machine's load hits both alike, and then the upstream
# alone (dnsperf straight at it): the ceiling for either, since both ask it
# for every answer. The last lines give the responder's rate against the
# forwarder's and both as fractions of the upstream's.
#
#   bench/gcn.sh                 # 5 rounds of 15 s each
#   ROUNDS=7 DURATION=30 bench/gcn.sh
#   BEFORE=path/to/google_cn_bench_main bench/gcn.sh   # another build's responder too
#
# Needs dnsmasq (dnsmasq-base), dnsperf, python3, cmake and ninja; run as
# root (dnsmasq keeps root with --user=root instead of switching to nobody).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/gcn-release}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-15}
OUTSTANDING=64

for tool in dnsmasq dnsperf python3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "gcn.sh: $tool is missing" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" google_cn_bench_main >/dev/null
RESPONDER=$BUILD/bin/google_cn_bench_main

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Four UDP ports on 127.0.0.1 that are free right now.
read -r UP RW FW BW < <(python3 - <<'EOF'
import socket
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
EOF
)

DNSMASQ_COMMON=(-k -C /dev/null --listen-address=127.0.0.1 --bind-interfaces --no-hosts
                --no-resolv --pid-file= --user=root)

dnsmasq "${DNSMASQ_COMMON[@]}" --port="$UP" --local-ttl=300 \
  --address=/googleapis.com/192.0.2.10 --address=/googleapis.com/2001:db8::10 \
  --address=/developers.google.com/192.0.2.20 --address=/developers.google.com/2001:db8::20 \
  --address=/googleapis.cn/192.0.2.10 --address=/googleapis.cn/2001:db8::10 \
  --address=/developers.google.cn/192.0.2.20 --address=/developers.google.cn/2001:db8::20 \
  >"$WORK/upstream.log" 2>&1 &
PIDS+=($!)

dnsmasq "${DNSMASQ_COMMON[@]}" --port="$FW" --cache-size=0 --server="127.0.0.1#$UP" \
  >"$WORK/forwarder.log" 2>&1 &
PIDS+=($!)

"$RESPONDER" "$RW" "$UP" >"$WORK/responder.log" 2>&1 &
PIDS+=($!)
SERVERS="responder forwarder"
if [ -n "${BEFORE:-}" ]; then
  "$BEFORE" "$BW" "$UP" >"$WORK/before.log" 2>&1 &
  PIDS+=($!)
  SERVERS="responder forwarder before"
fi

cat >"$WORK/queries" <<'EOF'
googleapis.cn A
googleapis.cn AAAA
developers.google.cn A
developers.google.cn AAAA
EOF

# Waits until something answers DNS on the port (dnsperf for a moment).
wait_ready() {
  for _ in $(seq 50); do
    if dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/queries" -n 1 -t 1 2>/dev/null |
       grep -q 'Queries completed: *4 '; then
      return 0
    fi
    sleep 0.1
  done
  echo "gcn.sh: nothing answers on port $1" >&2
  exit 1
}
wait_ready "$UP"
wait_ready "$FW"
wait_ready "$RW"
[ -n "${BEFORE:-}" ] && wait_ready "$BW"

# One dnsperf run against a port: prints "qps p99_ms lost".
measure() {
  local out=$WORK/run-$1
  dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/queries" -c "$OUTSTANDING" -q "$OUTSTANDING" \
    -l "$DURATION" -v >"$out" 2>&1
  local qps lost p99
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$out")
  lost=$(awk '/Queries lost:/ {print $3}' "$out")
  p99=$(awk '/^> [A-Z]+ / {print $NF}' "$out" | sort -g |
        awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", v[i]*1000}')
  echo "$qps $p99 $lost"
}

echo "dnsperf -c $OUTSTANDING -q $OUTSTANDING -l $DURATION; queries: $(paste -sd';' "$WORK/queries")"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-10s %10s %10s %6s\n' round server qps p99_ms lost
: >"$WORK/results"
for round in $(seq "$ROUNDS"); do
  # Alternate who goes first, so that a trend in the machine's load is shared.
  order=$SERVERS
  [ $((round % 2)) -eq 0 ] && order=$(echo $SERVERS | tr ' ' '\n' | tac | paste -sd' ')
  for server in $order upstream; do
    port=$RW
    [ "$server" = forwarder ] && port=$FW
    [ "$server" = before ] && port=$BW
    [ "$server" = upstream ] && port=$UP
    read -r q p l < <(measure "$port")
    printf '%-6s %-10s %10s %10s %6s\n' "$round" "$server" "$q" "$p" "$l"
    echo "$server $q $p" >>"$WORK/results"
  done
done
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
declare -A QPS P99
for server in $SERVERS upstream; do
  QPS[$server]=$(awk -v s="$server" '$1==s {print $2}' "$WORK/results" | median)
  P99[$server]=$(awk -v s="$server" '$1==s {print $3}' "$WORK/results" | median)
  printf '%-6s %-10s %10s %10s\n' median "$server" "${QPS[$server]}" "${P99[$server]}"
done
awk -v r="${QPS[responder]}" -v f="${QPS[forwarder]}" -v u="${QPS[upstream]}" \
    -v rp="${P99[responder]}" -v fp="${P99[forwarder]}" 'BEGIN{
  printf "responder / forwarder: %.2fx the rate, p99 %.3f against %.3f ms\n", r/f, rp, fp
  printf "of the upstream alone: responder %.2f, forwarder %.2f\n", r/u, f/u}'
[ -n "${BEFORE:-}" ] && awk -v r="${QPS[responder]}" -v b="${QPS[before]}" -v f="${QPS[forwarder]}" \
  'BEGIN{printf "the other build (before): %.2fx the forwarder'"'"'s rate; this one %.2fx the other'"'"'s\n", b/f, r/b}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
