#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the suite and runs the renderer in this
# console on an embedded default: data under build/run/, a virtual USB DAC that
# records what it plays to build/run/capture/. The media server runs beside it on a
# small generated library (build/run/Music), and the System service serves the System
# tab (licence agreement, computer, media server switch) on port 80, or on a free
# port when 80 is taken. Ctrl+C stops all three.
#   ORVIK_HTTP_PORT / ORVIK_EVENT_PORT choose other ports than 8300 / 8301;
#   ORVIK_SERVER_HTTP_PORT / ORVIK_SERVER_EVENT_PORT the media server's (9400 / 9401);
#   ORVIK_SYSTEM_PORT the System tab's (80).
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
# What the installer records: the installed versions the System tab shows.
cat > "$ProgramData/Orvik Audio/installed.ini" <<INI
[Installed]
renderer=0.8.1.2
server=0.4.12
suite=0.4.0.4
releaseDate=2026-12-01
INI

# The System tab: port 80 unless it is taken (or ORVIK_SYSTEM_PORT chooses one).
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if [ -z "${ORVIK_SYSTEM_PORT:-}" ]; then
  ORVIK_SYSTEM_PORT=80
  if ! port_free 80 || [ "$(id -u)" != 0 ]; then
    ORVIK_SYSTEM_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
    echo "port 80 is taken (or needs root): the System tab uses port $ORVIK_SYSTEM_PORT"
  fi
fi
export ORVIK_SYSTEM_PORT
# The simulated service manager: the media server switch works without systemd units.
export ORVIK_SERVICE_MANAGER=${ORVIK_SERVICE_MANAGER:-simulated}

"$here/build/bin/OrvikServer" > "$run/OrvikServer.out" &
server_pid=$!
"$here/build/bin/OrvikSystem" --port "$ORVIK_SYSTEM_PORT" > "$run/OrvikSystem.out" 2>&1 &
system_pid=$!
trap 'kill -TERM $server_pid $system_pid 2>/dev/null || true' EXIT
echo "media server: $server_dir/OrvikServer.ini (library $music)"
system_url=http://localhost/
if [ "$ORVIK_SYSTEM_PORT" != 80 ]; then system_url=http://localhost:$ORVIK_SYSTEM_PORT/; fi
echo "System tab: $system_url - accept the licence agreement there, then the renderer plays"

echo "settings: $ini"
"$here/build/bin/OrvikRenderer"
