#!/usr/bin/env bash
# A long fuzzing campaign for one target, one process:
#   fuzz/run.sh TARGET MINUTES
# Builds the asan preset, fuzzes from the seeds in fuzz/corpus/TARGET (new
# inputs in build/asan/fuzz-corpus/TARGET, kept between campaigns) and leaves
# any crashing input as build/asan/fuzz-TARGET-crash-*. Turn such an input
# into a seed file once it is fixed, so that every CTest run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?target: request, json, vet, dns, scutil, prune, url, address or plugin_opts}
minutes=${2:?minutes}
cmake --preset asan >/dev/null
cmake --build --preset asan --target "fuzz_$target"
work=build/asan/fuzz-corpus/$target
mkdir -p "$work"
args=(-max_total_time=$((minutes * 60)) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="build/asan/fuzz-$target-")
if [[ -f fuzz/dict/$target.dict ]]; then args+=(-dict="fuzz/dict/$target.dict"); fi
exec "build/asan/bin/fuzz_$target" "${args[@]}" "$work" "fuzz/corpus/$target"
