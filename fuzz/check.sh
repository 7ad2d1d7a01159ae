#!/usr/bin/env bash
# CTest's fuzz step: every seed, then a short run from them. New inputs go to
# a scratch folder so the seeds in the tree are never rewritten; a crash or a
# property violation leaves its input in the build folder.
# Usage: check.sh BINARY FUZZ_DIR TARGET SECONDS
set -euo pipefail
bin=$1 dir=$2 target=$3 seconds=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$(pwd)/fuzz_${target}_")
if [[ -f $dir/dict/$target.dict ]]; then args+=(-dict="$dir/dict/$target.dict"); fi
exec "$bin" "${args[@]}" "$scratch" "$dir/corpus/$target"
