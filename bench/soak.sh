#!/usr/bin/env bash
# Long runs of the Release helper in the sandbox, with what it holds before
# and after (descriptors, threads, resident memory, zombie children):
#   cycles   CYCLES start/stop rounds (default 1,000); the figures after the
#            first 10 are the baseline
#   reloads  RELOADS watcher reloads (default 1,000): the network's DNS
#            flips between two routers and each reload is awaited in the
#            log; the watcher polls every 3 s, so 1,000 take about 50 min
#   churn    CONNECTIONS connections (default 10,000): half send a partial
#            line and drop, a quarter send 1 MB of garbage, a quarter a real
#            request, 16 at a time, while an attached app asks for status
#   gcn      QUERIES queries (default 100,000) at the Google CN responder
#            with a silent upstream, the same app beside it
#   hostile  HOSTILE connections (default 16) each sending an unfinished line
#            of HOSTILE_MB megabytes (default 60) and staying open, the same
#            app beside them; the helper's resident memory is sampled
#            throughout and must stay bounded
# Every part stops after LIMIT seconds (default 600; reloads: RELOAD_LIMIT,
# default 3,600) and says how much it did.
# Usage: bench/soak.sh [cycles|reloads|churn|gcn|hostile ...]   (default: all five)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sandbox.sh
(($#)) || set -- cycles reloads churn gcn hostile
if [[ "${1:-}" != --inside ]]; then
  sandbox_enter bench/soak.sh "$@"
fi
shift
sandbox_up build/release/bin
trap 'sandbox_down; [[ -n ${UPSTREAM:-} ]] && kill $UPSTREAM 2>/dev/null; true' EXIT
sandbox_helper 2>"$BOX/helper.log"
sandbox_config > "$BOX/config.json"
DRIVER=bench/soak.py
export LIMIT=${LIMIT:-600}

held() {
  local fds threads zombies
  fds=$(ls "/proc/$HELPER/fd" | wc -l)
  threads=$(ls "/proc/$HELPER/task" | wc -l)
  zombies=$(ps --ppid "$HELPER" -o stat= | grep -c '^Z' || true)
  awk -v w="$1" -v f="$fds" -v t="$threads" -v z="$zombies" \
    '/^Rss:/{r=$2} END{printf "  %-22s %4d descriptors, %3d threads, resident %6.2f MiB, %d zombies\n", w, f, t, r/1024, z}' \
    "/proc/$HELPER/smaps_rollup"
}

# The sandbox's network with router $1 (Wi-Fi, the primary service, has no
# DNS servers of its own, so the network's DNS is the router).
network_via() {
  sed -e "s/\"router\": *\"[^\"]*\"/\"router\":\"$1\"/" "$BOX/network.base" > "$QL_STANDIN_NET.tmp"
  mv "$QL_STANDIN_NET.tmp" "$QL_STANDIN_NET"
}

bench_cycles() {
  echo "== ${CYCLES:-1000} start/stop cycles =="
  python3 "$DRIVER" cycles "$SOCK" 10 "$BOX/config.json"
  held "after 10 cycles:"
  python3 "$DRIVER" cycles "$SOCK" $((${CYCLES:-1000} - 10)) "$BOX/config.json"
  sleep 1  # threads of the last stop end on their own
  held "at the end:"
}

reloads() { grep -c -- ', reloading$' "$BOX/helper.log" || true; }

bench_reloads() {
  local n=${RELOADS:-1000} end=$((SECONDS + ${RELOAD_LIMIT:-3600})) done=0 base router
  echo "== $n watcher reloads =="
  cp "$QL_STANDIN_NET" "$BOX/network.base"
  network_via 192.168.1.1
  printf '{"cmd":"start","config":%s}\n' "$(tr -d '\n' < "$BOX/config.json")" |
    "$APP/quorlex-helper" ctl "$SOCK" >/dev/null
  base=$(reloads)
  while ((done < n && SECONDS < end)); do
    ((done % 2)) && router=192.168.1.1 || router=192.168.9.1
    network_via "$router"
    until (($(reloads) > base + done)); do
      ((SECONDS < end)) || break 2
      sleep 0.2
    done
    done=$((done + 1))
    ((done == 10)) && held "after 10 reloads:"
  done
  echo "  $done reloads"
  held "at the end:"
  echo '{"cmd":"stop"}' | "$APP/quorlex-helper" ctl "$SOCK" >/dev/null
  cp "$BOX/network.base" "$QL_STANDIN_NET"
}

bench_churn() {
  echo "== ${CONNECTIONS:-10000} connections ending badly =="
  held "before:"
  python3 "$DRIVER" churn "$SOCK" "$HELPER" "${CONNECTIONS:-10000}"
  sleep 1  # the last connection tasks end on their own
  held "after:"
}

bench_gcn() {
  local rewrite=45353 dnsIn=45354 config
  echo "== ${QUERIES:-100000} queries at the Google CN responder, upstream silent =="
  # Bound and never read: the upstream that never answers.
  python3 -c "import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('127.0.0.1',$dnsIn)); time.sleep(1e6)" &
  UPSTREAM=$!
  config="{\"dns\":{\"servers\":[{\"type\":\"local\",\"tag\":\"local-dns\"},{\"type\":\"udp\",\"tag\":\"qlgcn-rewrite\",\"server\":\"127.0.0.1\",\"server_port\":$rewrite}]},\"inbounds\":[{\"type\":\"tun\",\"tag\":\"tun-in\",\"address\":[\"172.19.0.1/30\"]},{\"type\":\"direct\",\"tag\":\"qlgcn-dns-in\",\"listen\":\"127.0.0.1\",\"listen_port\":$dnsIn}],\"outbounds\":[{\"type\":\"direct\",\"tag\":\"direct\"}]}"
  printf '{"cmd":"start","config":%s}\n' "$config" | "$APP/quorlex-helper" ctl "$SOCK" >/dev/null
  held "responder up:"
  python3 "$DRIVER" gcn "$SOCK" "$HELPER" "${QUERIES:-100000}" "$rewrite"
  echo '{"cmd":"stop"}' | "$APP/quorlex-helper" ctl "$SOCK" >/dev/null
  held "after stop:"
  kill $UPSTREAM; wait $UPSTREAM 2>/dev/null || true; UPSTREAM=
}

bench_hostile() {
  echo "== ${HOSTILE:-16} connections holding unfinished ${HOSTILE_MB:-60} MB lines =="
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  held "before:"
  local base
  base=$(ls "/proc/$HELPER/task" | wc -l)
  python3 "$DRIVER" hostile "$SOCK" "$HELPER" "${HOSTILE:-16}" "${HOSTILE_MB:-60}"
  # The connection tasks, the app's included, end on their own.
  for _ in $(seq 100); do
    (($(ls "/proc/$HELPER/task" | wc -l) <= base)) && break
    sleep 0.1
  done
  held "after:"
}

for b in "$@"; do "bench_$b"; done
