#!/usr/bin/env bash
# The helper's own benchmarks, each in the sandbox with the stand-in kernel
# and network (Release build):
#   socket  requests/s and CPU time per request on 1 and 16 connections and
#           MB/s for a 5 MB line, beside redis-server's PING over a Unix socket
#           in the same run
#   start   `start` latency through the socket, launch and reload
#   idle    CPU time, memory and tool starts over a minute: no kernel (with
#           no connection, then with one held open after a 1 MB line), then
#           a kernel running with the watcher polling the stand-ins every
#           3 s, once with a five-line configuration and once with the
#           2.4 MB, 5,000-outbound one that vet_bench writes (its tun inbound
#           given an address list, its local rule sets left out so that it
#           vets); memory right after `start` answered and the peak during it
# Usage: bench/helper.sh [socket|start|idle ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sandbox.sh
(($#)) || set -- socket start idle
if [[ "${1:-}" != --inside ]]; then
  SANDBOX_EXTRA_TARGETS="ctl-bench vet_bench" sandbox_enter bench/helper.sh "$@"
fi
shift
sandbox_up build/release/bin
trap 'sandbox_down; [[ -n ${REDIS:-} ]] && kill $REDIS 2>/dev/null; true' EXIT
BENCH=build/release/bin/ctl-bench
sandbox_helper 2>"$BOX/helper.log"
sandbox_config > "$BOX/config.json"

# Requests redis-benchmark sends on $1 connections.
redis_requests() { echo $((40000 * $1 < 200000 ? 40000 * $1 : 200000)); }

# requests/s of redis-server's PING on $1 connections (redis-benchmark).
redis_rate() {
  redis-benchmark -s "$BOX/redis.sock" -t ping_mbulk -n "$(redis_requests "$1")" \
    -c "$1" -P 1 -q 2>/dev/null | tr '\r' '\n' | grep -o '[0-9.]* requests per second' | tail -1
}

# CPU time (user+system, in clock ticks) process $1 has used so far.
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }

# Microseconds of CPU per request: ticks $1 to $2 over $3 requests.
per_request() {
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", (b-a)/hz/n*1e6}'
}

# Ours and redis's rates alternate, ROUNDS times for each connection count,
# so that a passing burst of load weighs on both; the median ratio is the
# figure.
bench_socket() {
  local line c r ours theirs ratios t0 t1 n ourCpu theirCpu
  echo "== control socket (one request in flight per connection) =="
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  redis-server --port 0 --unixsocket "$BOX/redis.sock" --save '' --appendonly no \
    --daemonize no >/dev/null &
  REDIS=$!
  for _ in $(seq 100); do [[ -S $BOX/redis.sock ]] && break; sleep 0.05; done
  for c in 1 16; do
    ratios=()
    for r in $(seq "${ROUNDS:-3}"); do
      t0=$(cpu_ticks "$HELPER")
      line=$("$BENCH" rtt "$SOCK" 3 "$c" '{"cmd":"status"}')
      t1=$(cpu_ticks "$HELPER")
      ours=${line%% *}
      n=${line##*, }
      ourCpu=$(per_request "$t0" "$t1" "${n%% *}")
      t0=$(cpu_ticks "$REDIS")
      theirs=$(redis_rate "$c")
      t1=$(cpu_ticks "$REDIS")
      theirs=${theirs%% *}
      theirCpu=$(per_request "$t0" "$t1" "$(redis_requests "$c")")
      ratios+=("$(awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "%.2f", a/b}')")
      printf 'quorlex-helper status %s/s (%s us CPU each), redis PING %.0f/s (%s us CPU each) on %s connection(s): %sx\n' \
        "$ours" "$ourCpu" "$theirs" "$theirCpu" "$c" "${ratios[-1]}"
    done
    printf 'status / redis PING on %s connection(s), median of %s: %sx\n' "$c" "${#ratios[@]}" \
      "$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')"
  done
  kill $REDIS; wait $REDIS 2>/dev/null || true; REDIS=
  "$BENCH" bigline "$SOCK" 5 20 | sed 's/^/quorlex-helper: /'
  echo "after the large lines: $(memory)"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

bench_start() {
  echo "== start latency through the socket (stand-in kernel reports started at once) =="
  "$BENCH" start "$SOCK" 50 "$BOX/config.json"
}

memory() {
  awk '/^Rss:/{r=$2} /^Private_Dirty:/{d=$2} END{printf "resident %.2f MiB, private dirty %.2f MiB", r/1024, d/1024}' \
    "/proc/$HELPER/smaps_rollup"
}

# Every run of a stand-in tool adds a line to its log.
tool_runs() { if [[ -f $QL_STANDIN_LOG ]]; then wc -l < "$QL_STANDIN_LOG"; else echo 0; fi; }

# CPU seconds (user+system), memory and tool starts of the helper over a
# minute.
measure_idle() {
  local what=$1 pid=$HELPER t0 t1 ticks runs0 runs1
  ticks=$(getconf CLK_TCK)
  t0=$(awk '{print $14+$15}' "/proc/$pid/stat")
  runs0=$(tool_runs)
  sleep 60
  t1=$(awk '{print $14+$15}' "/proc/$pid/stat")
  runs1=$(tool_runs)
  awk -v w="$what" -v a="$t0" -v b="$t1" -v hz="$ticks" \
    'BEGIN{printf "%s: CPU %.3f s over 60 s (%.3f%% of a core)\n", w, (b-a)/hz, (b-a)/hz/60*100}'
  echo "   $(memory) after the minute; $((runs1 - runs0)) tool starts in it"
}

# Starts the configuration in file $1; prints the memory once it answered and
# the peak resident memory during the start (the peak is reset first).
start_config() {
  local answer
  echo 5 > "/proc/$HELPER/clear_refs"
  answer=$(printf '{"cmd":"start","config":%s}\n' "$(tr -d '\n' < "$1")" |
    "$APP/quorlex-helper" ctl "$SOCK")
  [[ $answer == *'"status":"running"'* ]] || { echo "start failed: ${answer:0:300}" >&2; exit 1; }
  echo "   after start answered: $(memory); peak during start $(awk '/^VmHWM:/{printf "%.2f MiB", $2/1024}' "/proc/$HELPER/status")"
}

# The 2.4 MB configuration as the app would send it: vet_bench's output with
# an address list on its tun inbound and without local rule sets.
big_config() {
  build/release/bin/vet_bench --write-config="$BOX/big-raw.json"
  jq -c '.inbounds |= map(if .type == "tun" then .address = ["172.19.0.1/30"] else . end)
         | .route.rule_set |= map(select(.type != "local"))' "$BOX/big-raw.json" > "$BOX/big.json"
  rm -f "$BOX/big-raw.json"
}

# Holds a connection open after one 1 MB line was answered, as the app holds
# its own after a large `start`, until killed.
hold_after_large_line() {
  python3 - "$SOCK" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b'{"cmd":"status","name":"' + b"x" * (1 << 20) + b'"}\n')
s.recv(4096)
time.sleep(3600)
PY
  HOLDER=$!
}

bench_idle() {
  echo "== idle cost =="
  measure_idle "no kernel, no backup"
  hold_after_large_line
  measure_idle "no kernel, a connection open after a 1 MB line"
  kill $HOLDER
  echo "five-line configuration:"
  start_config "$BOX/config.json"
  measure_idle "kernel running, watcher polling"
  echo '{"cmd":"stop"}' | "$APP/quorlex-helper" ctl "$SOCK" >/dev/null
  big_config
  echo "2.4 MB configuration ($(wc -c < "$BOX/big.json") bytes):"
  start_config "$BOX/big.json"
  measure_idle "kernel running, watcher polling"
  echo '{"cmd":"stop"}' | "$APP/quorlex-helper" ctl "$SOCK" >/dev/null
}

for b in "$@"; do "bench_$b"; done
