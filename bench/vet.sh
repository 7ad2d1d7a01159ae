#!/usr/bin/env bash
# Configuration vetting against the everyday JSON tool, side by side.
#
# vet_bench generates a realistic 2.4 MB kernel configuration (5,000
# outbound nodes with TLS and transport objects, selectors and url tests
# listing them, rule sets with relative paths) and writes it to a file. Each
# round then times, on that same file,
#   vetting   sanitizeConfig whole: name validation, decoding, cleaning,
#             path confinement under a real data directory, encoding
#             (vet_bench BM_SanitizeConfig, median of 8 repetitions)
#   jq        `jq -S .`: parsing, sorting members and re-indenting
#             (median of 5 runs)
# and prints both as MB/s and their ratio, with the load average before and
# after, and whether the vetting is at least 25 times as fast as jq. Times are CPU time (user + system) of the work itself, so that
# other load on a shared machine weighs less; the two alternate, round by
# round, so that drift hits both alike.
#
#   bench/vet.sh              # 5 rounds
#   ROUNDS=9 bench/vet.sh
#   BEFORE=/path/to/vet_bench bench/vet.sh
#                             # also an earlier build's vetting, same rounds
#   bench/vet.sh --profile    # instructions per vetting, by phase and by
#                             # function (callgrind: the same under any load);
#                             # with BEFORE, the earlier build's first
#
# Needs cmake, ninja, jq and Google Benchmark (libbenchmark-dev); the
# profile needs valgrind and python3.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/vet-release}
ROUNDS=${ROUNDS:-5}

PROFILE=0
[[ ${1:-} == --profile ]] && PROFILE=1

for tool in cmake ninja jq awk; do
  command -v "$tool" >/dev/null || { echo "vet.sh: $tool is missing" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" vet_bench >/dev/null
BENCH=$BUILD/bin/vet_bench

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
CONFIG=$WORK/config.json
"$BENCH" --write-config="$CONFIG"
BYTES=$(wc -c <"$CONFIG")

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# Milliseconds of CPU time of jq -S ., median of 5 runs.
jq_ms() {
  local times=() t
  for _ in 1 2 3 4 5; do
    t=$( { TIMEFORMAT='%3U %3S'; time jq -S . "$CONFIG" >/dev/null; } 2>&1 | awk '{print ($1 + $2) * 1000}')
    times+=("$t")
  done
  median "${times[@]}"
}

# Milliseconds of CPU time of one sanitizeConfig, median of 8 repetitions,
# of the vet_bench given (this build's by default).
vet_ms() {
  "${1:-$BENCH}" --benchmark_filter='^BM_SanitizeConfig/' --benchmark_format=json 2>/dev/null |
    jq -r '.benchmarks[] | select(.name | endswith("_median")) | .cpu_time'
}

mbps() { awk -v b="$BYTES" -v ms="$1" 'BEGIN { printf "%.1f", b / (ms / 1000) / 1e6 }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Instructions per sanitizeConfig call, by phase (inclusive) and by
# function (exclusive), from callgrind's counts over a few calls.
profile() {
  command -v valgrind >/dev/null && command -v python3 >/dev/null ||
    { echo "vet.sh: --profile needs valgrind and python3" >&2; exit 1; }
  local rounds=4
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg" --toggle-collect='ql::sanitizeConfig*' \
    "$1" --vet="$rounds" >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
  callgrind_annotate --inclusive=yes --show-percs=no --threshold=100 "$WORK/cg" >"$WORK/inclusive"
  callgrind_annotate --show-percs=no "$WORK/cg" >"$WORK/self"
  python3 - "$rounds" "$WORK/inclusive" "$WORK/self" <<'PY'
import re, sys
calls = int(sys.argv[1])
def counts(path):
    out = []
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.match(r"\s*([\d,]+)\s+(\S.*)", line)
        if not m or "PROGRAM TOTALS" in m.group(2): continue
        fn = re.sub(r" \[/.*\]$", "", m.group(2).split(":", 1)[1] if m.group(2).startswith(("?", "/", ".")) else m.group(2))
        out.append((int(m.group(1).replace(",", "")), fn))
    return out
incl = {}
for n, fn in counts(sys.argv[2]): incl[fn] = max(incl.get(fn, 0), n)
def get(prefix): return sum(v for k, v in incl.items() if k.startswith(prefix))
total = get("ql::sanitizeConfig(")
read, keys, tree = get("ql::config::TokenReader::readValue("), get("ql::(anonymous namespace)::KeyValidator::tokens("), get("ql::config::TreeBuilder::tokens(")
# Names are judged either by a walk over the tokens of their own, which
# hands them on to the tree builder, or by the builder object by object.
names = keys - tree if keys else get("ql::OptionNameCheck::object(")
if keys or tree:
    rows = [("token reader", read - (keys or tree)), ("option-name validation", names),
            ("tree building, members sorted", tree - (0 if keys else names))]
else:
    # The scan builds the tree itself: the objects' closing (their members
    # sorted, their names judged) apart from the rest of the scan.
    close = get("ql::config::TreeBuilder::close(")
    rows = [("scan, building the tree", read - close), ("option-name validation", names),
            ("objects closed, members sorted", close - names)]
rows += [("path confinement, option rules", get("ql::checkPaths(")), ("encoding", get("ql::config::encodeTree"))]
rows.append(("the rest (copy of the text, cleaning)", total - sum(v for _, v in rows)))
print(f"sanitizeConfig: {total / calls / 1e6:.2f} million instructions a call ({calls} calls)")
print(f"{'phase':40} {'M instr':>8}")
for name, v in rows: print(f"{name:40} {v / calls / 1e6:8.2f}")
print(f"\n{'M instr':>8}  function (own instructions)")
for n, fn in counts(sys.argv[3])[:15]: print(f"{n / calls / 1e6:8.2f}  {fn[:100]}")
PY
}

if ((PROFILE)); then
  [[ -n ${BEFORE:-} ]] && { echo "before ($BEFORE):"; profile "$BEFORE"; echo; echo "this build:"; }
  profile "$BENCH"
  exit 0
fi

echo "configuration: $BYTES bytes, $ROUNDS rounds (CPU time), load average $(load)"
HEAD=$(printf '%-6s %14s %14s %8s' round "vetting MB/s" "jq -S . MB/s" ratio)
[[ -n ${BEFORE:-} ]] && HEAD+=$(printf ' %14s %8s' "before MB/s" ratio)
echo "$HEAD"
RATIOS=() VETS=() JQS=() OLDS=() OLDRATIOS=()
for r in $(seq "$ROUNDS"); do
  o=
  if ((r % 2)); then
    v=$(vet_ms); j=$(jq_ms); [[ -n ${BEFORE:-} ]] && o=$(vet_ms "$BEFORE")
  else
    [[ -n ${BEFORE:-} ]] && o=$(vet_ms "$BEFORE"); j=$(jq_ms); v=$(vet_ms)
  fi
  ratio=$(awk -v v="$v" -v j="$j" 'BEGIN { printf "%.1f", j / v }')
  line=$(printf '%-6s %14s %14s %7sx' "$r" "$(mbps "$v")" "$(mbps "$j")" "$ratio")
  RATIOS+=("$ratio"); VETS+=("$(mbps "$v")"); JQS+=("$(mbps "$j")")
  if [[ -n $o ]]; then
    oratio=$(awk -v v="$o" -v j="$j" 'BEGIN { printf "%.1f", j / v }')
    line+=$(printf ' %14s %7sx' "$(mbps "$o")" "$oratio")
    OLDS+=("$(mbps "$o")"); OLDRATIOS+=("$oratio")
  fi
  echo "$line"
done

line=$(printf '%-6s %14s %14s %7sx' median "$(median "${VETS[@]}")" "$(median "${JQS[@]}")" "$(median "${RATIOS[@]}")")
[[ -n ${BEFORE:-} ]] && line+=$(printf ' %14s %7sx' "$(median "${OLDS[@]}")" "$(median "${OLDRATIOS[@]}")")
echo "$line"
# The target: the vetting at least 25 times as fast as jq -S . on this file.
awk -v r="$(median "${RATIOS[@]}")" 'BEGIN { printf "target 25x jq -S .: %s (median %.1fx)\n", (r >= 25 ? "met" : "NOT met"), r }'
echo "load average after: $(load)"
