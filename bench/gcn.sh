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
UP_PID=$!

dnsmasq "${DNSMASQ_COMMON[@]}" --port="$FW" --cache-size=0 --server="127.0.0.1#$UP" \
  >"$WORK/forwarder.log" 2>&1 &
PIDS+=($!)
FW_PID=$!

"$RESPONDER" "$RW" "$UP" >"$WORK/responder.log" 2>&1 &
PIDS+=($!)
RW_PID=$!
SERVERS="responder forwarder"
if [ -n "${BEFORE:-}" ]; then
  "$BEFORE" "$BW" "$UP" >"$WORK/before.log" 2>&1 &
  PIDS+=($!)
  BW_PID=$!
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

# CPU ticks (user + system) a process has used.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One dnsperf run against port $1, served by process $2: prints "qps p99_ms
# lost cpu_us up_us", the last two the CPU time the server and the upstream
# spent per completed query. On two shared cores the rate is bounded by what
# dnsperf, the upstream and the server together take per query, so the
# server's own share is its figure of merit.
measure() {
  local out=$WORK/run-$1 s0 s1 u0 u1
  s0=$(ticks "$2"); u0=$(ticks "$UP_PID")
  dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/queries" -c "$OUTSTANDING" -q "$OUTSTANDING" \
    -l "$DURATION" -v >"$out" 2>&1
  s1=$(ticks "$2"); u1=$(ticks "$UP_PID")
  local qps lost p99 done
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$out")
  lost=$(awk '/Queries lost:/ {print $3}' "$out")
  done=$(awk '/Queries completed:/ {print $3}' "$out")
  p99=$(awk '/^> [A-Z]+ / {print $NF}' "$out" | sort -g |
        awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", v[i]*1000}')
  awk -v q="$qps" -v p="$p99" -v l="$lost" -v n="$done" -v hz="$(getconf CLK_TCK)" \
      -v s="$((s1 - s0))" -v u="$((u1 - u0))" \
      'BEGIN{printf "%s %s %s %.1f %.1f\n", q, p, l, s/hz/n*1e6, u/hz/n*1e6}'
}

echo "dnsperf -c $OUTSTANDING -q $OUTSTANDING -l $DURATION; queries: $(paste -sd';' "$WORK/queries")"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-10s %10s %10s %6s %8s %8s\n' round server qps p99_ms lost cpu_us up_us
: >"$WORK/results"
for round in $(seq "$ROUNDS"); do
  # Alternate who goes first, so that a trend in the machine's load is shared.
  order=$SERVERS
  [ $((round % 2)) -eq 0 ] && order=$(echo $SERVERS | tr ' ' '\n' | tac | paste -sd' ')
  for server in $order upstream; do
    port=$RW pid=$RW_PID
    [ "$server" = forwarder ] && port=$FW pid=$FW_PID
    [ "$server" = before ] && port=$BW pid=$BW_PID
    [ "$server" = upstream ] && port=$UP pid=$UP_PID
    read -r q p l c u < <(measure "$port" "$pid")
    printf '%-6s %-10s %10s %10s %6s %8s %8s\n' "$round" "$server" "$q" "$p" "$l" "$c" "$u"
    echo "$server $q $p $c $u" >>"$WORK/results"
  done
done
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
declare -A QPS P99 CPU UPC
for server in $SERVERS upstream; do
  QPS[$server]=$(awk -v s="$server" '$1==s {print $2}' "$WORK/results" | median)
  P99[$server]=$(awk -v s="$server" '$1==s {print $3}' "$WORK/results" | median)
  CPU[$server]=$(awk -v s="$server" '$1==s {print $4}' "$WORK/results" | median)
  UPC[$server]=$(awk -v s="$server" '$1==s {print $5}' "$WORK/results" | median)
  printf '%-6s %-10s %10s %10s %6s %8s %8s\n' median "$server" "${QPS[$server]}" "${P99[$server]}" "" \
    "${CPU[$server]}" "${UPC[$server]}"
done
awk -v r="${QPS[responder]}" -v f="${QPS[forwarder]}" -v u="${QPS[upstream]}" \
    -v rp="${P99[responder]}" -v fp="${P99[forwarder]}" 'BEGIN{
  printf "responder / forwarder: %.2fx the rate, p99 %.3f against %.3f ms\n", r/f, rp, fp
  printf "of the upstream alone: responder %.2f, forwarder %.2f\n", r/u, f/u}'
awk -v r="${CPU[responder]}" -v f="${CPU[forwarder]}" -v ru="${UPC[responder]}" -v fu="${UPC[forwarder]}" 'BEGIN{
  printf "CPU per query: responder %.1f us against forwarder %.1f us (%.2fx less); upstream behind them %.1f and %.1f us\n", r, f, f/r, ru, fu}'
[ -n "${BEFORE:-}" ] && awk -v r="${QPS[responder]}" -v b="${QPS[before]}" -v f="${QPS[forwarder]}" \
  'BEGIN{printf "the other build (before): %.2fx the forwarder'"'"'s rate; this one %.2fx the other'"'"'s\n", b/f, r/b}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
