#!/usr/bin/env bash
# Builds the benchmarks and runs each of them briefly: decode_bench, sink_bench,
# flac_ratio.sh on 10 s of audio and engine_soak.sh on a 1-minute track (which
# takes a minute of real time). Longer runs are described in bench/README.md.
#   ORVIK_BUILD_DIR chooses another build folder than build/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVIK_BUILD_DIR:-$here/build}
bash "$here/scripts/setup.sh" --bench
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target decode_bench sink_bench engine_soak OrvikRenderer

echo "== decode_bench"
"$build/bin/decode_bench" --benchmark_min_time=0.2
echo "== sink_bench"
"$build/bin/sink_bench" --benchmark_min_time=0.2
echo "== flac_ratio.sh"
bash "$here/bench/flac_ratio.sh" "$build/bin/decode_bench" 10
echo "== engine_soak.sh"
bash "$here/bench/engine_soak.sh" --build "$build" --minutes 1
# The UPnP device under load and its play latency (see bench/README.md); they
# need root for their network namespace.
if [ "$(id -u)" -eq 0 ]; then
  echo "== upnp_load.sh"
  bash "$here/bench/upnp_load.sh" --build "$build"
  echo "== upnp_play_latency.sh"
  bash "$here/bench/upnp_play_latency.sh" --build "$build"
  echo "== upnp_slow_clients.sh"
  bash "$here/bench/upnp_slow_clients.sh" --build "$build"
  echo "== renderer_cpu.sh"
  bash "$here/bench/renderer_cpu.sh" --build "$build" --seconds 60
else
  echo "== upnp_load.sh, upnp_play_latency.sh, upnp_slow_clients.sh, renderer_cpu.sh: skipped (they need root for a network namespace)"
fi
