#!/usr/bin/env bash
# CTest's run of the kernel's reader model: the vetting writes its texts for
# every type and option of its table and for the fuzz seeds, then the model
# reads them as the kernel would.
# Usage: run.sh VET_CASES MODEL_SOURCE WORK_DIR CORPUS_DIR...
set -euo pipefail
cases=$1 src=$2 work=$3
shift 3
command -v go >/dev/null || { echo "kernel_model: go is missing (golang-go)"; exit 77; }
rm -rf "$work/cases" "$work/data"
mkdir -p "$work/cases" "$work/data/run/rulesets"
data=$(cd "$work/data" && pwd -P)
# A generated configuration the vetting refuses fails the run, after the
# model has read the others.
status=0
"$cases" "$work/cases" "$data" "$@" || status=1
# Offline, the standard library only, every cache inside the build folder.
export GOCACHE="$work/gocache" GOPATH="$work/gopath" GOPROXY=off GOFLAGS=-mod=mod GO111MODULE=on \
  GOTOOLCHAIN=local GOTELEMETRY=off CGO_ENABLED=0
(cd "$src" && go build -o "$work/kernelmodel" .)
"$work/kernelmodel" -data "$data" -run "$data/run" "$work/cases" || status=1
exit $status
