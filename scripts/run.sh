#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the suite and runs the renderer in this
# console on an embedded default: data under build/run/, a virtual USB DAC that
# records what it plays to build/run/capture/. Ctrl+C stops it.
#   ORVIK_HTTP_PORT / ORVIK_EVENT_PORT choose other ports than 8300 / 8301.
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

echo "settings: $ini"
exec "$here/build/bin/OrvikRenderer"
