#!/usr/bin/env bash
# Control under slow clients: while 300 connections to the renderer's HTTP port
# stay idle and 300 more send a request head one header line every 3 s (each
# opened again as soon as the renderer closes it), GetTransportInfo is sent on
# a fresh connection every 0.1 s for 20 s, whatever the earlier ones do (one
# not answered within 60 s counts as 60 s). Reports its median, p90 and max
# latency beside the same figures with nothing else open (goal: median under
# 100 ms under the load). Runs in a network namespace of its own (needs root);
# takes about 30 s. Give --build a folder of another build (for example one of
# main) to measure it in the same way.
#
#   bench/upnp_slow_clients.sh [--build DIR] [--idle N] [--trickling N]
#                              [--duration S] [--gap S]
#
# Exit code 0 when the goal is met, 1 otherwise, 2 when something needed is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$here/bench/upnp_run.sh" slow "$@"
