#!/usr/bin/env bash
# The helper's peak memory against the size of the request that caused it,
# in the sandbox with the stand-in kernel and network (Release build). Each
# request is sent alone on a fresh connection after the peak (VmHWM) has
# been reset through clear_refs; the table shows the request's size, the
# peak, and the peak over the request's size, the multiple the helper must
# keep small. The largest request line accepted is 64 MiB.
#   keep-empty  prune-files, a keep list of empty names (about 57 MiB)
#   keep-short  prune-files, a keep list of short distinct names (about 57 MiB)
#   write       write-file, 48 MiB of data (a 64 MiB line)
#   wide        start, a configuration of many small outbounds (about 53 MiB)
#   junk        a 63 MiB line that is no request
# Usage: bench/memory.sh [case ...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sandbox.sh
(($#)) || set -- keep-empty keep-short write wide junk
if [[ "${1:-}" != --inside ]]; then
  sandbox_enter bench/memory.sh "$@"
fi
shift
sandbox_up build/release/bin
trap 'sandbox_down' EXIT
sandbox_helper 2>"$BOX/helper.log"

mib() { awk -v b="$1" 'BEGIN{printf "%.1f MiB", b/1048576}'; }

# Writes request $1 to $BOX/request.
make_request() {
  python3 - "$1" "$BOX/request" <<'PY'
import base64, sys
kind, out = sys.argv[1], sys.argv[2]
with open(out, "w") as f:
    if kind == "keep-empty":
        n = 57 * 1024 * 1024 // 3
        f.write('{"cmd":"prune-files","keep":[' + ",".join(['""'] * n) + "]}")
    elif kind == "keep-short":
        names = ('"%05x"' % i for i in range(57 * 1024 * 1024 // 8))
        f.write('{"cmd":"prune-files","keep":[' + ",".join(names) + "]}")
    elif kind == "write":
        data = base64.b64encode(bytes(48 * 1024 * 1024)).decode()
        f.write('{"cmd":"write-file","name":"rulesets/big.srs","data":"' + data + '"}')
    elif kind == "wide":
        n = 53 * 1024 * 1024 // 35
        outs = ('{"type":"direct","tag":"d%07d"}' % i for i in range(n))
        f.write('{"cmd":"start","config":{"dns":{"servers":[{"type":"local","tag":"local-dns"}]},'
                '"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],'
                '"outbounds":[' + ",".join(outs) + "]}}")
    elif kind == "junk":
        f.write('{"cmd":"none","name":"' + "a" * (63 * 1024 * 1024) + '"}')
    f.write("\n")
PY
}

printf '%-11s %10s %12s %9s  %s\n' case request peak multiple answer
for kind in "$@"; do
  make_request "$kind"
  size=$(stat -c %s "$BOX/request")
  echo 5 > "/proc/$HELPER/clear_refs"
  answer=$("$APP/quorlex-helper" ctl "$SOCK" < "$BOX/request" | cut -c1-60)
  peak=$(awk '/^VmHWM:/{print $2 * 1024}' "/proc/$HELPER/status")
  printf '%-11s %10s %12s %8.2fx  %s\n' "$kind" "$(mib "$size")" "$(mib "$peak")" \
    "$(awk -v p="$peak" -v s="$size" 'BEGIN{print p/s}')" "$answer"
  rm -f "$BOX/request" "$DATA/run/rulesets/big.srs"
  echo '{"cmd":"stop"}' | "$APP/quorlex-helper" ctl "$SOCK" >/dev/null
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
