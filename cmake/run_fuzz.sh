#!/usr/bin/env bash
# Runs one libFuzzer target on its seed corpus from a fresh work folder.
#   run_fuzz.sh <fuzzer> <seed folder> <work folder> <seconds> [more libFuzzer options]
# New inputs go to <work>/corpus (the seed folder is only read); a crashing
# input is kept as <work>/crash-* (or leak-*, timeout-*, oom-*).
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
  -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds"
