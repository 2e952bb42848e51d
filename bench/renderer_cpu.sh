#!/usr/bin/env bash
# The renderer's CPU beside mpd's: a 16 bit / 44.1 kHz FLAC (made with sox) served
# from one HTTP server in the namespace plays through the whole renderer (OrvikRenderer
# and its engine child, told to play over UPnP as a control point would, into a
# virtual DAC on a real clock that discards the audio), then through Debian's mpd
# (its configuration and log in a temporary folder, in the foreground, into its
# null output synced to a real clock). For each it counts utime + stime of all
# its processes from /proc, from just before the track is handed over to the end
# of the track (the fetch and decoding included, the program's own start not),
# and reports CPU seconds per hour of audio and the ratio (goal: the renderer at
# most 1.0 x mpd). Runs in a network namespace of its own (needs root); takes
# about 2 x (seconds + 3 s) per round.
#
#   bench/renderer_cpu.sh [--build DIR] [--seconds S] [--rounds N]
#                         [--stream-mb N] [--output-mb N]
#
#   --build      build folder holding bin/OrvikRenderer; default $ORVIK_BUILD_DIR
#                or build/ (built with scripts/build.sh when it has no renderer yet)
#   --seconds    length of the track, default 120
#   --rounds     rounds, the players' order alternating, default 1
#   --stream-mb, --output-mb
#                the renderer's buffers, default 16 and 32 (as the system tests)
#
# Exit code 0 when the goal is met, 1 when it is missed or a player failed, 2
# when something needed is missing (mpd: scripts/setup.sh --bench installs it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$here/bench/upnp_run.sh" cpu "$@"
