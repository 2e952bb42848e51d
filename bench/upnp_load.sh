#!/usr/bin/env bash
# UPnP load: while a 30 s 16 bit / 44.1 kHz FLAC (made with sox, served from an
# address of the namespace) plays into a virtual DAC on a real clock, wrk sends
# AVTransport GetPositionInfo SOAP requests to the renderer (8 connections,
# 20 s). Reports requests per second, wrk's latencies and errors, and the
# underruns of the DAC's capture (goal: 0). Runs in a network namespace of its
# own (needs root), so the renderer's SSDP multicast stays inside; takes about
# 35 s.
#
#   bench/upnp_load.sh [--build DIR] [--duration S] [--connections N] [--threads N]
#                      [--track-seconds S] [--verbose]
#
#   --build   build folder holding bin/OrvikRenderer; default $ORVIK_BUILD_DIR or
#             build/ (built with scripts/build.sh when it has no renderer yet)
#   --verbose also print wrk's own report
#
# Exit code 0 when the track played through with no underrun and no request
# failed, 1 otherwise, 2 when something needed is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$here/bench/upnp_run.sh" load "$@"
