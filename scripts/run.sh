#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the suite and runs the renderer in this
# console on an embedded default: data under build/run/, a virtual USB DAC that
# records what it plays to build/run/capture/. The media server runs beside it on a
# small generated library (build/run/Music). Ctrl+C stops both.
#   ORVIK_HTTP_PORT / ORVIK_EVENT_PORT choose other ports than 8300 / 8301;
#   ORVIK_SERVER_HTTP_PORT / ORVIK_SERVER_EVENT_PORT the media server's (9400 / 9401).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"

run="$here/build/run"
export ProgramData="$run/ProgramData"
settings_dir="$ProgramData/Orvik Audio/Orvik Renderer"
mkdir -p "$settings_dir" "$run/capture"

export ORVIK_VIRTUAL_DACS="$run/virtual-dacs.ini"
if [ ! -f "$ORVIK_VIRTUAL_DACS" ]; then
  cat > "$ORVIK_VIRTUAL_DACS" <<INI
[Virtual USB DAC]
id=virtual-usb-dac-1
usb=1
rates=44100,48000,88200,96000,176400,192000,352800,384000
formats=16,24,32/24,32
dsd=1
periodFrames=480
volume=-100,0,0.5
mute=1
present=1
capture=$run/capture
clock=real
INI
fi

ini="$settings_dir/OrvikRenderer.ini"
if [ ! -f "$ini" ]; then
  cat > "$ini" <<INI
[UPnP]
friendlyName=Orvik Sorvane Demo
httpPort=${ORVIK_HTTP_PORT:-8300}
eventPort=${ORVIK_EVENT_PORT:-8301}
[Audio]
outputDevice=Virtual USB DAC
[Logging]
logFile=$settings_dir/OrvikRenderer.log
INI
fi

# The media server, on a small generated library of tagged FLAC files with covers.
music="$run/Music"
if [ ! -d "$music" ]; then
  python3 -c "import sys; sys.path.insert(0, '$here/tests/system'); import server_library; server_library.make_library('$music', artists=2, albums=2, tracks=4, seconds=20)"
fi
server_dir="$ProgramData/Orvik Audio/Orvik Server"
mkdir -p "$server_dir"
if [ ! -f "$server_dir/OrvikServer.ini" ]; then
  cat > "$server_dir/OrvikServer.ini" <<INI
[UPnP]
friendlyName=Orvik Sorvane Demo Library
httpPort=${ORVIK_SERVER_HTTP_PORT:-9400}
eventPort=${ORVIK_SERVER_EVENT_PORT:-9401}
[Library]
folder=$music
[Logging]
logFile=$server_dir/OrvikServer.log
INI
fi
"$here/build/bin/OrvikServer" > "$run/OrvikServer.out" &
server_pid=$!
trap 'kill -TERM $server_pid 2>/dev/null || true' EXIT
echo "media server: $server_dir/OrvikServer.ini (library $music)"

echo "settings: $ini"
"$here/build/bin/OrvikRenderer"
