#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the suite and runs the renderer in this
# console on an embedded default: data under build/run/, a virtual USB DAC that
# records what it plays to build/run/capture/. The media server runs beside it on a
# small generated library (build/run/Music), and the System service serves the System
# tab (licence agreement, computer, media server switch) on port 80, or on a free
# port when 80 is taken. The run goes on until Ctrl+C, which stops all three, also
# when a program restarts itself for new settings; it ends by itself only when the
# renderer ends without handing over to a new copy of itself.
#   ORVIK_HTTP_PORT / ORVIK_EVENT_PORT choose other ports than 8300 / 8301;
#   ORVIK_SERVER_HTTP_PORT / ORVIK_SERVER_EVENT_PORT the media server's (9400 / 9401);
#   ORVIK_SYSTEM_PORT the System tab's (80).
#   ORVIK_BIN_DIR runs the programs built there, without the set-up and the build;
#   ORVIK_RUN_DIR keeps the run's data there instead of build/run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVIK_BIN_DIR:-}
if [ -z "$bin" ]; then
  bash "$here/scripts/setup.sh"
  bash "$here/scripts/build.sh"
  bin="$here/build/bin"
fi
bin=$(cd "$bin" && pwd)

run=${ORVIK_RUN_DIR:-$here/build/run}
mkdir -p "$run"
run=$(cd "$run" && pwd)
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
# Stops what the run started, once, however the run ends.
renderer_pid=""
system_pid=""
server_pid=""
server_registered=false
finish() {
  local code=$?
  trap '' INT TERM HUP
  trap - EXIT
  renderer_pid=$(current_renderer)
  local pids=()
  for p in "$renderer_pid" "$system_pid" "$server_pid"; do
    if [ -n "$p" ] && kill -TERM "$p" 2>/dev/null; then pids+=("$p"); fi
  done
  if [ "$server_registered" = true ]; then
    # Stops the media server wherever the manager started it, and forgets it.
    "$bin/OrvikServer" --uninstall-service >> "$run/OrvikServer.out" 2>&1 || true
  fi
  local deadline=$((SECONDS + 20))
  for p in "${pids[@]}"; do
    while kill -0 "$p" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
    kill -KILL "$p" 2>/dev/null || true
  done
  exit "$code"
}
trap finish EXIT
trap 'exit 0' INT TERM HUP

# The renderer restarts itself for some new settings by starting a new copy in
# this console (this process group), with "--wait-pid" and the old copy's id, and
# ending the old one.
run_group=$(ps -o pgid= -p $$ | tr -d ' ')
renderer_bin=$(readlink -f "$bin/OrvikRenderer")
current_renderer() {
  if [ -z "$renderer_pid" ] || kill -0 "$renderer_pid" 2>/dev/null; then
    echo "$renderer_pid"
    return
  fi
  local p
  for p in $(pgrep -g "$run_group" -f -- '--wait-pid [0-9]+$' || true); do
    if [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$renderer_bin" ]; then
      echo "$p"
      return
    fi
  done
}

# The media server: registered with the service manager that the System service
# uses, which starts it, so that the System tab's switch stops and starts it there.
# It has no console then: its output is in its log file. The registration is
# removed again when the run ends. With another manager chosen the run leaves
# that manager alone and starts the media server in this console.
export ORVIK_SERVICE_MANAGER=${ORVIK_SERVICE_MANAGER:-simulated}
if [ "$ORVIK_SERVICE_MANAGER" = simulated ]; then
  server_registered=true
  if ! "$bin/OrvikServer" --install-service > "$run/OrvikServer.out" 2>&1; then
    echo "the media server did not start: see $run/OrvikServer.out and $server_dir/OrvikServer.log" >&2
  fi
else
  "$bin/OrvikServer" > "$run/OrvikServer.out" &
  server_pid=$!
fi
"$bin/OrvikSystem" --port "$ORVIK_SYSTEM_PORT" > "$run/OrvikSystem.out" 2>&1 &
system_pid=$!
echo "media server: $server_dir/OrvikServer.ini (library $music)"
system_url=http://localhost/
if [ "$ORVIK_SYSTEM_PORT" != 80 ]; then system_url=http://localhost:$ORVIK_SYSTEM_PORT/; fi
echo "System tab: $system_url - accept the licence agreement there, then the renderer plays"

echo "settings: $ini"
"$bin/OrvikRenderer" &
renderer_pid=$!
first_renderer=$renderer_pid
last_renderer=$renderer_pid
while :; do
  renderer_pid=$(current_renderer)
  [ -n "$renderer_pid" ] || break
  last_renderer=$renderer_pid
  # A wait that a signal cuts short, so that Ctrl+C is acted on at once.
  sleep 1 &
  wait $! || true
done
# Only the first copy is this shell's child: a later one's exit code is not known here.
code=0
if [ "$last_renderer" = "$first_renderer" ]; then wait "$first_renderer" || code=$?; fi
echo "the renderer has ended"
exit "$code"
