#!/usr/bin/env bash
# How often a start and a reload read the configuration text whole.
#
# startplan_bench runs one start and one reload of the generated 2.4 MB
# configuration (vet_bench's, with its TUN inbound given an "address" list
# and one "local" DNS server, so that every step has work) under callgrind,
# two ways: "then", the steps composed from the calls that take a text,
# without the facts the vetting keeps, the Google CN setup reading the text
# the kernel runs; "now",
# the start path as it is, the setup's ports taken from the plan. From
# callgrind's call counts it
# prints, for a start and for one reload after it (the difference of a run
# with a reload and one without), the whole-text decodes (the token reader over a text,
# json::parse) and encodes (the tree's encoder, json::encode). The request
# reader's own pass over the line comes before all of these and is the same
# in both.
#
#   bench/passes.sh
#
# Needs cmake, ninja, valgrind and python3.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/vet-release}

for tool in cmake ninja valgrind python3 sed; do
  command -v "$tool" >/dev/null || { echo "passes.sh: $tool is missing" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" vet_bench startplan_bench >/dev/null

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/data/run/rulesets"
"$BUILD/bin/vet_bench" --write-config="$WORK/generated.json"
sed -e 's|"inet4_address":"172.19.0.1/30"|"address":["172.19.0.1/30"]|' \
    -e 's|"servers":\[{"tag":"local","address":"local","detour":"direct"}|"servers":[{"type":"local","tag":"local","detour":"direct"}|' \
    "$WORK/generated.json" >"$WORK/config.json"

count() {
  python3 - "$1" <<'PY'
import re, sys
names, calls, pending = {}, {}, None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(2): names[m.group(1)] = m.group(2).strip()
        pending = names.get(m.group(1)) if line.startswith("cfn") else None
        continue
    if pending and line.startswith("calls="):
        calls[pending] = calls.get(pending, 0) + int(line.split()[0][6:])
        pending = None
def total(prefixes):
    return sum(n for f, n in calls.items() if any(f.startswith(p) for p in prefixes))
decodes = total(["ql::config::TokenReader::TokenReader(", "ql::json::parse("])
encodes = total(["ql::config::encodeTree(ql::config::Node const&, unsigned long",
                 "ql::config::encodeTree[abi:cxx11](ql::config::Node const&, unsigned long",
                 "ql::json::encode(", "ql::json::encode[abi:cxx11]("])
print(f"{decodes:8d} {encodes:8d}")
PY
}

# "decodes encodes" of one run of startplan_bench.
passes() {
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg" \
    "$BUILD/bin/startplan_bench" "$1" "$2" "$WORK/config.json" "$WORK/data" 2>"$WORK/log" ||
    { cat "$WORK/log" >&2; exit 1; }
  count "$WORK/cg"
}

echo "configuration: $(wc -c <"$WORK/config.json") bytes"
printf '%-6s %-7s %8s %8s\n' run step decodes encodes
for run in then now; do
  read -r d1 e1 < <(passes "$run" 0)
  read -r d2 e2 < <(passes "$run" 1)
  printf '%-6s %-7s %8d %8d\n' "$run" start "$d1" "$e1"
  printf '%-6s %-7s %8d %8d\n' "$run" reload $((d2 - d1)) $((e2 - e1))
done
