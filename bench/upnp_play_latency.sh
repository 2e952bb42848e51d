#!/usr/bin/env bash
# UPnP play latency: the time from the renderer's answer to an AVTransport Play
# to the first non-silent sample in the virtual DAC's capture (real clock), over
# a few plays of a 16 bit / 44.1 kHz FLAC (made with sox, served in the namespace);
# prints each play and min / median / max. Before each Play the renderer has
# closed the DAC, so every figure includes opening it. Runs in a network
# namespace of its own (needs root), so the renderer's SSDP multicast stays inside.
#
#   bench/upnp_play_latency.sh [--build DIR] [--reps N] [--track-seconds S]
#
#   --build   build folder holding bin/OrvikRenderer; default $ORVIK_BUILD_DIR or
#             build/ (built with scripts/build.sh when it has no renderer yet)
#   --reps    number of plays, default 7
#
# The capture's bytes are written as the renderer hands them to the DAC, which
# plays them within one device period (480 frames, 10.9 ms) after that.
# Exit code 0 when every play was heard, 1 otherwise, 2 when something needed is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$here/bench/upnp_run.sh" latency "$@"
