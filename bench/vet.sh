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
# and prints both as MB/s and their ratio. Times are CPU time (user + system)
# of the work itself, so that other load on a shared machine weighs less;
# the two alternate, round by round, so that drift hits both alike.
#
#   bench/vet.sh              # 5 rounds
#   ROUNDS=9 bench/vet.sh
#
# Needs cmake, ninja, jq and Google Benchmark (libbenchmark-dev).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/vet-release}
ROUNDS=${ROUNDS:-5}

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

# Milliseconds of CPU time of one sanitizeConfig, median of 8 repetitions.
vet_ms() {
  "$BENCH" --benchmark_filter='^BM_SanitizeConfig/' --benchmark_format=json 2>/dev/null |
    jq -r '.benchmarks[] | select(.name | endswith("_median")) | .cpu_time'
}

mbps() { awk -v b="$BYTES" -v ms="$1" 'BEGIN { printf "%.1f", b / (ms / 1000) / 1e6 }'; }

echo "configuration: $BYTES bytes, $ROUNDS rounds (CPU time)"
printf '%-6s %14s %14s %8s\n' round "vetting MB/s" "jq -S . MB/s" ratio
RATIOS=()
VETS=()
JQS=()
for r in $(seq "$ROUNDS"); do
  if ((r % 2)); then
    v=$(vet_ms); j=$(jq_ms)
  else
    j=$(jq_ms); v=$(vet_ms)
  fi
  ratio=$(awk -v v="$v" -v j="$j" 'BEGIN { printf "%.1f", j / v }')
  printf '%-6s %14s %14s %7sx\n' "$r" "$(mbps "$v")" "$(mbps "$j")" "$ratio"
  RATIOS+=("$ratio"); VETS+=("$(mbps "$v")"); JQS+=("$(mbps "$j")")
done

printf '%-6s %14s %14s %7sx\n' median "$(median "${VETS[@]}")" "$(median "${JQS[@]}")" "$(median "${RATIOS[@]}")"
