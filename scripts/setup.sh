#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the suite need;
# with --bench also the peers only the benchmarks run (bench/README.md).
# Safe to run again: it only calls apt-get when something is missing.
#   scripts/setup.sh [--bench]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libflac-dev libogg-dev libvorbis-dev libssl-dev libcpp-httplib-dev
  libmpg123-dev libsoxr-dev libfaad-dev libcurl4-openssl-dev
  libjpeg-dev libpng-dev libasound2-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  flac sox python3 python3-gi gir1.2-gupnp-1.6 iproute2 wrk procps
  clang libclang-rt-14-dev
  ffmpeg lame vorbis-tools mpg123 faad
  libudev-dev alsa-utils
  chromium minidlna openssl
)
# Peers of the benchmarks alone: never needed to build or test.
bench_packages=(mpd)
case ${1:-} in
  --bench) packages+=("${bench_packages[@]}") ;;
  "") ;;
  *) echo "unknown argument: $1 (only --bench)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests drive Debian's chromium through npm's playwright-core
# (the version pinned by the lock file; no browser is downloaded). It needs
# Node.js 20 or later; without node those tests skip.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if command -v npm >/dev/null && [ ! -d "$browser_tests/node_modules/playwright-core" ]; then
  (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
