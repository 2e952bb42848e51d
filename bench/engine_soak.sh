#!/usr/bin/env bash
# Engine soak: plays a long FLAC (24 bit / 96 kHz unless --format says otherwise;
# made with sox and flac) from an HTTP server on 127.0.0.1 (a process of its
# own, standing for the media server on its port) through the real engine child ("OrvikRenderer --engine", driven by the
# engine host in the driver, which stands for the renderer parent) into a
# virtual DAC on a real clock, with the shipped core placement, then reports the
# engine child's peak memory (VmHWM), the CPU time (utime + stime) of the engine
# child and of the parent, their sum per hour of audio, and the underruns the
# DAC counted (goal: 0). It takes as long as the track.
#
#   bench/engine_soak.sh [--minutes N] [--format BITS/KHZ] [--build DIR] [--stream-mb N] [--output-mb N] [--keep]
#
#   --minutes     length of the track, default 10 (decimals allowed, e.g. 0.5)
#   --format      16/44.1, 24/96 (default), 24/192, ...
#   --build       build folder holding bin/engine_soak and bin/OrvikRenderer, default build
#   --stream-mb, --output-mb
#                 engine buffer sizes; default: the settings' defaults (the RAM
#                 check may reduce them). The engine locks its buffers in memory,
#                 so they count in VmHWM.
#   --keep        keep the work folder (track, capture, engine log)
#
# Exit code 0 when the track played through with no underrun, 1 otherwise, 2 when
# something needed is missing. The work folder (in TMPDIR) needs room for the
# track and its capture: about 600 MB for 10 minutes.
set -euo pipefail

minutes=10
format=24/96
build=build
keep=0
driver_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=${2:?--minutes needs a value}; shift 2 ;;
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --format) format=${2:?--format needs BITS/KHZ}; shift 2 ;;
    --stream-mb|--output-mb) driver_args+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if ! [[ $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || [ "$(awk -v m="$minutes" 'BEGIN { print (m > 0) }')" != 1 ]; then
  echo "--minutes must be a positive number" >&2
  exit 2
fi
for tool in sox flac ps awk getconf; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
driver=$build/bin/engine_soak
renderer=$build/bin/OrvikRenderer
for b in "$driver" "$renderer"; do
  [ -x "$b" ] || { echo "no $b (build the engine_soak target)" >&2; exit 2; }
done

seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60 + 0.5); print (s < 1 ? 1 : s) }')
work=$(mktemp -d "${TMPDIR:-/tmp}/orvik-soak-XXXXXX")
driver_pid=
cleanup() {
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then kill "$driver_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

bits=${format%%/*}
rate=$(awk -v k="${format#*/}" 'BEGIN { printf "%d", k * 1000 + 0.5 }')
case $bits in 16|24) ;; *) echo "--format: 16 or 24 bits" >&2; exit 2 ;; esac

# Music-like material of a real stream's bit rate: independent pink noise per
# channel under a few tones; -R makes it the same on every run.
mkdir -p "$work/media"
track=$work/media/soak.flac
echo "making ${seconds} s of $bits bit / $rate Hz FLAC ..."
sox -R -V1 -n -r "$rate" -b "$bits" -c 2 -t raw -e signed -L - \
    synth "$seconds" pinknoise pinknoise synth "$seconds" sine mix 220 sine mix 330 \
    synth "$seconds" sine mix 1375 gain -6 |
  flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps="$bits" \
    --sample-rate="$rate" -o "$track" -
echo "track: $(( $(stat -c %s "$track") / 1048576 )) MB"

# The engine child is the driver's child process that runs with "--engine".
engine_child() {
  ps -o pid=,args= --ppid "$1" | awk '/ --engine( |$)/ { print $1; exit }'
}
# VmHWM in kB, then utime and stime in clock ticks.
measure() {
  local status stat fields
  status=$(cat "/proc/$1/status") || return 1
  stat=$(cat "/proc/$1/stat") || return 1
  # The fields after the command name, from field 3 (state) on: utime is field
  # 14, stime field 15.
  read -r -a fields <<<"${stat##*) }"
  echo "$(awk '/^VmHWM:/ { print $2 }' <<<"$status") ${fields[11]} ${fields[12]}"
}

coproc SOAK { exec "$driver" --track "$track" --work "$work" --renderer "$renderer" --hold "${driver_args[@]}"; }
driver_pid=$SOAK_PID
exec {from_driver}<&"${SOAK[0]}" {to_driver}>&"${SOAK[1]}"

engine_pid=
figures=
parent_figures=
start_figures=
start_parent=
while IFS= read -r line <&"$from_driver"; do
  case $line in
    "engine-soak: engine started"*)
      engine_pid=$(engine_child "$driver_pid")
      # The start (the buffers locked in memory) is counted apart from the playback.
      start_figures=$(measure "$engine_pid" || true)
      start_parent=$(measure "$driver_pid" || true) ;;
    "engine-soak: underruns="*)
      underruns=${line#engine-soak: underruns=} ;;
    "engine-soak: measure")
      now_pid=$(engine_child "$driver_pid")
      if [ -n "$engine_pid" ] && [ "$now_pid" != "$engine_pid" ]; then
        echo "the engine child changed during the run ($engine_pid, now ${now_pid:-none}): it was restarted" >&2
        engine_pid=
      fi
      if [ -n "$engine_pid" ]; then
        figures=$(measure "$engine_pid" || true)
        parent_figures=$(measure "$driver_pid" || true)
      fi
      echo >&"$to_driver"
      continue ;;
  esac
  echo "$line"
done
rc=0
wait "$driver_pid" || rc=$?
driver_pid=

underruns=${underruns:-}
if [ -n "$figures" ]; then
  read -r hwm_kb utime stime <<<"$figures"
  read -r _ putime pstime <<<"${parent_figures:-0 0 0}"
  read -r _ su ss <<<"${start_figures:-0 0 0}"
  read -r _ spu sps <<<"${start_parent:-0 0 0}"
  awk -v pid="$engine_pid" -v kb="$hwm_kb" -v u="$utime" -v s="$stime" -v pu="$putime" -v ps="$pstime" \
      -v su="$su" -v ss="$ss" -v spu="$spu" -v sps="$sps" \
      -v hz="$(getconf CLK_TCK)" -v secs="$seconds" 'BEGIN {
    printf "engine child (pid %s):\n", pid
    printf "  peak memory (VmHWM): %d kB (%.1f MB)\n", kb, kb / 1024
    printf "  CPU time: %.2f s user + %.2f s system = %.2f s (%.2f %% of one core over %d s of audio)\n",
           u / hz, s / hz, (u + s) / hz, 100 * (u + s) / hz / secs, secs
    printf "renderer parent (engine host): %.2f s user + %.2f s system = %.2f s\n", pu / hz, ps / hz, (pu + ps) / hz
    printf "parent and engine: %.2f s CPU in all, %.2f s of it at the start\n", (u + s + pu + ps) / hz,
           (su + ss + spu + sps) / hz
    play = (u + s + pu + ps - su - ss - spu - sps) / hz
    printf "playback (after the start), parent and engine: %.2f s CPU, %.1f s per hour of audio\n", play,
           3600 * play / secs
  }'
else
  echo "engine child: no figures (it was not found running at the end)"
fi
echo "underruns: ${underruns:-unknown} (goal 0)"

if [ "$rc" -ne 0 ]; then
  echo "the playback failed (engine_soak exit code $rc)" >&2
  exit 1
fi
[ "$underruns" = 0 ] || exit 1
