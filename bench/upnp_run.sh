#!/usr/bin/env bash
# Shared start of bench/upnp_load.sh, bench/upnp_play_latency.sh,
# bench/upnp_slow_clients.sh and bench/renderer_cpu.sh: finds (or builds) the
# renderer and runs the driver bench/upnp_bench.py with Debian's python3, which
# enters a network namespace of its own.
#   bench/upnp_run.sh load|latency|slow|cpu [--build DIR] [driver options]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:?load, latency, slow or cpu}
shift
build=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    -h|--help)
      script=upnp_load.sh
      [ "$mode" = latency ] && script=upnp_play_latency.sh
      [ "$mode" = slow ] && script=upnp_slow_clients.sh
      [ "$mode" = cpu ] && script=renderer_cpu.sh
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$here/bench/$script"
      exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done
python=/usr/bin/python3
tools=("$python" sox unshare ip)
if [ "$mode" = cpu ]; then tools+=(mpd); else tools+=(wrk); fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup.sh --bench installs it)" >&2; exit 2; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: the benchmark runs in a network namespace of its own (unshare --net)" >&2
  exit 2
fi
if [ -z "$build" ]; then
  build=${ORVIK_BUILD_DIR:-$here/build}
  if [ ! -x "$build/bin/OrvikRenderer" ] && [ "$build" = "$here/build" ]; then
    echo "no renderer in $build: building it with scripts/build.sh ..."
    bash "$here/scripts/build.sh"
  fi
fi
[ -x "$build/bin/OrvikRenderer" ] || { echo "no $build/bin/OrvikRenderer" >&2; exit 2; }
exec "$python" "$here/bench/upnp_bench.py" --build "$build" "$mode" "${args[@]}"
