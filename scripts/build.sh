#!/usr/bin/env bash
# Configures and builds the suite into build/ (Release with debug info).
# ORVIK_JOBS sets the build parallelism (default: the CPUs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_WERROR="$werror" >/dev/null
cmake --build "$here/build" -j "${ORVIK_JOBS:-$(nproc)}"
