#!/usr/bin/env bash
# Compares the engine's FLAC decoding (decode_bench, BM_FlacFile) with the flac
# tool's own decoding of the same files: 16 bit / 44.1 kHz and 24 bit / 96 kHz
# stereo, made with sox and flac. A ratio above 1 means the engine is slower.
#
#   bench/flac_ratio.sh [path to decode_bench] [seconds of audio]
set -euo pipefail

bench=${1:-build/bin/decode_bench}
seconds=${2:-60}
for tool in sox flac python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
[ -x "$bench" ] || { echo "no decode_bench at $bench (build the decode_bench target)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

best_of() {  # best wall time in seconds of 5 runs of the command
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(5):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = time.perf_counter() - t
    best = d if best is None else min(best, d)
print(f"{best:.6f}")
PY
}

printf '%-12s %12s %12s %8s\n' format "flac -d ms" "engine ms" ratio
for format in "16 44100" "24 96000"; do
  set -- $format
  bits=$1 rate=$2
  f="$work/t${bits}_${rate}.flac"
  # Music-like material: a few tones under pink noise.
  sox -n -r "$rate" -b "$bits" -c 2 "$work/t.wav" synth "$seconds" pinknoise synth "$seconds" \
      sine mix 220 synth "$seconds" sine mix 1375 gain -6
  flac -s -f -o "$f" "$work/t.wav" 2>/dev/null
  tool_s=$(best_of flac -d -s -f -o /dev/null "$f")
  engine_ms=$(ORVIK_BENCH_FLAC="$f" "$bench" --benchmark_filter='^BM_FlacFile' \
      --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"] if b["time_unit"]=="ms" else b["real_time"]/1e6)')
  python3 - "$bits/$rate" "$tool_s" "$engine_ms" <<'PY'
import sys
name, tool_s, engine_ms = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
tool_ms = tool_s * 1000
print(f"{name:<12} {tool_ms:12.1f} {engine_ms:12.1f} {engine_ms / tool_ms:8.2f}")
PY
done
