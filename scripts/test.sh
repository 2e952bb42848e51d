#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test under CTest,
# then again in the AddressSanitizer/UBSan and ThreadSanitizer trees (scripts/sanitize.sh),
# and the unit tests of an aarch64 cross tree under qemu-user (scripts/arm64.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh" --tests
bash "$here/scripts/setup-arm64.sh"
bash "$here/scripts/build.sh"
jobs=${ORVIK_JOBS:-$(nproc)}
if [ "$jobs" -gt 8 ]; then jobs=8; fi
# A test that fails gets one more try, as in the other trees: several tests
# run against real clocks and sockets on a machine busy with the others.
ctest --test-dir "$here/build" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2
# The same tests in clang trees with sanitizers (plus short fuzz runs in the first).
bash "$here/scripts/sanitize.sh" asan
bash "$here/scripts/sanitize.sh" tsan
# The unit tests built for aarch64, run under emulation.
bash "$here/scripts/arm64.sh"
