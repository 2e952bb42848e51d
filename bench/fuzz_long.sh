#!/usr/bin/env bash
# Runs every libFuzzer target for longer than CI does, several at a time.
#   bench/fuzz_long.sh [seconds per target, default 600] [--build DIR] [--jobs N] [--only NAME]
# Targets are built into DIR (default build-asan, configured with clang,
# ORVIK_FUZZ=ON and ORVIK_SANITIZE=address,undefined when it does not exist).
# Each run keeps its new inputs and any crash-*/leak-*/timeout-*/oom-* input in
# DIR/fuzz-long/<target>/, its output in DIR/fuzz-long/<target>.log. To grow a
# seed corpus, minimise a run's corpus into it by hand:
#   DIR/bin/<target> -merge=1 <source folder>/testdata/fuzz/<target> DIR/fuzz-long/<target>/corpus
# Exit code 1 when any target found a fault.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=600
build=$here/build-asan
jobs=4
only=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) seconds=$1; shift ;;
  esac
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVIK_SANITIZE=address,undefined -DORVIK_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j "$jobs"

# The fuzz tests CTest knows give each target and its seed folder.
mapfile -t entries < <(ctest --test-dir "$build" -L fuzz --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    c = t["command"]
    print(t["name"][len("fuzz."):], c[2], c[3])')
if [ ${#entries[@]} -eq 0 ]; then
  echo "no fuzz targets in $build (configured with ORVIK_FUZZ=ON?)" >&2
  exit 2
fi

out=$build/fuzz-long
mkdir -p "$out"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Each run leaves its exit code in <target>.rc; at most $jobs run at once.
names=()
running=0
for entry in "${entries[@]}"; do
  read -r name fuzzer seeds <<<"$entry"
  if [ -n "$only" ] && [ "$name" != "$only" ]; then continue; fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== $name: $seconds s"
  rm -f "$out/$name.rc"
  (
    rc=0
    bash "$here/cmake/run_fuzz.sh" "$fuzzer" "$seeds" "$out/$name" "$seconds" >"$out/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$out/$name.rc"
  ) &
  running=$((running + 1))
  names+=("$name")
done
wait

failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$out/$name.rc" 2>/dev/null)" = 0 ]; then
    runs=$(grep -ao 'stat::number_of_executed_units: [0-9]*' "$out/$name.log" | grep -o '[0-9]*$' || echo '?')
    echo "ok    $name ($runs runs)"
  else
    echo "FAULT $name: see $out/$name.log and $out/$name/"
    failed=1
  fi
done
exit $failed
