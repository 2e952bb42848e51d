#!/usr/bin/env bash
# Cross-builds the suite for aarch64 Linux into build-arm64/ (the toolchain
# cmake/aarch64-linux-gnu.cmake; scripts/setup-arm64.sh installs what it needs)
# and runs its unit tests under qemu-user. The black-box system tests and the
# fuzz runs stay with the native trees.
#   ORVIK_JOBS sets the build and test parallelism (default: the CPUs, at most 8).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tree=$here/build-arm64
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
jobs=${ORVIK_JOBS:-$(nproc)}
if [ "$jobs" -gt 8 ]; then jobs=8; fi

cmake -S "$here" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_WERROR="$werror" \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/aarch64-linux-gnu.cmake" -DORVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$tree" -j "$jobs"

# Left to the native trees:
# - the death tests in the "threadsafe" style re-execute the test program,
#   which qemu-user cannot do without binfmt_misc (not there in containers);
# - the upsampler's speed measurement finds no rate within its time budget at
#   emulated speed;
# - the updater tests that start the built aarch64 orvikupdate program
#   themselves, which for the same reason cannot run here;
# - choosing the outgoing multicast interface, a socket option qemu-user does
#   not pass on to the host kernel;
# - being a child subreaper: qemu-user refuses PR_SET_CHILD_SUBREAPER (EINVAL);
# - what a TCP peer has acknowledged (TCP_INFO), which qemu-user does not pass
#   on: the stream's first-read bound and the client watch's reading test
#   rest on it.
native_only='^(SignalsDeathTest\.|CommandLineDeathTest\.HelpPrintsUsageAndExitsZero$'
native_only+='|GenaFile\.SaveBeforeStartWritesNothing$|UpsamplerControl\.MeasureWritesTheCacheAndTheFigures$'
native_only+='|UpdatesTest\.EndToEndWithTheUpdaterProgram$|UpdaterTest\.ProgramRefusesArguments$'
native_only+='|UpdatesTest\.KilledUpdaterIsFinishedByTheService$|UpdaterTest\.KilledUpdaterTakesItsInstallerWithIt$'
native_only+='|UsbDriverTest\.ProgramReportsEveryStep$'
native_only+='|UsbDriverTest\.CopiesItselfIntoRunAndRunsTheCopy$|UdpSocket\.MulticastMembershipInterfaceTtlAndLoop$'
native_only+='|Process\.ASubreaperGetsBackWhatLeftTheGroupAndEndsOnlyThat$'
native_only+='|PluginHost\.WhatARunLeftInASessionOfItsOwnEndsWithTheRun$'
native_only+='|TcpSocket\.PeerGoneAcknowledgedBytesAndShutdownOfBoth$|HttpServer\.AHandlerWatchesItsClient$'
native_only+='|Media\.AStreamNeverReadLetsGoSoonAPausedOneDoesNot$'
native_only+='|Media\.StalledStreamsFromManyAddressesNeverRefuseAReadingRenderer$)'
ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 -E "$native_only"
